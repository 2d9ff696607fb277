// The platform URL cache: a memory store and a directory of entry files, each kept within its capacity
// by least-recently-used eviction.
#include "platform/URLCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/FileDescriptor.h"
#include "platform/NoDestructor.h"
#include "platform/Sandbox.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "URLCache";
// Checked before the other fields are trusted to mean anything, both when indexing and when
// decoding.
constexpr char kMagic[4] = {'O', 'U', 'C', '1'};
// Raise this when the layout written by encodeEntry changes. Files with another version are
// deleted when the directory is opened.
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::string_view kEntrySuffix = ".entry";
// Marks files whose write has not reached its rename; they are never indexed, and opening the
// directory deletes them.
constexpr std::string_view kTempPrefix = ".tmp-";
// magic, version, total length, key length
constexpr std::size_t kHeaderSize = 4 + 4 + 8 + 4;
// The last eight bytes of a file hold the fnv1a hash of all bytes before them.
constexpr std::size_t kChecksumSize = 8;
// Bookkeeping counted for every entry in memory, besides its bytes.
constexpr std::size_t kEntryOverhead = 256;
// Bounds the recursion in Reader::value, so deeply nested file content cannot exhaust the stack.
constexpr int kMaxValueDepth = 512;

// 64-bit FNV-1a. It serves both as the file checksum and, through hashKey, as the source of file
// names, so changing it makes existing files unusable. Different keys can share a hash, which is
// why the index also keeps the key.
std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::uint64_t hashKey(std::string_view key) {
  return fnv1a(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

// Fills from the last digit backwards and keeps leading zeros, so the name has 16 digits whatever
// the value: 0x1f becomes "000000000000001f".
std::string hexName(std::uint64_t hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
    hash >>= 4;
  }
  return out;
}

// Accepts just what hexName produces. Uppercase digits are refused, so a hash has a single valid
// file name.
std::optional<std::uint64_t> parseHexName(std::string_view name) {
  if (name.size() != 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return std::nullopt;
    // Sixteen digits of four bits fill the 64-bit value exactly, so no bits are lost.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// --- Encoding ----------------------------------------------------------------------------------------

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  // Integers are stored lowest byte first by shifting, whatever the byte order of the machine:
  // 0x01020304 is written as 04 03 02 01.
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  // Stores the bit pattern, so the value comes back exactly.
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  // The length goes first, so the content may hold any bytes, including zeros.
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  // The presence byte keeps a missing string distinct from an empty one.
  void optionalString(const std::optional<std::string>& s) {
    u8(s ? 1 : 0);
    if (s) string(*s);
  }
  void bytes(const Bytes& b) {
    u64(b.size());
    raw(b.data(), b.size());
  }
  void value(const Value& v);

  // Gives encodeEntry write access, to fill in the total length afterwards and to move the bytes
  // out.
  Bytes& buffer() { return out_; }

 private:
  Bytes out_;
};

// These numbers are stored in files. Inserting or reordering tags changes the meaning of existing
// entries, so it needs a new kFormatVersion.
enum ValueTag : std::uint8_t { kNothing, kNull, kBool, kInteger, kDouble, kString, kData, kDate, kArray, kDictionary };

// Writes a tag byte and then the payload; containers write an element count and call this method
// again for their elements. Reader::value must mirror each case.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nothing: u8(kNothing); break;
    case Value::Kind::Null:
    // An object has no stored form; it is written as null and comes back as null.
    case Value::Kind::Object: u8(kNull); break;
    case Value::Kind::Boolean:
      u8(kBool);
      u8(*v.asBool() ? 1 : 0);
      break;
    case Value::Kind::Integer:
      u8(kInteger);
      i64(*v.asInteger());
      break;
    case Value::Kind::Double:
      u8(kDouble);
      f64(*v.asDouble());
      break;
    case Value::Kind::String:
      u8(kString);
      string(*v.asString());
      break;
    case Value::Kind::Data:
      u8(kData);
      bytes(*v.asData());
      break;
    case Value::Kind::Date:
      u8(kDate);
      f64(*v.asDate());
      break;
    case Value::Kind::Array: {
      const auto array = v.asArray();
      u8(kArray);
      u32(static_cast<std::uint32_t>(array->size()));
      for (const auto& element : *array) value(element);
      break;
    }
    case Value::Kind::Dictionary: {
      const auto dictionary = v.asDictionary();
      u8(kDictionary);
      u32(static_cast<std::uint32_t>(dictionary->size()));
      for (const auto& [key, element] : *dictionary) {
        string(key);
        value(element);
      }
      break;
    }
  }
}

class Reader {
 public:
  // Keeps a pointer to the bytes and does not copy them, so they must outlive the reader. The
  // first failed read clears ok_ for good, and later reads yield zero or empty values, which lets
  // callers read a run of fields and check ok() once at the end.
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == size_; }

  std::uint8_t u8() {
    if (!need(1)) return 0;
    return data_[pos_++];
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data_[pos_++]) << (8 * i);
    return v;
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(data_[pos_++]) << (8 * i);
    return v;
  }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  double f64() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string string() {
    const std::uint32_t size = u32();
    // If reading the length failed, size is 0, but need still returns false because ok_ is already
    // cleared.
    if (!need(size)) return {};
    std::string s(reinterpret_cast<const char*>(data_ + pos_), size);
    pos_ += size;
    return s;
  }
  std::optional<std::string> optionalString() {
    const std::uint8_t present = u8();
    // The writer produces just 0 or 1 here, so another value means damage.
    if (present > 1) ok_ = false;
    if (present != 1) return std::nullopt;
    return string();
  }
  Bytes bytes() {
    const std::uint64_t size = u64();
    if (!need(size)) return {};
    Bytes b(data_ + pos_, data_ + pos_ + size);
    pos_ += static_cast<std::size_t>(size);
    return b;
  }
  Value value(int depth = 0);

 private:
  bool need(std::uint64_t n) {
    // pos_ never exceeds size_, so the subtraction cannot wrap, whereas pos_ + n could for a huge
    // length read from a damaged file.
    if (!ok_ || n > size_ - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

Value Reader::value(int depth) {
  // The outermost value has depth 0, and each array or dictionary around a value adds one.
  if (depth > kMaxValueDepth) {
    ok_ = false;
    return {};
  }
  // At the end of the data u8 returns 0, which is the tag kNothing; the cleared ok_ is what tells
  // this from a real empty value.
  switch (u8()) {
    case kNothing: return {};
    case kNull: return Value::null();
    case kBool: return Value(u8() != 0);
    case kInteger: return Value(i64());
    case kDouble: return Value(f64());
    case kString: return Value(string());
    case kData: return Value::data(bytes());
    case kDate: return Value::date(f64());
    case kArray: {
      const std::uint32_t count = u32();
      Array array;
      // The count comes from the file, so nothing is reserved for it. An element takes at least
      // its tag byte, so a count that is too large soon runs out of data and ends the loop.
      for (std::uint32_t i = 0; i < count && ok_; ++i) array.push_back(value(depth + 1));
      return Value(std::move(array));
    }
    case kDictionary: {
      const std::uint32_t count = u32();
      Dictionary dictionary;
      for (std::uint32_t i = 0; i < count && ok_; ++i) {
        std::string key = string();
        Value element = value(depth + 1);
        // A pair cut off in the middle is not added.
        if (ok_) dictionary.set(std::move(key), std::move(element));
      }
      return Value(std::move(dictionary));
    }
    default: ok_ = false; return {};
  }
}

// Builds the whole file in memory. The order of the fields is the format: decodeEntry reads them
// back in the same order, and readEntryKey relies on the key coming directly after the total
// length.
Bytes encodeEntry(const std::string& key, const CachedURLResponse& cached) {
  Writer w;
  w.raw(kMagic, sizeof kMagic);
  w.u32(kFormatVersion);
  w.u64(0);  // total length, filled in below
  w.string(key);
  const URLResponse& r = cached.response;
  w.optionalString(r.url ? std::optional<std::string>(r.url->absoluteString()) : std::nullopt);
  w.u8(r.isHTTP ? 1 : 0);
  w.i64(r.statusCode);
  w.u32(static_cast<std::uint32_t>(r.headers.size()));
  for (const auto& [name, value] : r.headers.entries()) {
    w.string(name);
    w.string(value);
  }
  w.optionalString(r.mimeType);
  w.optionalString(r.textEncodingName);
  w.i64(r.expectedContentLength);
  w.u8(static_cast<std::uint8_t>(cached.storagePolicy));
  w.value(cached.userInfo);
  w.bytes(cached.data);
  Bytes& out = w.buffer();
  // The total counts the checksum, although it is appended later, so that it equals the final file
  // size.
  const std::uint64_t total = out.size() + kChecksumSize;
  // Offset 8 is where the total length sits, after four bytes of magic and four of version.
  for (int i = 0; i < 8; ++i) out[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(total >> (8 * i));
  // Must come after the length is filled in, because the checksum covers the header too.
  w.u64(fnv1a(out.data(), out.size()));
  // The name refers to the writer's own buffer, so without the move the entry would be copied.
  return std::move(out);
}

// Why the entry is unusable, or nothing when `cached` and `key` were filled in.
std::optional<std::string> decodeEntry(const Bytes& file, std::string& key, CachedURLResponse& cached) {
  // Guarantees that the header reads below succeed and that subtracting the checksum size cannot
  // wrap.
  if (file.size() < kHeaderSize + kChecksumSize) return "truncated";
  Reader header(file.data(), file.size());
  char magic[4];
  for (char& c : magic) c = static_cast<char>(header.u8());
  if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) return "not a cache entry";
  if (header.u32() != kFormatVersion) return "unknown format version";
  // Catches files that are too long as well as those cut short.
  if (header.u64() != file.size()) return "truncated";
  const std::size_t body = file.size() - kChecksumSize;
  Reader trailer(file.data() + body, kChecksumSize);
  // Comparing the checksum before parsing means that the fields below are normally just as
  // encodeEntry wrote them; the checks that follow still hold if they are not.
  if (trailer.u64() != fnv1a(file.data(), body)) return "checksum mismatch";

  // Skips 16 bytes of magic, version and total length to start at the key's length, and stops
  // before the checksum.
  Reader r(file.data() + 16, body - 16);
  key = r.string();
  URLResponse& response = cached.response;
  if (auto url = r.optionalString()) {
    response.url = URL::parse(*url);
    if (!response.url) return "bad response URL";
  }
  response.isHTTP = r.u8() != 0;
  response.statusCode = static_cast<int>(r.i64());
  const std::uint32_t headerCount = r.u32();
  // The test of ok() ends the loop early when the count promises more headers than the data holds.
  for (std::uint32_t i = 0; i < headerCount && r.ok(); ++i) {
    std::string name = r.string();
    std::string value = r.string();
    response.headers.add(name, value);
  }
  response.mimeType = r.optionalString();
  response.textEncodingName = r.optionalString();
  response.expectedContentLength = r.i64();
  const std::uint8_t policy = r.u8();
  // The byte must be within the enum's range before it is cast.
  if (policy > static_cast<std::uint8_t>(URLCacheStoragePolicy::NotAllowed)) return "bad storage policy";
  cached.storagePolicy = static_cast<URLCacheStoragePolicy>(policy);
  cached.userInfo = r.value();
  cached.data = r.bytes();
  // A single check covers the reads above, since a failure sticks. Leftover bytes also make the
  // entry unusable.
  if (!r.ok() || !r.atEnd()) return "malformed";
  return std::nullopt;
}

// Reads until the end of the file instead of relying on a size taken earlier. An empty file gives
// empty bytes; a failure gives no value.
std::optional<Bytes> readFile(const std::string& path) {
  const FileDescriptor fd = FileDescriptor::open(path, O_RDONLY);
  if (!fd) return std::nullopt;
  Bytes out;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// Reads just the fixed header and the key: enough to index an entry without loading its body.
std::optional<std::string> readEntryKey(const std::string& path, std::uint64_t fileSize) {
  const FileDescriptor fd = FileDescriptor::open(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::uint8_t header[kHeaderSize];
  if (::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  Reader r(header, sizeof header);
  char magic[4];
  for (char& c : magic) c = static_cast<char>(r.u8());
  const std::uint32_t version = r.u32();
  const std::uint64_t total = r.u64();
  const std::uint32_t keyLength = r.u32();
  // The key length is compared with the file size before the string is allocated, so a damaged
  // length cannot request more memory than the file justifies. The checksum is not examined here;
  // damage in the body surfaces when decodeEntry reads the entry.
  if (std::memcmp(magic, kMagic, sizeof kMagic) != 0 || version != kFormatVersion || total != fileSize ||
      kHeaderSize + keyLength + kChecksumSize > fileSize)
    return std::nullopt;
  std::string key(keyLength, '\0');
  if (::pread(fd.get(), key.data(), keyLength, kHeaderSize) != static_cast<ssize_t>(keyLength)) return std::nullopt;
  return key;
}

// One write may accept just part of the data, so the loop continues from the first byte not yet
// written.
bool writeAll(int fd, const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// An estimate: a 1000-byte body with a 20-byte URL and no headers costs 256 + 1000 + 20 = 1276.
std::size_t memoryCost(const CachedURLResponse& cached) {
  std::size_t cost = kEntryOverhead + cached.data.size();
  if (cached.response.url) cost += cached.response.url->absoluteString().size();
  for (const auto& [name, value] : cached.response.headers.entries()) cost += name.size() + value.size();
  return cost;
}

// The URL text alone is the key, so requests that differ in other ways share an entry. A request
// without a URL is not cached.
std::optional<std::string> keyFor(const URLRequest& request) {
  if (!request.url) return std::nullopt;
  return request.url->absoluteString();
}

}  // namespace

// The first call builds the cache and with it scans the cache directory.
URLCache& URLCache::shared() {
  // Lives for the process, so late callers at exit still find it.
  static NoDestructor<URLCache> cache(kDefaultMemoryCapacity, kDefaultDiskCapacity, std::string(kDefaultDiskPath));
  return *cache;
}

URLCache::URLCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::string diskPath)
    : memoryCapacity_(memoryCapacity), diskCapacity_(diskCapacity) {
  // A relative path is placed under cachesDirectory(). An empty one leaves directory_ empty, which
  // the other methods take to mean that there is no disk store.
  if (!diskPath.empty()) directory_ = diskPath.front() == '/' ? diskPath : cachesDirectory() + "/" + diskPath;
  // Methods ending in Locked expect mutex_ to be held by their caller.
  MutexLock lock(mutex_);
  openDirectoryLocked();
}

URLCache::~URLCache() = default;

// The name depends on the hash alone, so two keys with the same hash share one file and the later
// write replaces the earlier.
std::string URLCache::entryPath(std::uint64_t hash) const {
  return directory_ + "/" + hexName(hash) + std::string(kEntrySuffix);
}

// Rebuilds the disk index from the files themselves: there is no separate index file. The order of
// use comes from the modification times that markUsedOnDiskLocked sets.
void URLCache::openDirectoryLocked() {
  if (directory_.empty()) return;
  std::error_code ec;
  fs::create_directories(directory_, ec);
  if (ec) {
    reportDiagnostic(kTag, "cannot create cache directory " + directory_ + ": " + ec.message());
    // directory_ stays set, so a later write tries to create the directory again.
    return;
  }
  struct Found {
    std::uint64_t hash;
    std::string key;
    std::size_t size;
    struct timespec mtime;
  };
  std::vector<Found> found;
  for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = it->path().string();
    if (name.starts_with(kTempPrefix)) {
      ::unlink(path.c_str());
      continue;
    }
    if (!name.ends_with(kEntrySuffix)) continue;
    const auto hash = parseHexName(std::string_view(name).substr(0, name.size() - kEntrySuffix.size()));
    // A file whose name hexName could not have made is left alone.
    if (!hash) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto key = readEntryKey(path, static_cast<std::uint64_t>(st.st_size));
    // Lookups go from key to hash to file name, so an entry stored under the wrong name could
    // never be found.
    if (!key || hashKey(*key) != *hash) {
      ::unlink(path.c_str());
      reportDiagnostic(kTag, "discarded damaged cache entry " + name + ": " +
                                 (key ? "key does not match its file" : "truncated or unreadable"));
      continue;
    }
    found.push_back(Found{*hash, std::move(*key), static_cast<std::size_t>(st.st_size), st.st_mtim});
  }
  // Most recently used first.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    // Breaks ties so that the order does not depend on how the directory is listed.
    return a.hash < b.hash;
  });
  for (auto& entry : found) {
    // Starting from the newest time found keeps later stamps above the existing ones, even if the
    // clock has been set back.
    lastUseStamp_ = std::max<std::int64_t>(lastUseStamp_, entry.mtime.tv_sec * 1'000'000'000LL + entry.mtime.tv_nsec);
    // The list runs from most to least recently used, so appending in sorted order is enough. The
    // index entry keeps an iterator to its list node, which stays valid while other nodes are
    // moved or erased.
    diskRecency_.push_back(entry.hash);
    disk_[entry.hash] = DiskEntry{std::move(entry.key), entry.size, std::prev(diskRecency_.end())};
    diskUsage_ += entry.size;
  }
  // The files may come from a run with a larger capacity.
  trimDiskLocked();
}

void URLCache::putInMemoryLocked(const std::string& key, const CachedURLResponse& response) {
  // The old copy goes first, so its cost is not counted twice and it cannot outlive its
  // replacement if the new response is too large to keep.
  removeFromMemoryLocked(key);
  const std::size_t cost = memoryCost(response);
  // Without this test, an oversized response would push out all the others and then itself.
  if (cost > memoryCapacity_) return;
  memoryRecency_.push_front(key);
  memory_.emplace(key, MemoryEntry{response, cost, memoryRecency_.begin()});
  memoryUsage_ += cost;
  // With a capacity of 1000 and entries of 400 and 500, adding one of 300 makes 1200; dropping the
  // oldest, 400, leaves 800.
  trimMemoryLocked();
}

void URLCache::removeFromMemoryLocked(const std::string& key) {
  const auto it = memory_.find(key);
  if (it == memory_.end()) return;
  // Usage, list and map change together. The list node is erased while the map entry holding its
  // iterator still exists.
  memoryUsage_ -= it->second.cost;
  memoryRecency_.erase(it->second.recency);
  memory_.erase(it);
}

void URLCache::trimMemoryLocked() {
  while (memoryUsage_ > memoryCapacity_ && !memoryRecency_.empty()) {
    // A copy, because the removal destroys the list node that holds the key.
    const std::string victim = memoryRecency_.back();
    removeFromMemoryLocked(victim);
  }
}

// Writes a temporary file and renames it over the entry, so a reader sees either the old file or
// the new one in full. The index changes after the rename has succeeded.
bool URLCache::writeToDiskLocked(const std::string& key, const CachedURLResponse& response) {
  const std::uint64_t hash = hashKey(key);
  const Bytes file = encodeEntry(key, response);
  if (file.size() > diskCapacity_) {
    // What was stored under this hash is dropped too, since it would otherwise be served in place
    // of the newer response.
    removeFromDiskLocked(hash);
    return false;
  }
  std::error_code ec;
  // The directory may have been removed since it was opened. An error here is not examined,
  // because the open below then fails and is reported.
  fs::create_directories(directory_, ec);
  const std::string temp =
      directory_ + "/" + std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + std::to_string(tempCounter_++);
  // O_EXCL makes the open fail if the name is already taken, instead of writing into another
  // writer's file.
  FileDescriptor fd = FileDescriptor::open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    reportDiagnostic(kTag, "cannot write cache entry " + hexName(hash) + ": " + std::strerror(errno));
    return false;
  }
  const bool written = writeAll(fd.get(), file);
  // Closing the descriptor may change errno, so the write's error is saved first.
  const int savedErrno = errno;
  fd.reset();
  const std::string path = entryPath(hash);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    // Chosen before the unlink, which may overwrite errno as well.
    const int error = written ? errno : savedErrno;
    ::unlink(temp.c_str());
    reportDiagnostic(kTag, "cannot write cache entry " + hexName(hash) + ": " + std::strerror(error));
    return false;
  }
  markUsedOnDiskLocked(path);
  // Takes out the previous entry with this hash, even one for a different key, because its file
  // has just been replaced.
  if (const auto it = disk_.find(hash); it != disk_.end()) {
    diskUsage_ -= it->second.size;
    diskRecency_.erase(it->second.recency);
    disk_.erase(it);
  }
  diskRecency_.push_front(hash);
  disk_.emplace(hash, DiskEntry{key, file.size(), diskRecency_.begin()});
  diskUsage_ += file.size();
  // The new entry is at the front and fits the capacity by itself, so trimming removes older ones
  // and leaves it in place.
  trimDiskLocked();
  return true;
}

std::optional<CachedURLResponse> URLCache::readFromDiskLocked(const std::string& key) {
  const std::uint64_t hash = hashKey(key);
  const auto it = disk_.find(hash);
  // The key is compared as well, since another key with the same hash may own the file.
  if (it == disk_.end() || it->second.key != key) return std::nullopt;
  const std::string path = entryPath(hash);
  const auto file = readFile(path);
  if (!file) {
    // Gone behind our back (another instance removed it): forget it quietly.
    diskUsage_ -= it->second.size;
    diskRecency_.erase(it->second.recency);
    disk_.erase(it);
    return std::nullopt;
  }
  std::string storedKey;
  CachedURLResponse cached;
  if (auto problem = decodeEntry(*file, storedKey, cached)) {
    discardCorruptLocked(hash, path, *problem);
    return std::nullopt;
  }
  if (storedKey != key) return std::nullopt;  // replaced by a colliding key since it was indexed
  // Splicing moves the node without invalidating the iterator kept in the index.
  diskRecency_.splice(diskRecency_.begin(), diskRecency_, it->second.recency);
  markUsedOnDiskLocked(path);
  return cached;
}

// Keeps the recency for the next process. File times are coarser than the uses they order, so the
// stamp is made to grow by at least a nanosecond per use.
void URLCache::markUsedOnDiskLocked(const std::string& path) {
  const auto now = static_cast<std::int64_t>(wallTime() * 1e9);
  // If the last stamp is 500 and the clock reads 500 or less, the new stamp is 501, so the order
  // of uses survives a clock that stands still or goes back.
  lastUseStamp_ = std::max(now, lastUseStamp_ + 1);
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the file's access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  // Splits nanoseconds into seconds and a remainder: 2'500'000'000 becomes 2 s and 500'000'000 ns.
  times[1].tv_sec = static_cast<time_t>(lastUseStamp_ / 1'000'000'000LL);
  times[1].tv_nsec = static_cast<long>(lastUseStamp_ % 1'000'000'000LL);
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void URLCache::discardCorruptLocked(std::uint64_t hash, const std::string& path, std::string_view reason) {
  ::unlink(path.c_str());
  // The entry leaves the index along with its file, so the next lookup is a plain miss.
  if (const auto it = disk_.find(hash); it != disk_.end()) {
    diskUsage_ -= it->second.size;
    diskRecency_.erase(it->second.recency);
    disk_.erase(it);
  }
  reportDiagnostic(
      kTag, "discarded damaged cache entry " + hexName(hash) + std::string(kEntrySuffix) + ": " + std::string(reason));
}

// Goes by hash alone. Callers that must spare a different key with the same hash compare the keys
// first.
void URLCache::removeFromDiskLocked(std::uint64_t hash) {
  const auto it = disk_.find(hash);
  if (it == disk_.end()) return;
  ::unlink(entryPath(hash).c_str());
  diskUsage_ -= it->second.size;
  diskRecency_.erase(it->second.recency);
  disk_.erase(it);
}

void URLCache::trimDiskLocked() {
  while (diskUsage_ > diskCapacity_ && !diskRecency_.empty()) removeFromDiskLocked(diskRecency_.back());
}

// Looks in memory, then on disk. Either kind of hit makes the entry the most recently used one.
std::optional<CachedURLResponse> URLCache::cachedResponseForRequest(const URLRequest& request) {
  const auto key = keyFor(request);
  if (!key) return std::nullopt;
  MutexLock lock(mutex_);
  if (const auto it = memory_.find(*key); it != memory_.end()) {
    memoryRecency_.splice(memoryRecency_.begin(), memoryRecency_, it->second.recency);
    // A memory hit counts as a use of the disk copy too; otherwise a response in constant use
    // would grow old on disk and be evicted there.
    if (const auto disk = disk_.find(hashKey(*key)); disk != disk_.end() && disk->second.key == *key) {
      diskRecency_.splice(diskRecency_.begin(), diskRecency_, disk->second.recency);
      markUsedOnDiskLocked(entryPath(disk->first));
    }
    return it->second.response;
  }
  if (directory_.empty()) return std::nullopt;
  auto cached = readFromDiskLocked(*key);
  // Later requests can then be answered from memory. A response too large for the memory store is
  // still returned.
  if (cached) putInMemoryLocked(*key, *cached);
  return cached;
}

void URLCache::storeCachedResponse(const CachedURLResponse& cachedResponse, const URLRequest& request) {
  const auto key = keyFor(request);
  // Returns before either store is touched.
  if (!key || cachedResponse.storagePolicy == URLCacheStoragePolicy::NotAllowed) return;
  MutexLock lock(mutex_);
  // Comes before the disk write, so the response is available from memory even if that write
  // fails.
  putInMemoryLocked(*key, cachedResponse);
  if (directory_.empty()) return;
  const std::uint64_t hash = hashKey(*key);
  if (cachedResponse.storagePolicy == URLCacheStoragePolicy::AllowedInMemoryOnly) {
    // An older disk copy must go, or it would be returned once the memory copy is evicted. The key
    // comparison spares a colliding entry.
    if (const auto it = disk_.find(hash); it != disk_.end() && it->second.key == *key) removeFromDiskLocked(hash);
    return;
  }
  writeToDiskLocked(*key, cachedResponse);
}

void URLCache::removeCachedResponseForRequest(const URLRequest& request) {
  const auto key = keyFor(request);
  if (!key) return;
  MutexLock lock(mutex_);
  removeFromMemoryLocked(*key);
  const std::uint64_t hash = hashKey(*key);
  // Removes the file just when it belongs to this key, not to another one with the same hash.
  if (const auto it = disk_.find(hash); it != disk_.end() && it->second.key == *key) removeFromDiskLocked(hash);
}

void URLCache::removeAllCachedResponses() {
  MutexLock lock(mutex_);
  // Both indexes and their totals are reset together, before the files are deleted.
  memory_.clear();
  memoryRecency_.clear();
  memoryUsage_ = 0;
  disk_.clear();
  diskRecency_.clear();
  diskUsage_ = 0;
  if (directory_.empty()) return;
  // Every entry file, also those of other instances on this directory.
  std::error_code ec;
  for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Goes by suffix rather than by the index; files with other endings stay.
    if (name.ends_with(kEntrySuffix)) ::unlink(it->path().c_str());
  }
}

std::size_t URLCache::memoryCapacity() const {
  MutexLock lock(mutex_);
  return memoryCapacity_;
}

std::size_t URLCache::diskCapacity() const {
  MutexLock lock(mutex_);
  return diskCapacity_;
}

// Lowering the capacity evicts at once. Zero empties the store, since an entry costs at least
// kEntryOverhead.
void URLCache::setMemoryCapacity(std::size_t capacity) {
  MutexLock lock(mutex_);
  memoryCapacity_ = capacity;
  trimMemoryLocked();
}

// Lowering the capacity deletes the least recently used files before this returns.
void URLCache::setDiskCapacity(std::size_t capacity) {
  MutexLock lock(mutex_);
  diskCapacity_ = capacity;
  trimDiskLocked();
}

// The sum of the memoryCost estimates, so it exceeds the size of the bodies alone.
std::size_t URLCache::currentMemoryUsage() const {
  MutexLock lock(mutex_);
  return memoryUsage_;
}

// Counts whole entry files, including header, key and checksum.
std::size_t URLCache::currentDiskUsage() const {
  MutexLock lock(mutex_);
  return diskUsage_;
}

}  // namespace platform
