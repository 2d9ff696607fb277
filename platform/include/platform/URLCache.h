#pragma once
// The platform URL cache: cached responses to URL requests, in memory and on disk.
//
//   platform::URLCache cache(5 * 1024 * 1024, 50 * 1024 * 1024, "RPC.db");   // <caches>/RPC.db/
//   cache.storeCachedResponse(cached, request);
//   if (auto hit = cache.cachedResponseForRequest(request)) use(hit->response, hit->data);
//
// Keys. An entry is keyed by the request URL's absolute string, fragment included ("<url>#<digest>" and
// "<url>#<other digest>" are two entries). A request without a URL is neither stored nor answered.
//
// Where it lives. A relative disk path is a directory under platform::cachesDirectory() (Sandbox.h); an
// absolute one is used as it stands; an empty one keeps the cache in memory only. Each entry is one
// file "<16 hex digits>.entry" named after a 64-bit FNV-1a hash of the key; the key is stored inside the
// file and compared on reading, so two keys with one hash never answer each other (the later store
// replaces the earlier). An entry file holds the response (URL, HTTP flag, status, header fields in
// order, MIME type, text encoding, expected length), the body, the user information and the storage
// policy, and ends in a checksum. A file that is truncated, fails its checksum or cannot be decoded is
// removed with one line to the diagnostic hook (tag "URLCache") and answers nothing. Every write goes to
// a temporary file in the same directory that is then renamed over the entry; temporary files left
// behind are removed when a cache opens its directory. A new URLCache on the same path (as after a
// restart) answers what an earlier one stored. Two instances on one path in one process each keep
// their own index; they do not see each other's later changes.
//
// Storage policy. Allowed: memory and disk. AllowedInMemoryOnly: memory only (an older disk entry for
// the key is removed). NotAllowed: nothing is stored.
//
// Capacities and eviction. Memory and disk are each kept within their capacity by evicting the least
// recently used entries (a read or a store is a use). An entry larger than a capacity is not kept in
// that store. Recency survives a restart: each use stamps the entry file's modification time with a
// value that only grows (the wall clock, or one nanosecond past the last stamp).
//
// User information. Dates, data, strings, numbers, booleans, the null object, arrays and dictionaries
// are kept on disk; platform objects become the null object there (the memory copy keeps them).
//
// Threads. Every member may be called from any thread; calls are serialised by one lock per cache.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/Locks.h"
#include "platform/URLRequest.h"

namespace platform {

class URLCache {
 public:
  static constexpr std::size_t kDefaultMemoryCapacity = 4 * 1024 * 1024;
  static constexpr std::size_t kDefaultDiskCapacity = 20 * 1024 * 1024;
  static constexpr std::string_view kDefaultDiskPath = "URLCache";

  /// The process-wide cache (default capacities, disk path "URLCache"), created on first use.
  static URLCache& shared();

  URLCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::string diskPath);
  virtual ~URLCache();
  URLCache(const URLCache&) = delete;
  URLCache& operator=(const URLCache&) = delete;

  /// The stored response for the request's URL, or nothing.
  virtual std::optional<CachedURLResponse> cachedResponseForRequest(const URLRequest& request);
  /// Stores the response under the request's URL, replacing an earlier one (see "Storage policy").
  virtual void storeCachedResponse(const CachedURLResponse& cachedResponse, const URLRequest& request);
  virtual void removeCachedResponseForRequest(const URLRequest& request);
  /// Empties memory and disk.
  virtual void removeAllCachedResponses();

  std::size_t memoryCapacity() const;
  std::size_t diskCapacity() const;
  /// Changing a capacity evicts at once down to the new one.
  void setMemoryCapacity(std::size_t capacity);
  void setDiskCapacity(std::size_t capacity);
  /// Bytes held in memory (bodies, header fields and a fixed amount per entry).
  std::size_t currentMemoryUsage() const;
  /// Bytes of the entry files on disk.
  std::size_t currentDiskUsage() const;
  /// The directory of the entry files; empty for a memory-only cache.
  const std::string& diskPath() const { return directory_; }

 private:
  struct MemoryEntry {
    CachedURLResponse response;
    std::size_t cost = 0;
    std::list<std::string>::iterator recency;
  };
  struct DiskEntry {
    std::string key;
    std::size_t size = 0;
    std::list<std::uint64_t>::iterator recency;
  };

  void openDirectoryLocked() REQUIRES(mutex_);
  void putInMemoryLocked(const std::string& key, const CachedURLResponse& response) REQUIRES(mutex_);
  void removeFromMemoryLocked(const std::string& key) REQUIRES(mutex_);
  void trimMemoryLocked() REQUIRES(mutex_);
  bool writeToDiskLocked(const std::string& key, const CachedURLResponse& response) REQUIRES(mutex_);
  std::optional<CachedURLResponse> readFromDiskLocked(const std::string& key) REQUIRES(mutex_);
  void removeFromDiskLocked(std::uint64_t hash) REQUIRES(mutex_);
  void trimDiskLocked() REQUIRES(mutex_);
  std::string entryPath(std::uint64_t hash) const;
  void discardCorruptLocked(std::uint64_t hash, const std::string& path, std::string_view reason) REQUIRES(mutex_);
  void markUsedOnDiskLocked(const std::string& path) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::size_t memoryCapacity_ GUARDED_BY(mutex_);
  std::size_t diskCapacity_ GUARDED_BY(mutex_);
  std::string directory_;

  std::unordered_map<std::string, MemoryEntry> memory_ GUARDED_BY(mutex_);
  std::list<std::string> memoryRecency_ GUARDED_BY(mutex_);  // most recent first
  std::size_t memoryUsage_ GUARDED_BY(mutex_) = 0;

  std::unordered_map<std::uint64_t, DiskEntry> disk_ GUARDED_BY(mutex_);
  std::list<std::uint64_t> diskRecency_ GUARDED_BY(mutex_);  // most recent first
  std::size_t diskUsage_ GUARDED_BY(mutex_) = 0;
  std::uint64_t tempCounter_ GUARDED_BY(mutex_) = 0;
  // The last use stamp written as a file modification time (nanoseconds); stamps only grow.
  std::int64_t lastUseStamp_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
