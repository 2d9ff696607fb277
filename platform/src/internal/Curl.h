#pragma once
// Internal: owners for libcurl's easy handle and header list. Every option set
// through CurlEasy is checked; the first one libcurl refuses is kept, so the
// load it belongs to fails with that reason instead of going out without it.

#include <curl/curl.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace platform::internal {

/// An option libcurl refused, and why.
struct CurlOptionFailure {
  CURLoption option;
  CURLcode code;
  /// "curl_easy_setopt(CURLOPT_URL) failed: A libcurl function was given a bad argument"
  std::string describe() const;
};

class CurlEasy {
 public:
  CurlEasy() noexcept = default;
  explicit CurlEasy(CURL* handle) noexcept : handle_(handle) {}
  ~CurlEasy() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  CurlEasy(CurlEasy&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), failure_(std::exchange(other.failure_, std::nullopt)) {}
  CurlEasy& operator=(CurlEasy&& other) noexcept {
    if (this != &other) {
      if (handle_) curl_easy_cleanup(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
      failure_ = std::exchange(other.failure_, std::nullopt);
    }
    return *this;
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  /// A new handle; invalid when libcurl cannot make one.
  static CurlEasy create() noexcept { return CurlEasy(curl_easy_init()); }

  CURL* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  /// Sets one option. The value must have the type libcurl reads for it: a
  /// long, a curl_off_t, or a pointer (a plain int would be read as a long).
  template <typename T>
  CURLcode set(CURLoption option, T value) noexcept {
    static_assert(
        std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T> || std::is_null_pointer_v<T>,
        "libcurl options take a long, a curl_off_t or a pointer");
    const CURLcode code = handle_ ? curl_easy_setopt(handle_, option, value) : CURLE_FAILED_INIT;
    if (code != CURLE_OK && !failure_) failure_ = CurlOptionFailure{option, code};
    return code;
  }

  /// The first option refused since the handle was made or last reset.
  const std::optional<CurlOptionFailure>& failure() const noexcept { return failure_; }

  /// Back to the options of a new handle; connections and caches stay.
  void reset() noexcept {
    if (handle_) curl_easy_reset(handle_);
    failure_.reset();
  }

 private:
  CURL* handle_ = nullptr;
  std::optional<CurlOptionFailure> failure_;
};

class CurlHeaderList {
 public:
  CurlHeaderList() noexcept = default;
  ~CurlHeaderList() { curl_slist_free_all(list_); }
  CurlHeaderList(CurlHeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  CurlHeaderList& operator=(CurlHeaderList&& other) noexcept {
    if (this != &other) {
      curl_slist_free_all(list_);
      list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
  }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  /// Adds one line; false when libcurl cannot copy it (the list is kept as it was).
  bool append(const std::string& line) noexcept {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (!grown) return false;
    list_ = grown;
    return true;
  }

  curl_slist* get() const noexcept { return list_; }
  void clear() noexcept {
    curl_slist_free_all(list_);
    list_ = nullptr;
  }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace platform::internal
