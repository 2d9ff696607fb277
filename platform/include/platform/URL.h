#pragma once
// URLs: parsing and printing of absolute URLs, percent-escaping and decoding.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class URL {
 public:
  /// Parses an absolute URL ("scheme://[user[:password]@]host[:port][/path][?query][#fragment]", also
  /// "scheme:opaque" forms). Nothing for text that is not a URL (no scheme, bad port, spaces or
  /// control characters, an empty host for http/https).
  static std::optional<URL> parse(std::string_view text);

  /// The text the URL was made from, as given.
  const std::string& absoluteString() const { return absolute_; }
  /// Lower-cased scheme ("http").
  const std::string& scheme() const { return scheme_; }
  /// The host as written, without brackets for IPv6 literals ("127.0.0.1", "Example.COM").
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  /// The port, or the scheme's default (80 for http, 443 for https; nothing otherwise).
  std::optional<int> effectivePort() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  /// The path as written (percent-escapes kept); "" when absent.
  const std::string& path() const { return path_; }
  /// The path with percent-escapes decoded.
  std::string decodedPath() const;
  /// The query without "?", when present (possibly empty).
  const std::optional<std::string>& query() const { return query_; }
  /// The fragment without "#", when present.
  const std::optional<std::string>& fragment() const { return fragment_; }

  /// A new URL whose path has `component` appended with a "/" between.
  std::optional<URL> appendingPathComponent(std::string_view component) const;

  friend bool operator==(const URL& a, const URL& b) { return a.absolute_ == b.absolute_; }

 private:
  std::string absolute_;
  std::string scheme_;
  std::string user_;
  std::string password_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

/// Percent-escapes `text` (UTF-8 bytes): escaped are every byte that is never legal in a URL
/// (controls, space, non-ASCII, and `"<>\^`{|}`) and every character of `extraToEscape`.
/// The design escapes "!*'();:@&=+$,/?%#[]" besides those for form values.
std::string percentEscape(std::string_view text, std::string_view extraToEscape);

/// Decodes "%XX" escapes; nothing when an escape is malformed or the result is not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace platform
