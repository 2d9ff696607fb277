// The ETag cache: keys, the store rule, ETags of stored bodies, reopening (a new cache object and
// a new process on the same home), the clean operations and concurrent use. Real entry files in
// the test's own home.

#include "nembril/Cache/KMURLCache.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "platform/DispatchQueue.h"
#include "platform/Sandbox.h"
#include "platform/URLCache.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nembril::KMURLCache;

platform::Bytes bytesOf(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

std::string quotedDigest(std::string_view body) { return "\"" + nembril::KMRpcUtils::MD5String(body).value() + "\""; }

// A gateway answer as the request operation hands it to the cache.
platform::CachedURLResponse answer(std::string_view body, std::optional<std::string> etag, bool isHTTP = true) {
  platform::CachedURLResponse cached;
  cached.response.url = platform::URL::parse(nembril::KMRpcDefaultGatewayURL());
  cached.response.isHTTP = isHTTP;
  cached.response.statusCode = 200;
  cached.response.headers.set("Content-Type", "text/plain;charset=UTF-8");
  cached.response.headers.set("Result-Status", "1000");
  if (etag) cached.response.headers.set("ETag", *etag);
  cached.data = bytesOf(body);
  return cached;
}

std::size_t entryFileCount() {
  const fs::path directory = platform::cachesDirectory() + "/" + KMURLCache::diskPath();
  if (!fs::exists(directory)) return 0;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(directory)) count += entry.path().extension() == ".entry";
  return count;
}

constexpr std::string_view kCall = "com.orsalo.user.info&[{\"id\":7}]";
constexpr std::string_view kBody = R"({"resultStatus":1000,"result":{"name":"Ada"}})";
constexpr std::string_view kChildCall = "com.orsalo.user.other&[]";
constexpr std::string_view kChildBody = R"({"resultStatus":1000,"result":[1,2,3]})";
constexpr const char* kParentHomeVariable = "KMURLCACHE_TEST_PARENT_HOME";

TEST(KMURLCacheTest, KeysAndETags) {
  const auto key = KMURLCache::etagRequest(bytesOf(kCall));
  ASSERT_TRUE(key.url);
  EXPECT_EQ(key.url->absoluteString(),
            nembril::KMRpcInterface::sharedInstance()->eTagURL() + "#" + nembril::KMRpcUtils::MD5String(kCall).value());
  EXPECT_EQ(KMURLCache::etagRequest(bytesOf(kCall)).url, key.url);
  EXPECT_NE(KMURLCache::etagRequest(bytesOf("com.orsalo.user.info&[{\"id\":8}]")).url, key.url);

  EXPECT_EQ(KMURLCache::CalculateETag(bytesOf("abc")), "\"900150983cd24fb0d6963f7d28e17f72\"");
  EXPECT_EQ(KMURLCache::CalculateETag(platform::Bytes{}), std::nullopt);

  auto& cache = KMURLCache::sharedCache();
  EXPECT_EQ(&cache, &KMURLCache::sharedCache());
  EXPECT_EQ(cache.memoryCapacity(), 5u * 1024 * 1024);
  EXPECT_EQ(cache.diskCapacity(), 50u * 1024 * 1024);
  EXPECT_EQ(cache.platform::URLCache::diskPath(), platform::cachesDirectory() + "/RPC.db");
}

// Only an HTTP response whose ETag is the quoted digest of its body is kept; a refused one leaves
// what the key held before.
TEST(KMURLCacheTest, StoresOnlyResponsesWhoseETagIsTheDigestOfTheBody) {
  const std::string digest = nembril::KMRpcUtils::MD5String(kBody).value();
  struct Case {
    const char* name;
    platform::CachedURLResponse response;
    bool stored;
  };
  std::vector<Case> cases = {
      {"quoted digest of the body", answer(kBody, quotedDigest(kBody)), true},
      {"no ETag", answer(kBody, std::nullopt), false},
      {"empty ETag", answer(kBody, ""), false},
      {"unquoted digest", answer(kBody, digest), false},
      {"digest of another body", answer(kBody, quotedDigest("{}")), false},
      {"weak ETag", answer(kBody, "W/" + quotedDigest(kBody)), false},
      {"upper-case digest", answer(kBody, "\"" + std::string(digest.size(), 'A') + "\""), false},
      {"not an HTTP response", answer(kBody, quotedDigest(kBody), false), false},
      {"empty body, digest of nothing", answer("", "\"d41d8cd98f00b204e9800998ecf8427e\""), false},
      {"empty body, empty quotes", answer("", "\"\""), false},
  };
  auto& cache = KMURLCache::sharedCache();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KMURLCache::hasETagInResponse(c.response), c.stored);
    const auto key = KMURLCache::etagRequest(bytesOf("op.case&[" + std::to_string(i) + "]"));
    cache.storeCachedResponse(c.response, key);
    const auto hit = cache.cachedResponseForRequest(key);
    EXPECT_EQ(hit.has_value(), c.stored);
    EXPECT_EQ(cache.ETagForRequest(key), c.stored ? std::optional(quotedDigest(kBody)) : std::nullopt);
    if (hit) {
      EXPECT_EQ(hit->data, c.response.data);
      EXPECT_EQ(hit->response.headers.entries(), c.response.response.headers.entries());
    }
  }
  EXPECT_EQ(entryFileCount(), 1u);

  // A later refused answer for a key does not disturb the body it holds.
  const auto key = KMURLCache::etagRequest(bytesOf("op.case&[0]"));
  cache.storeCachedResponse(answer("{\"changed\":1}", std::nullopt), key);
  cache.storeCachedResponse(answer("", "\"\""), key);
  EXPECT_EQ(cache.ETagForRequest(key), quotedDigest(kBody));

  // A request without an address is neither stored nor answered.
  cache.storeCachedResponse(answer(kBody, quotedDigest(kBody)), platform::URLRequest());
  EXPECT_FALSE(cache.cachedResponseForRequest(platform::URLRequest()));
  EXPECT_FALSE(cache.ETagForRequest(platform::URLRequest()));
  EXPECT_EQ(entryFileCount(), 1u);
}

// Runs this test again as a new process (a later launch) in the home of this one; the child takes
// the second role of the test below.
int runLaterLaunch() {
  std::vector<std::string> arguments = {"/proc/self/exe",
                                        "--gtest_filter=KMURLCacheTest.KeysSurviveANewCacheObjectAndANewLaunch"};
  std::vector<std::string> environment = {std::string(kParentHomeVariable) + "=" + platform::homeDirectory()};
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KMURLCacheTest, KeysSurviveANewCacheObjectAndANewLaunch) {
  if (const char* parentHome = std::getenv(kParentHomeVariable)) {
    // The later launch: reads what the first one stored, then stores an entry of its own.
    platform::setHomeDirectory(parentHome);
    auto& cache = KMURLCache::sharedCache();
    EXPECT_EQ(cache.ETagForRequest(KMURLCache::etagRequest(bytesOf(kCall))), quotedDigest(kBody));
    cache.storeCachedResponse(answer(kChildBody, quotedDigest(kChildBody)),
                              KMURLCache::etagRequest(bytesOf(kChildCall)));
    return;
  }

  KMURLCache::sharedCache().storeCachedResponse(answer(kBody, quotedDigest(kBody)),
                                                KMURLCache::etagRequest(bytesOf(kCall)));
  {
    KMURLCache reopened;
    const auto hit = reopened.cachedResponseForRequest(KMURLCache::etagRequest(bytesOf(kCall)));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->data, bytesOf(kBody));
    EXPECT_EQ(hit->response.headers.get("ETag"), quotedDigest(kBody));
    EXPECT_EQ(reopened.ETagForRequest(KMURLCache::etagRequest(bytesOf(kCall))), quotedDigest(kBody));
  }

  ASSERT_EQ(runLaterLaunch(), 0);
  // What the later launch stored is on disk (read with a new object: sharedCache keeps its own
  // index).
  KMURLCache next;
  EXPECT_EQ(next.ETagForRequest(KMURLCache::etagRequest(bytesOf(kChildCall))), quotedDigest(kChildBody));
  EXPECT_EQ(next.ETagForRequest(KMURLCache::etagRequest(bytesOf(kCall))), quotedDigest(kBody));
}

TEST(KMURLCacheTest, CleanOperations) {
  auto& cache = KMURLCache::sharedCache();
  const auto first = KMURLCache::etagRequest(bytesOf(kCall));
  const auto second = KMURLCache::etagRequest(bytesOf(kChildCall));
  cache.storeCachedResponse(answer(kBody, quotedDigest(kBody)), first);
  cache.storeCachedResponse(answer(kChildBody, quotedDigest(kChildBody)), second);
  const auto plainRequest = platform::URLRequest(*platform::URL::parse("http://127.0.0.1:1/page"));
  platform::URLCache::shared().storeCachedResponse(answer("page", std::nullopt), plainRequest);
  ASSERT_EQ(entryFileCount(), 2u);

  // The platform's shared cache is a cache of its own: emptying it leaves the ETag cache alone.
  KMURLCache::cleanNSURLCache();
  EXPECT_FALSE(platform::URLCache::shared().cachedResponseForRequest(plainRequest));
  EXPECT_EQ(cache.ETagForRequest(first), quotedDigest(kBody));

  KMURLCache::cleanKMURLCache();
  EXPECT_FALSE(cache.ETagForRequest(first));
  EXPECT_FALSE(cache.ETagForRequest(second));
  EXPECT_EQ(entryFileCount(), 0u);
  EXPECT_FALSE(KMURLCache().ETagForRequest(first));  // nor after a restart

  // The cache keeps working afterwards.
  cache.storeCachedResponse(answer(kBody, quotedDigest(kBody)), first);
  EXPECT_EQ(cache.ETagForRequest(first), quotedDigest(kBody));
}

// Operations build keys on their own threads and read and write on the RPC thread; cleans come
// from anywhere.
TEST(KMURLCacheTest, ConcurrentStoresReadsAndCleans) {
  auto& cache = KMURLCache::sharedCache();
  constexpr int kQueues = 4;
  constexpr int kRounds = 40;
  std::vector<std::shared_ptr<platform::DispatchQueue>> queues;
  for (int q = 0; q < kQueues; ++q) {
    queues.push_back(platform::DispatchQueue::createSerial("etag-cache-test-" + std::to_string(q)));
    queues.back()->async([&cache, q] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string body = "{\"n\":" + std::to_string(i % 8) + "}";
        const auto key = KMURLCache::etagRequest(bytesOf("op.n&[" + std::to_string(i % 8) + "]"));
        cache.storeCachedResponse(answer(body, quotedDigest(body)), key);
        // A key answers its own body's ETag or, after a clean, nothing.
        if (const auto etag = cache.ETagForRequest(key)) {
          EXPECT_EQ(*etag, quotedDigest(body));
        }
        if (q == 0 && i % 10 == 9) KMURLCache::cleanKMURLCache();
      }
    });
  }
  for (auto& queue : queues) queue->sync([] {});
  KMURLCache::cleanKMURLCache();
  EXPECT_EQ(entryFileCount(), 0u);
}

}  // namespace
