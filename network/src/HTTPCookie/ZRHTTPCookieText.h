/*
 * Blank trimming, ASCII case folding and address detection for cookie text. The case helpers go
 * through asciiLower, which changes only A to Z, so results do not depend on the locale and other
 * bytes pass unchanged.
 */
#pragma once
// Small text helpers shared by the cookie units.

#include <algorithm>
#include <string>
#include <string_view>

namespace nembril::internal {

inline bool isCookieBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text and must not outlive it.
inline std::string_view trimCookieBlanks(std::string_view text) {
  while (!text.empty() && isCookieBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isCookieBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Inner blanks go too: "a b" becomes "ab".
inline std::string removeCookieBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!isCookieBlank(c)) out.push_back(c);
  }
  return out;
}

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), asciiLower);
  return out;
}

inline bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The size test must come first, as std::equal takes its length from a alone.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

/// A literal address ("127.0.0.1", "::1"), which takes no cookie domain but itself.
inline bool isAddressHost(std::string_view host) {
  // A colon is enough for an IPv6 address, so the host must come without a port.
  if (host.find(':') != std::string_view::npos) return true;
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace nembril::internal
