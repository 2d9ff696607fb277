/*
 * Splits the text of an absolute URL into scheme, user info, host, port, path, query and fragment,
 * and converts text to and from percent escapes. Parsing refuses bad input instead of repairing
 * it, and keeps the original text next to the parts, which stay escaped. Decoding happens on
 * request. A URL with an added path component is rebuilt as text and parsed again, so it passes
 * the same checks as one from outside.
 */
#include "platform/URL.h"

#include <cctype>
#include <cstdint>

namespace platform {

namespace {

// The percent sign is not in this set: parse accepts existing escapes, and percentEscape lets it
// through unless extraToEscape names it.
constexpr std::string_view kNeverLegal = "\"<>\\^`{|}";

// Also covers controls, space, DEL and bytes from 0x80 up, so non-ASCII text must arrive escaped.
bool isNeverLegal(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || kNeverLegal.find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns -1 for a character that is not a hex digit, which percentDecode takes as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte gives the count of continuation bytes and the top bits; each continuation adds six
// bits. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text is refused.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
      return false;
    i += extra + 1;
  }
  return true;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative values other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (isNeverLegal(static_cast<unsigned char>(c))) return std::nullopt;

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }

  URL url;
  url.absolute_ = std::string(text);
  url.scheme_ = toLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // Fragment and query come off the end first.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query_ = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    // Without a slash the position is npos, and the authority is all that remains.
    std::string_view authority = rest.substr(0, slash);
    url.path_ = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));

    // The last '@' ends the user info, while the first ':' inside it ends the user name, so a
    // password may contain colons.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userInfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      const auto userColon = userInfo.find(':');
      url.user_ = std::string(userInfo.substr(0, userColon));
      if (userColon != std::string_view::npos) url.password_ = std::string(userInfo.substr(userColon + 1));
    }

    std::string_view portText;
    bool hasPort = false;
    // A bracketed host has colons of its own: "[::1]:8080" gives host "::1" and port 8080, with
    // the brackets dropped.
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      url.host_ = std::string(authority.substr(1, close - 1));
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        portText = after.substr(1);
        hasPort = true;
      }
    } else {
      const auto portColon = authority.rfind(':');
      url.host_ = std::string(authority.substr(0, portColon));
      if (portColon != std::string_view::npos) {
        portText = authority.substr(portColon + 1);
        hasPort = true;
      }
      if (url.host_.find_first_of("[]") != std::string::npos) return std::nullopt;
    }
    // A colon with nothing after it is accepted and leaves the port unset.
    if (hasPort && !portText.empty()) {
      // Five digits reach at most 99999, so the sum cannot overflow before the range check.
      if (portText.size() > 5) return std::nullopt;
      int port = 0;
      for (char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
      }
      if (port > 65535) return std::nullopt;
      url.port_ = port;
    }
    if ((url.scheme_ == "http" || url.scheme_ == "https") && url.host_.empty()) return std::nullopt;
  } else {
    // Other schemes may go without an authority; the remainder is then the path, as in "mailto:a".
    if (url.scheme_ == "http" || url.scheme_ == "https") return std::nullopt;
    url.path_ = std::string(rest);
  }
  return url;
}

std::optional<int> URL::effectivePort() const {
  if (port_) return port_;
  if (scheme_ == "http") return 80;
  if (scheme_ == "https") return 443;
  return std::nullopt;
}

// Falls back to the escaped path when it has a malformed escape or does not decode to UTF-8.
std::string URL::decodedPath() const {
  auto decoded = percentDecode(path_);
  return decoded ? *decoded : path_;
}

std::optional<URL> URL::appendingPathComponent(std::string_view component) const {
  // The absolute string is everything before the path, the path, "?query" and "#fragment".
  std::size_t suffix = path_.size();
  if (query_) suffix += 1 + query_->size();
  if (fragment_) suffix += 1 + fragment_->size();
  std::string text = absolute_.substr(0, absolute_.size() - suffix);
  text += path_;
  if (!text.ends_with('/')) text += '/';
  text += percentEscape(component, "?#");
  if (query_) text += "?" + *query_;
  if (fragment_) text += "#" + *fragment_;
  return parse(text);
}

std::string percentEscape(std::string_view text, std::string_view extraToEscape) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isNeverLegal(c) || extraToEscape.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text, so a trailing "%4" fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked after decoding, since escapes that are well formed one by one can still yield invalid
  // UTF-8.
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace platform
