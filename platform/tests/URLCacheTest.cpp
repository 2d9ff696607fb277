/*
 * Checks that cached responses come back intact, and how policy, capacity, removal and file damage
 * decide what stays. Cases store an entry built by response() under a key built by request(), then
 * often open a second cache with the same directory name. The second object starts with empty
 * memory, so its hits must come from disk. The directories lie under cachesDirectory(), and cases
 * that reuse a name such as "RPC.db" depend on each having its own home.
 */
#include "platform/URLCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/DispatchQueue.h"
#include "platform/Sandbox.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

URLRequest request(std::string_view text) {
  auto parsed = URL::parse(text);
  EXPECT_TRUE(parsed) << text;
  return URLRequest(*parsed);
}

CachedURLResponse response(std::string_view urlText, std::string_view body,
                           URLCacheStoragePolicy policy = URLCacheStoragePolicy::Allowed) {
  CachedURLResponse cached;
  cached.response.url = URL::parse(urlText);
  cached.response.statusCode = 200;
  cached.response.headers.set("Content-Type", "application/json; charset=utf-8");
  cached.response.headers.set("ETag", "\"abc\"");
  // An empty value has to survive storage as a header that is present, not vanish as if it were
  // missing.
  cached.response.headers.set("X-Empty", "");
  cached.response.mimeType = "application/json";
  cached.response.textEncodingName = "utf-8";
  cached.response.expectedContentLength = static_cast<long long>(body.size());
  cached.data.assign(body.begin(), body.end());
  cached.storagePolicy = policy;
  return cached;
}

// The iteration order of a directory is unspecified, so callers count the files or search their
// contents and do not rely on position.
std::vector<fs::path> entryFiles(const std::string& directory) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(directory)) out.push_back(entry.path());
  return out;
}

// Collects the diagnostic lines of the test.
class Diagnostics {
 public:
  // The hook captures this, so the object must stay in place while it is installed. The lock
  // allows reports from other threads while a test reads the lines.
  Diagnostics() {
    setDiagnosticHook([this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(tag) + ": " + std::string(message));
    });
  }
  // The hook goes before the members it uses are destroyed.
  ~Diagnostics() { setDiagnosticHook({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

constexpr std::size_t kMiB = 1024 * 1024;

TEST(URLCacheTest, AnswersEverythingStoredAfterReopening) {
  CachedURLResponse stored = response("https://gw.test/rpc?x=1#d41d8cd9", "{\"ok\":true}");
  // Two names that differ only in case must stay two entries; the later comparison of entries()
  // would show a merged or lost one.
  stored.response.headers.add("Set-Cookie", "a=1");
  stored.response.headers.add("set-cookie", "b=2");
  // Covers values that a careless encoding would change: a date with half a second, bytes 0 and
  // 255, and a list of mixed types that includes null.
  stored.userInfo = Value(Dictionary{{"when", Value::date(1767225600.5)},
                                     {"raw", Value::data({0, 1, 255})},
                                     {"list", Value(Array{1, 2.5, "three", true, Value::null()})}});
  const URLRequest key = request("https://gw.test/rpc?x=1#d41d8cd9");
  {
    URLCache cache(5 * kMiB, 50 * kMiB, "RPC.db");
    EXPECT_EQ(cache.diskPath(), cachesDirectory() + "/RPC.db");
    cache.storeCachedResponse(stored, key);
    // Strictly greater than the body, because the usage also counts what is stored beside it, such
    // as the headers.
    EXPECT_GT(cache.currentDiskUsage(), stored.data.size());
    EXPECT_GT(cache.currentMemoryUsage(), stored.data.size());
  }
  URLCache reopened(5 * kMiB, 50 * kMiB, "RPC.db");
  // Opening a cache loads no entries into memory; the lookup below does that for the one it finds.
  EXPECT_EQ(reopened.currentMemoryUsage(), 0u);
  const auto hit = reopened.cachedResponseForRequest(key);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->response.url, stored.response.url);
  EXPECT_TRUE(hit->response.isHTTP);
  EXPECT_EQ(hit->response.statusCode, 200);
  EXPECT_EQ(hit->response.headers.entries(), stored.response.headers.entries());
  EXPECT_EQ(hit->response.mimeType, "application/json");
  EXPECT_EQ(hit->response.textEncodingName, "utf-8");
  // The body {"ok":true} has 11 characters.
  EXPECT_EQ(hit->response.expectedContentLength, 11);
  EXPECT_EQ(hit->data, stored.data);
  EXPECT_EQ(hit->userInfo, stored.userInfo);
  EXPECT_EQ(hit->storagePolicy, URLCacheStoragePolicy::Allowed);
  EXPECT_GT(reopened.currentMemoryUsage(), 0u);  // read through into memory
}

TEST(URLCacheTest, KeyIsTheFullURLIncludingTheFragment) {
  URLCache cache(kMiB, kMiB, "keys");
  // Both responses carry the same URL without a fragment, so only the request's URL can tell the
  // two entries apart.
  cache.storeCachedResponse(response("http://gw.test/a", "one"), request("http://gw.test/a#one"));
  cache.storeCachedResponse(response("http://gw.test/a", "two"), request("http://gw.test/a#two"));
  // Opened while the first cache is still alive, so entries must be readable from disk without
  // waiting for its destructor.
  URLCache reopened(kMiB, kMiB, "keys");
  for (URLCache* c : {&cache, &reopened}) {
    EXPECT_EQ(c->cachedResponseForRequest(request("http://gw.test/a#one"))->data, Bytes({'o', 'n', 'e'}));
    EXPECT_EQ(c->cachedResponseForRequest(request("http://gw.test/a#two"))->data, Bytes({'t', 'w', 'o'}));
    // A request without the fragment, or with an unknown one, is a miss and does not fall back to
    // a stored neighbour.
    EXPECT_FALSE(c->cachedResponseForRequest(request("http://gw.test/a")));
    EXPECT_FALSE(c->cachedResponseForRequest(request("http://gw.test/a#three")));
  }
  // A default-built request is answered with a plain miss.
  EXPECT_FALSE(cache.cachedResponseForRequest(URLRequest()));
}

TEST(URLCacheTest, StoragePolicies) {
  URLCache cache(kMiB, kMiB, "policies");
  cache.storeCachedResponse(response("http://h.test/m", "disk"), request("http://h.test/m"));
  // Replaces the entry stored just above under the same key. Were the old file left behind, a
  // reopened cache would answer with the outdated "disk" body.
  cache.storeCachedResponse(response("http://h.test/m", "mem", URLCacheStoragePolicy::AllowedInMemoryOnly),
                            request("http://h.test/m"));
  cache.storeCachedResponse(response("http://h.test/n", "no", URLCacheStoragePolicy::NotAllowed),
                            request("http://h.test/n"));
  EXPECT_EQ(cache.cachedResponseForRequest(request("http://h.test/m"))->data, Bytes({'m', 'e', 'm'}));
  EXPECT_FALSE(cache.cachedResponseForRequest(request("http://h.test/n")));
  EXPECT_EQ(cache.currentDiskUsage(), 0u);  // the older disk copy went with the memory-only store

  URLCache reopened(kMiB, kMiB, "policies");
  EXPECT_FALSE(reopened.cachedResponseForRequest(request("http://h.test/m")));
}

TEST(URLCacheTest, RemoveAllEmptiesMemoryAndDisk) {
  URLCache cache(kMiB, kMiB, "RPC.db");
  for (int i = 0; i < 3; ++i) {
    const std::string u = "http://h.test/" + std::to_string(i);
    cache.storeCachedResponse(response(u, "body"), request(u));
  }
  cache.storeCachedResponse(response("http://h.test/m", "x", URLCacheStoragePolicy::AllowedInMemoryOnly),
                            request("http://h.test/m"));
  // Three entries went to disk and the fourth is memory-only, so removing one leaves 3 - 1 = 2
  // files.
  cache.removeCachedResponseForRequest(request("http://h.test/0"));
  EXPECT_FALSE(cache.cachedResponseForRequest(request("http://h.test/0")));
  EXPECT_EQ(entryFiles(cache.diskPath()).size(), 2u);

  cache.removeAllCachedResponses();
  EXPECT_EQ(cache.currentMemoryUsage(), 0u);
  EXPECT_EQ(cache.currentDiskUsage(), 0u);
  EXPECT_TRUE(entryFiles(cache.diskPath()).empty());
  EXPECT_FALSE(cache.cachedResponseForRequest(request("http://h.test/m")));
  // A fresh cache on the same directory has no memory to answer from, so this miss shows that the
  // disk was emptied too.
  EXPECT_FALSE(URLCache(kMiB, kMiB, "RPC.db").cachedResponseForRequest(request("http://h.test/1")));
}

// A damaged entry file answers nothing, is removed, and says so once; the other entries stay.
TEST(URLCacheTest, DamagedEntryFilesAreDiscarded) {
  struct Damage {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*apply)(const fs::path&);
  };
  const std::vector<Damage> damages = {
      {"flipped body byte",
       [](const fs::path& p) {
         // Opening for both input and output keeps the existing content; output alone would
         // truncate the file.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(-12, std::ios::end);
         const char c = static_cast<char>(f.get());
         // Reading moved the position on by one, and a file stream needs a seek between reading
         // and writing. XOR with a non-zero value is certain to change the byte.
         f.seekp(-12, std::ios::end);
         f.put(static_cast<char>(c ^ 0x5a));
       }},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 5); }},
      {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"garbage",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << "not a cache entry at all"; }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    // The pointer difference is the row's index, so the third row uses "damaged-2". The loop
    // variable must stay a reference, since a copy would not lie in the vector. Separate
    // directories keep the rows from seeing each other's files.
    const std::string dir = std::string("damaged-") + std::to_string(&damage - damages.data());
    std::string path;
    {
      URLCache cache(kMiB, kMiB, dir);
      cache.storeCachedResponse(response("http://h.test/bad", "payload bytes"), request("http://h.test/bad"));
      cache.storeCachedResponse(response("http://h.test/good", "fine"), request("http://h.test/good"));
      path = cache.diskPath();
    }
    // The entry of "bad" is the file that does not hold "good".
    fs::path bad;
    // The file is found by the URL text inside it, so the test does not depend on how entry files
    // are named.
    for (const auto& p : entryFiles(path)) {
      std::ifstream in(p, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find("h.test/bad") != std::string::npos) bad = p;
    }
    ASSERT_FALSE(bad.empty());
    damage.apply(bad);

    // Declared before the reopened cache and so destroyed after it, which keeps the hook in place
    // for the cache's whole life.
    Diagnostics diagnostics;
    URLCache reopened(kMiB, kMiB, dir);
    EXPECT_FALSE(reopened.cachedResponseForRequest(request("http://h.test/bad")));
    // The second lookup finds no file any more and must stay silent, so both lookups together
    // leave one diagnostic line.
    EXPECT_FALSE(reopened.cachedResponseForRequest(request("http://h.test/bad")));
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_EQ(reopened.cachedResponseForRequest(request("http://h.test/good"))->data, Bytes({'f', 'i', 'n', 'e'}));
    const auto lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the beginning is compared; the rest of the line is left open.
    EXPECT_EQ(lines[0].rfind("URLCache: discarded damaged cache entry ", 0), 0u) << lines[0];
  }
}

TEST(URLCacheTest, EvictsLeastRecentlyUsedBeyondDiskCapacity) {
  // Find the size of one entry file, then allow three.
  std::size_t entrySize;
  {
    URLCache probe(0, kMiB, "probe");
    probe.storeCachedResponse(response("http://h.test/0", "0123456789"), request("http://h.test/0"));
    // Measured, not assumed, so the test holds if the file format changes. The entries below have
    // one-digit URLs and ten-byte bodies like this one, hence the same size.
    entrySize = probe.currentDiskUsage();
  }
  URLCache cache(0, 3 * entrySize, "lru");  // no memory: every read goes to disk
  auto store = [&](int i) {
    const std::string u = "http://h.test/" + std::to_string(i);
    cache.storeCachedResponse(response(u, "0123456789"), request(u));
  };
  // A successful lookup also counts as a use and changes the eviction order, so the sequence of
  // these checks matters.
  auto has = [](URLCache& c, int i) {
    return c.cachedResponseForRequest(request("http://h.test/" + std::to_string(i))).has_value();
  };
  store(1);
  store(2);
  store(3);
  // Least recent first, the order goes from 1 2 3 to 2 3 1.
  EXPECT_TRUE(has(cache, 1));  // 1 is now the most recent; 2 the least
  // A fourth entry exceeds the room for three, so 2 is evicted and 3 1 4 remain. Looking up 3
  // below then moves it to the end.
  store(4);
  EXPECT_EQ(cache.currentDiskUsage(), 3 * entrySize);
  EXPECT_FALSE(has(cache, 2));
  EXPECT_TRUE(has(cache, 3));  // least recent first: 1 4 3

  // Recency survives reopening; a smaller capacity evicts at once.
  URLCache reopened(0, 3 * entrySize, "lru");
  // Room for two is left, so 1, the first in the order 1 4 3, goes immediately, without waiting
  // for another store.
  reopened.setDiskCapacity(2 * entrySize);
  EXPECT_FALSE(has(reopened, 1));
  EXPECT_TRUE(has(reopened, 4));
  EXPECT_TRUE(has(reopened, 3));

  // An entry larger than the capacity is not kept on disk.
  URLCache tiny(0, entrySize / 2, "tiny");
  tiny.storeCachedResponse(response("http://h.test/big", "0123456789"), request("http://h.test/big"));
  EXPECT_EQ(tiny.currentDiskUsage(), 0u);
}

TEST(URLCacheTest, MemoryStaysWithinItsCapacity) {
  // With no disk capacity and no directory name the cache has no disk path, as the last check
  // confirms.
  URLCache cache(4096, 0, "");  // memory only
  // Two bodies take 3000 bytes and three take 4500, more than the 4096 allowed. At most two
  // entries can stay, so the first is long gone after five stores.
  const std::string body(1500, 'x');
  for (int i = 0; i < 5; ++i) {
    const std::string u = "http://h.test/" + std::to_string(i);
    cache.storeCachedResponse(response(u, body), request(u));
  }
  EXPECT_LE(cache.currentMemoryUsage(), 4096u);
  EXPECT_FALSE(cache.cachedResponseForRequest(request("http://h.test/0")));
  EXPECT_TRUE(cache.cachedResponseForRequest(request("http://h.test/4")));
  EXPECT_TRUE(cache.diskPath().empty());
}

TEST(URLCacheTest, SharedCacheAndConcurrentUse) {
  URLCache& shared = URLCache::shared();
  EXPECT_EQ(&shared, &URLCache::shared());
  EXPECT_EQ(shared.diskPath(), cachesDirectory() + "/URLCache");
  EXPECT_EQ(shared.memoryCapacity(), URLCache::kDefaultMemoryCapacity);

  constexpr int kQueues = 4;
  constexpr int kRounds = 50;
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  for (int q = 0; q < kQueues; ++q) {
    queues.push_back(DispatchQueue::createSerial("cache-test-" + std::to_string(q)));
    queues.back()->async([&shared, q] {
      for (int i = 0; i < kRounds; ++i) {
        // The queues start at 0, 2, 4 and 6 and wrap around the same 16 URLs, so they keep meeting
        // on the same entries.
        const std::string u = "http://h.test/" + std::to_string((q * kRounds + i) % 16);
        shared.storeCachedResponse(response(u, u), request(u));
        // A miss is allowed, since another queue may have removed the entry in between. A hit must
        // hold its own URL as the body, which would reveal mixed-up entries.
        if (auto hit = shared.cachedResponseForRequest(request(u))) {
          EXPECT_EQ(std::string(hit->data.begin(), hit->data.end()), u);
        }
        if (i % 10 == 0) shared.removeCachedResponseForRequest(request(u));
      }
    });
  }
  // Each queue is serial, so an empty sync returns only after its loop has finished. Without this
  // wait a late store could follow the removal and leave the disk usage above 0.
  for (auto& queue : queues) queue->sync([] {});
  shared.removeAllCachedResponses();
  EXPECT_EQ(shared.currentDiskUsage(), 0u);
}

}  // namespace
}  // namespace platform
