// HTTP cookies (RFC 6265 parsing, matching and property dictionaries) and the shared cookie store.
#include "platform/HTTPCookie.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "platform/Clock.h"
#include "platform/NoDestructor.h"

namespace platform {
namespace {

constexpr std::string_view kWhitespace = " \t";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

// ASCII only and independent of the locale, so bytes of UTF-8 text pass through unchanged.
char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerChar(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A tab is let through. CR and LF are among those caught; they would otherwise end the header line
// the text is written into.
bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // char may be signed; without the cast, UTF-8 bytes would be negative, compare below 0x20 and
    // count as control characters.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A cookie name or value that would break the "Cookie" header it is sent in. Blanks inside a name
// belong to it ("foo bar=baz" names "foo bar"); around it they are trimmed, so a name never starts or
// ends with one.
bool isUsableName(std::string_view name) {
  // The empty test comes first because front() and back() need a character. ';' would end the
  // pair, '=' would move the split between name and value, and ',' is where splitJoinedSetCookie()
  // separates cookies.
  return !name.empty() && !isBlank(name.front()) && !isBlank(name.back()) && !hasControlCharacter(name) &&
         name.find_first_of(";,=") == std::string_view::npos;
}
// Unlike a name, a value may hold '=' and ',': "a=b=c" has the value "b=c".
bool isUsableValue(std::string_view value) {
  return !hasControlCharacter(value) && value.find(';') == std::string_view::npos;
}

// Judges the shape: four dot-separated groups of one to three digits, whatever their value.
// "1.2.3" fails on the count and "1..2.3" on the empty group.
bool isIPAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6 literal
  if (host.empty()) return false;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    const auto part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// RFC 6265 §5.1.3; both sides lower-cased, `domain` without a leading ".".
bool domainMatches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (domain.empty() || host.size() <= domain.size() || isIPAddress(host)) return false;
  // The dot check keeps "badexample.com" from matching "example.com": the character before the
  // suffix is 'd' and not '.'.
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string requestPath(const URL& url) { return url.path().empty() ? std::string("/") : url.path(); }

// RFC 6265 §5.1.4.
std::string defaultPath(const URL& url) {
  const std::string& path = url.path();
  if (path.empty() || path.front() != '/') return "/";
  // "/docs/a.html" and "/docs/" both give "/docs"; "/a" gives "/", since its last slash is also
  // its first character.
  const auto slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool pathMatches(std::string_view requested, std::string_view cookiePath) {
  if (requested == cookiePath) return true;
  if (!requested.starts_with(cookiePath)) return false;
  // `requested` is longer than `cookiePath` here, so the index is in range. "/docs" covers
  // "/docs/a" but not "/docsold"; "/docs/" needs no further check, as its own slash marks the
  // boundary.
  return cookiePath.ends_with('/') || requested[cookiePath.size()] == '/';
}

// Reads a decimal integer with blanks allowed around it. Trailing characters make it fail, while a
// number too large for long long saturates, so a Max-Age of 99999999999999999999 still means the
// far future.
std::optional<long long> parseInteger(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  long long out = 0;
  const char* begin = text.data();
  // from_chars takes a leading '-' but not a '+', so that is skipped by hand.
  if (*begin == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range)
    return (text.front() == '-') ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Max-Age seconds from `now`; a value of 0 or less gives the earliest time there is.
double expiryForMaxAge(long long seconds, double now) {
  if (seconds <= 0) return 0;
  // Added as doubles: a count that parseInteger() saturated at 2^63 - 1 would overflow an integer
  // sum.
  return now + static_cast<double>(seconds);
}

// Takes "80,443" with or without double quotes. Pieces that are not a port from 1 to 65535 are
// dropped one by one, so "80,x,443" gives 80 and 443. With nothing usable the list is empty, which
// matchesURL() treats as no port limit.
std::vector<int> parsePortList(std::string_view text) {
  std::vector<int> ports;
  std::size_t start = 0;
  text = trim(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto port = parseInteger(piece); port && *port > 0 && *port < 65536) ports.push_back(static_cast<int>(*port));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ports;
}

std::string formatPortList(const std::vector<int>& ports) {
  std::string out;
  for (int port : ports) {
    if (!out.empty()) out += ',';
    out += std::to_string(port);
  }
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long year, unsigned month, unsigned day) {
  // Counts years from 1 March, so the leap day falls at the end of a year and January and February
  // belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days. The adjustment for negative years makes the division
  // round down, which keeps yoe within 0 to 399.
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  // Day of the March-based year: (153 * m + 2) / 5 gives the days before month m, with March as 0.
  // April has m = 1, and 155 / 5 = 31 is the length of March.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself the year
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool isDateDelimiter(char c) {
  // Digits, letters and ':' are the printable characters left out, so "07:28:00" stays one token
  // while "21-Oct-2015" splits into three.
  const auto u = static_cast<unsigned char>(c);
  return u == 0x09 || (u >= 0x20 && u <= 0x2f) || (u >= 0x3b && u <= 0x40) || (u >= 0x5b && u <= 0x60) ||
         (u >= 0x7b && u <= 0x7e);
}

// Leading digits of `token` (at most `maxDigits`, at least `minDigits`); the rest must not be a digit.
std::optional<int> leadingNumber(std::string_view token, std::size_t minDigits, std::size_t maxDigits,
                                 std::size_t* consumed = nullptr) {
  // Counts the whole run of digits before judging it, so "2015" fails with a maximum of 2 instead
  // of yielding 20. Text after the digits is allowed: "21st" gives 21.
  std::size_t n = 0;
  while (n < token.size() && isDigit(token[n])) ++n;
  if (n < minDigits || n > maxDigits) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
  if (consumed) *consumed = n;
  return value;
}

// hms-time = 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT ( non-digit *OCTET )
bool parseTime(std::string_view token, int& h, int& m, int& s) {
  std::array<int, 3> parts{};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t used = 0;
    auto number = leadingNumber(token.substr(pos), 1, 2, &used);
    if (!number) return false;
    parts[static_cast<std::size_t>(i)] = *number;
    pos += used;
    if (i < 2) {
      if (pos >= token.size() || token[pos] != ':') return false;
      ++pos;
    }
  }
  h = parts[0];
  m = parts[1];
  s = parts[2];
  return true;
}

}  // namespace

// RFC 6265 §5.1.1.
std::optional<double> parseCookieDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // A token goes to the first field still open that accepts it, so the parts may come in many
  // orders, but of two short numbers the first is the day and the second the year. "Wed, 21 Oct
  // 2015 07:28:00 GMT" gives day 21, month 10, year 2015; "Wed" and "GMT" fit nothing and are
  // dropped.
  bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isDateDelimiter(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !isDateDelimiter(text[pos])) ++pos;
    const std::string_view token = text.substr(start, pos - start);
    if (token.empty()) continue;
    int h = 0, m = 0, s = 0;
    if (!foundTime && parseTime(token, h, m, s)) {
      foundTime = true;
      hour = h;
      minute = m;
      second = s;
      continue;
    }
    if (!foundDay) {
      if (auto number = leadingNumber(token, 1, 2)) {
        foundDay = true;
        day = *number;
        continue;
      }
    }
    if (!foundMonth && token.size() >= 3) {
      const std::string prefix = lowercase(token.substr(0, 3));
      const auto it = std::find(kMonths.begin(), kMonths.end(), prefix);
      if (it != kMonths.end()) {
        foundMonth = true;
        month = static_cast<int>(it - kMonths.begin()) + 1;
        continue;
      }
    }
    if (!foundYear) {
      if (auto number = leadingNumber(token, 2, 4)) {
        foundYear = true;
        year = *number;
        continue;
      }
    }
  }
  // Two-digit years: 70 to 99 mean 1970 to 1999 and 0 to 69 mean 2000 to 2069. The second test
  // cannot catch a year the first one changed.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (!foundTime || !foundDay || !foundMonth || !foundYear) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // February has 29 days here; the leap test then rejects 29 February in other years, 1900 among
  // them but not 2000.
  static constexpr std::array<int, 12> kDaysInMonth = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDaysInMonth[static_cast<std::size_t>(month - 1)] || (month == 2 && day == 29 && !leap))
    return std::nullopt;
  const long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 21 Oct 2015 07:28:00 is day 16729, so the result is 16729 * 86400 + 26880 = 1445412480. The
  // fields are read as GMT whatever zone the text names.
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::string formatCookieDate(double secondsSince1970) {
  static constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down, so -0.5 gives the last second of 1969 and not the first of 1970.
  const auto seconds = static_cast<std::time_t>(std::floor(secondsSince1970));
  std::tm tm{};
  // Fails when the year does not fit tm_year, and the answer is then empty.
  if (!gmtime_r(&seconds, &tm)) return {};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kWeekdays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// ----------------------------------------------------------------------------------------------------
// Parsing "Set-Cookie" text

namespace {

// Splits the text of repeated "Set-Cookie" fields joined by ", ". A comma separates two cookies only
// when what follows it starts like a cookie ("name=", before any ";" or ","), and never right after the
// weekday of an Expires date ("Expires=Wed, 21 Oct 2015 07:28:00 GMT").
std::vector<std::string_view> splitJoinedSetCookie(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pieceStart = 0;
  std::size_t attributeStart = 0;  // start of the current ";"-separated part
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ';') {
      attributeStart = i + 1;
      continue;
    }
    if (c != ',') continue;

    // Inside "Expires=<weekday>": the comma belongs to the date.
    const std::string_view attribute = trim(text.substr(attributeStart, i - attributeStart));
    const auto eq = attribute.find('=');
    // The first part is the cookie's own pair, so a cookie named "expires" is not taken for the
    // attribute.
    if (eq != std::string_view::npos && attributeStart != pieceStart &&
        equalsIgnoringCase(trim(attribute.substr(0, eq)), "expires")) {
      const std::string_view sofar = attribute.substr(eq + 1);
      // No digit yet means the comma stands right after the weekday. In "a=1; Expires=Wed, 21 Oct
      // 2015 07:28:00 GMT, b=2" the second comma comes after digits, goes on to the test below and
      // starts cookie b.
      if (std::none_of(sofar.begin(), sofar.end(), isDigit)) continue;
    }
    // What follows must look like "name=value".
    const std::string_view rest = text.substr(i + 1);
    const auto end = rest.find_first_of(";,");
    // Looks no further than the next ';' or ',', so an '=' in a later part does not count. In
    // "a=1,2; Path=/" the text after the comma is "2", and the comma stays in the value.
    const std::string_view next = trim(rest.substr(0, end));
    const auto nextEq = next.find('=');
    if (nextEq == std::string_view::npos || !isUsableName(trim(next.substr(0, nextEq)))) continue;

    pieces.push_back(text.substr(pieceStart, i - pieceStart));
    pieceStart = i + 1;
    attributeStart = i + 1;
  }
  pieces.push_back(text.substr(pieceStart));
  return pieces;
}

}  // namespace

std::optional<HTTPCookie> HTTPCookie::cookieWithSetCookieString(std::string_view text, const URL& url) {
  const std::string host = lowercase(url.host());
  if (host.empty()) return std::nullopt;

  // RFC 6265 §5.2: the name-value pair, then the attributes.
  const auto firstSemicolon = text.find(';');
  const std::string_view pair = text.substr(0, firstSemicolon);
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(pair.substr(0, eq));
  const std::string_view value = trim(pair.substr(eq + 1));
  if (!isUsableName(name) || !isUsableValue(value)) return std::nullopt;

  // One reading of the clock serves both the creation time and Max-Age, so they agree.
  const double now = wallTime();
  HTTPCookie cookie;
  cookie.name_ = std::string(name);
  cookie.value_ = std::string(value);
  cookie.created_ = now;

  // Kept apart until the loop ends, because Max-Age beats Expires whichever comes first in the
  // text.
  std::optional<double> expires;
  std::optional<double> maxAgeExpiry;
  bool discard = false;
  std::string domainAttribute;
  std::optional<std::string> pathAttribute;

  std::size_t pos = firstSemicolon;
  while (pos != std::string_view::npos && pos < text.size()) {
    const auto next = text.find(';', pos + 1);
    const std::string_view part =
        text.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    const auto partEq = part.find('=');
    const std::string_view attrName = trim(part.substr(0, partEq));
    // A missing '=' leaves partEq at npos; adding 1 would wrap to 0 and make the name its own
    // value.
    const std::string_view attrValue =
        partEq == std::string_view::npos ? std::string_view() : trim(part.substr(partEq + 1));
    if (attrName.empty()) continue;

    if (equalsIgnoringCase(attrName, "expires")) {
      // A date that does not parse is ignored, and an earlier valid Expires stays.
      if (auto date = parseCookieDate(attrValue)) expires = *date;
    } else if (equalsIgnoringCase(attrName, "max-age")) {
      if (!attrValue.empty() && (isDigit(attrValue.front()) || attrValue.front() == '-')) {
        if (auto seconds = parseInteger(attrValue)) maxAgeExpiry = expiryForMaxAge(*seconds, now);
      }
    } else if (equalsIgnoringCase(attrName, "domain")) {
      std::string_view domain = attrValue;
      if (domain.starts_with('.')) domain.remove_prefix(1);
      if (!domain.empty()) domainAttribute = lowercase(domain);  // an empty Domain is ignored
    } else if (equalsIgnoringCase(attrName, "path")) {
      // The last Path wins; one that does not start with '/' takes back an earlier one, so the
      // default path applies.
      if (!attrValue.empty() && attrValue.front() == '/')
        pathAttribute = std::string(attrValue);
      else
        pathAttribute.reset();
    } else if (equalsIgnoringCase(attrName, "secure")) {
      cookie.secure_ = true;
    } else if (equalsIgnoringCase(attrName, "httponly")) {
      cookie.httpOnly_ = true;
    } else if (equalsIgnoringCase(attrName, "discard")) {
      discard = true;
    } else if (equalsIgnoringCase(attrName, "version")) {
      std::string_view v = attrValue;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (auto number = parseInteger(v); number && *number >= 0 && *number < 100)
        cookie.version_ = static_cast<int>(*number);
    } else if (equalsIgnoringCase(attrName, "comment")) {
      cookie.comment_ = std::string(attrValue);
    } else if (equalsIgnoringCase(attrName, "commenturl")) {
      cookie.commentURL_ = std::string(attrValue);
    } else if (equalsIgnoringCase(attrName, "port")) {
      cookie.portList_ = parsePortList(attrValue);
    } else if (equalsIgnoringCase(attrName, "samesite")) {
      cookie.other_.set(std::string(kHTTPCookieSameSite), std::string(attrValue));
    } else {
      // Unknown attributes are kept, with the name as written, so properties() can give them back.
      cookie.other_.set(std::string(attrName), std::string(attrValue));
    }
  }

  // RFC 6265 §5.3 steps 4 to 6. No public-suffix list: a single-label domain ("com") stands for one.
  // A single label naming the host itself ("localhost"), or an IP address naming itself, makes a
  // host-only cookie, as a public suffix equal to the host does.
  const bool singleLabel = domainAttribute.find('.') == std::string::npos;
  if (domainAttribute.empty()) {
    cookie.domain_ = host;
  } else if (singleLabel || isIPAddress(host)) {
    if (domainAttribute != host) return std::nullopt;
    cookie.domain_ = host;
  } else {
    if (!domainMatches(host, domainAttribute)) return std::nullopt;
    // The leading '.' sets this apart from the host-only domains above; matchesURL() strips it
    // again before comparing.
    cookie.domain_ = "." + domainAttribute;
  }
  cookie.path_ = pathAttribute ? *pathAttribute : defaultPath(url);
  if (maxAgeExpiry)
    cookie.expiresDate_ = maxAgeExpiry;
  else if (expires)
    cookie.expiresDate_ = expires;
  // Discard overrides both dates and leaves a cookie without an expiry.
  if (discard) cookie.expiresDate_.reset();
  return cookie;
}

std::vector<HTTPCookie> HTTPCookie::cookiesWithResponseHeaderFields(const HTTPHeaderFields& headerFields,
                                                                    const URL& url) {
  std::vector<HTTPCookie> cookies;
  const auto text = headerFields.get("Set-Cookie");
  if (!text || text->empty()) return cookies;
  // The field can carry several cookies, and one that is malformed or refused is skipped without
  // losing the others.
  for (std::string_view piece : splitJoinedSetCookie(*text)) {
    if (trim(piece).empty()) continue;
    if (auto cookie = cookieWithSetCookieString(piece, url)) cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

HTTPHeaderFields HTTPCookie::requestHeaderFieldsWithCookies(const std::vector<HTTPCookie>& cookies) {
  HTTPHeaderFields fields;
  // No cookies means no "Cookie" field at all, not an empty one.
  if (cookies.empty()) return fields;
  std::string text;
  for (const auto& cookie : cookies) {
    if (!text.empty()) text += "; ";
    text += cookie.requestHeaderField();
  }
  fields.set("Cookie", text);
  return fields;
}

// ----------------------------------------------------------------------------------------------------
// Property dictionaries

namespace {

// Numbers are accepted as text too, so a version may be given as 1 or "1". Other types read as
// absent.
std::optional<std::string> textProperty(const Dictionary& properties, std::string_view key) {
  const Value* value = properties.find(key);
  if (!value) return std::nullopt;
  if (const std::string* text = value->asString()) return *text;
  if (value->isNumber()) return value->stringValue();
  return std::nullopt;
}

bool flagProperty(const Dictionary& properties, std::string_view key) {
  const Value* value = properties.find(key);
  return value && value->boolValue();
}

// Keys that cookieWithProperties() deals with itself; string entries under other keys go to
// other_. A key newly handled there belongs here too, or it would also land in other_.
constexpr std::array<std::string_view, 17> kKnownProperties = {
    kHTTPCookieName,       kHTTPCookieValue,   kHTTPCookieDomain,     kHTTPCookiePath, kHTTPCookieExpires,
    kHTTPCookieMaximumAge, kHTTPCookieSecure,  kHTTPCookieHTTPOnly,   "HTTPOnly",      kHTTPCookieDiscard,
    kHTTPCookieVersion,    kHTTPCookieComment, kHTTPCookieCommentURL, kHTTPCookiePort, kHTTPCookieOriginURL,
    kHTTPCookieCreated,    kHTTPCookieSameSite};

}  // namespace

// Builds a cookie from a dictionary such as properties() writes. A usable name is required, and so
// is a domain or an origin URL to take it from; the remaining entries are optional.
std::optional<HTTPCookie> HTTPCookie::cookieWithProperties(const Dictionary& properties) {
  const double now = wallTime();
  HTTPCookie cookie;
  const auto name = textProperty(properties, kHTTPCookieName);
  if (!name || !isUsableName(*name)) return std::nullopt;
  cookie.name_ = *name;
  cookie.value_ = textProperty(properties, kHTTPCookieValue).value_or("");
  if (!isUsableValue(cookie.value_)) return std::nullopt;

  const auto domain = textProperty(properties, kHTTPCookieDomain);
  // A given domain keeps its leading '.' if it has one, so the caller chooses between a host-only
  // cookie and one for subdomains. The fallback takes the origin's bare host.
  if (domain && !domain->empty() && *domain != ".") {
    cookie.domain_ = lowercase(*domain);
  } else {
    const auto origin = textProperty(properties, kHTTPCookieOriginURL);
    const auto url = origin ? URL::parse(*origin) : std::nullopt;
    if (!url || url->host().empty()) return std::nullopt;
    cookie.domain_ = lowercase(url->host());
  }
  const auto path = textProperty(properties, kHTTPCookiePath);
  cookie.path_ = (path && !path->empty()) ? *path : "/";

  // Max-Age is looked at first and, when usable, keeps Expires from being read.
  if (const Value* maxAge = properties.find(kHTTPCookieMaximumAge)) {
    std::optional<long long> seconds;
    if (maxAge->isInteger() || maxAge->isDouble())
      seconds = maxAge->integerValue();
    else if (const std::string* text = maxAge->asString())
      seconds = parseInteger(*text);
    if (seconds) cookie.expiresDate_ = expiryForMaxAge(*seconds, now);
  }
  if (!cookie.expiresDate_) {
    if (const Value* expires = properties.find(kHTTPCookieExpires)) {
      // A plain number is taken as seconds since 1970, the same unit parseCookieDate() returns.
      if (auto date = expires->asDate())
        cookie.expiresDate_ = *date;
      else if (expires->isInteger() || expires->isDouble())
        cookie.expiresDate_ = expires->doubleValue();
      else if (const std::string* text = expires->asString())
        cookie.expiresDate_ = parseCookieDate(*text);
    }
  }
  if (flagProperty(properties, kHTTPCookieDiscard)) cookie.expiresDate_.reset();
  // Checked after Discard, which may have cleared the date. A past expiry gives no cookie here,
  // whereas cookieWithSetCookieString() does return such a cookie, which lets the store delete the
  // one it holds.
  if (cookie.isExpired(now)) return std::nullopt;

  cookie.secure_ = flagProperty(properties, kHTTPCookieSecure);
  cookie.httpOnly_ = flagProperty(properties, kHTTPCookieHTTPOnly) || flagProperty(properties, "HTTPOnly");
  if (auto version = textProperty(properties, kHTTPCookieVersion)) {
    if (auto number = parseInteger(*version); number && *number >= 0 && *number < 100)
      cookie.version_ = static_cast<int>(*number);
  }
  cookie.comment_ = textProperty(properties, kHTTPCookieComment);
  cookie.commentURL_ = textProperty(properties, kHTTPCookieCommentURL);
  if (auto ports = textProperty(properties, kHTTPCookiePort)) cookie.portList_ = parsePortList(*ports);
  const Value* created = properties.find(kHTTPCookieCreated);
  // Lets a cookie read back from properties() keep its creation time, which orders cookies in
  // cookiesForURL() and is what removeCookiesSinceDate() compares.
  cookie.created_ = (created && (created->isInteger() || created->isDouble())) ? created->doubleValue()
                    : (created && created->isDate())                           ? *created->asDate()
                                                                               : now;
  if (auto sameSite = textProperty(properties, kHTTPCookieSameSite))
    cookie.other_.set(std::string(kHTTPCookieSameSite), *sameSite);
  for (const auto& [key, value] : properties) {
    if (std::find(kKnownProperties.begin(), kKnownProperties.end(), key) != kKnownProperties.end()) continue;
    if (const std::string* text = value.asString()) cookie.other_.set(key, *text);
  }
  return cookie;
}

Dictionary HTTPCookie::properties() const {
  Dictionary out;
  out.set(std::string(kHTTPCookieName), name_);
  out.set(std::string(kHTTPCookieValue), value_);
  out.set(std::string(kHTTPCookieDomain), domain_);
  out.set(std::string(kHTTPCookiePath), path_);
  // One of the two is written, and cookieWithProperties() turns Discard back into a cookie without
  // an expiry.
  if (expiresDate_)
    out.set(std::string(kHTTPCookieExpires), Value::date(*expiresDate_));
  else
    out.set(std::string(kHTTPCookieDiscard), true);
  if (secure_) out.set(std::string(kHTTPCookieSecure), true);
  if (httpOnly_) out.set(std::string(kHTTPCookieHTTPOnly), true);
  out.set(std::string(kHTTPCookieVersion), std::to_string(version_));
  if (comment_) out.set(std::string(kHTTPCookieComment), *comment_);
  if (commentURL_) out.set(std::string(kHTTPCookieCommentURL), *commentURL_);
  if (!portList_.empty()) out.set(std::string(kHTTPCookiePort), formatPortList(portList_));
  out.set(std::string(kHTTPCookieCreated), created_);
  for (const auto& [key, value] : other_) out.set(key, value);
  return out;
}

bool HTTPCookie::matchesURL(const URL& url) const {
  const std::string host = lowercase(url.host());
  if (host.empty()) return false;
  if (isHostOnly()) {
    if (host != domain_) return false;
  } else if (!domainMatches(host, std::string_view(domain_).substr(1))) {
    return false;
  }
  if (!pathMatches(requestPath(url), path_)) return false;
  if (secure_ && url.scheme() != "https") return false;
  // An empty list means no limit. With one, a URL whose port is unknown does not match.
  if (!portList_.empty()) {
    const auto port = url.effectivePort();
    if (!port || std::find(portList_.begin(), portList_.end(), *port) == portList_.end()) return false;
  }
  return true;
}

std::string HTTPCookie::description() const {
  // Gives the value's size and not the value, so logging a cookie does not expose its content.
  std::string out =
      "<HTTPCookie " + name_ + "=<" + std::to_string(value_.size()) + " bytes>; domain=" + domain_ + "; path=" + path_;
  if (expiresDate_) out += "; expires=" + formatCookieDate(*expiresDate_);
  if (secure_) out += "; secure";
  if (httpOnly_) out += "; httponly";
  return out + ">";
}

// Compares the contents, creation time included, so the same cookie parsed at two moments is
// unequal; the store replaces and deletes by hasSameIdentity() instead.
bool operator==(const HTTPCookie& a, const HTTPCookie& b) {
  return a.name_ == b.name_ && a.value_ == b.value_ && a.domain_ == b.domain_ && a.path_ == b.path_ &&
         a.expiresDate_ == b.expiresDate_ && a.secure_ == b.secure_ && a.httpOnly_ == b.httpOnly_ &&
         a.version_ == b.version_ && a.comment_ == b.comment_ && a.commentURL_ == b.commentURL_ &&
         a.portList_ == b.portList_ && a.created_ == b.created_ && a.other_ == b.other_;
}

// ----------------------------------------------------------------------------------------------------
// The shared store

HTTPCookieStorage& HTTPCookieStorage::shared() {
  // Lives for the process; never destroyed, so callers at exit still find it.
  static NoDestructor<HTTPCookieStorage> storage;
  return *storage;
}

// The caller holds mutex_. Storing an expired cookie is how a server deletes one: Max-Age=0 gives
// expiry 0, and the stored match is erased.
void HTTPCookieStorage::setCookieLocked(const HTTPCookie& cookie, double now) {
  const auto it = std::find_if(cookies_.begin(), cookies_.end(),
                               [&](const Stored& stored) { return stored.cookie.hasSameIdentity(cookie); });
  if (cookie.isExpired(now)) {
    if (it != cookies_.end()) cookies_.erase(it);
    return;
  }
  if (it != cookies_.end()) {
    // Read before the assignment overwrites it. The sequence number stays as well, so a
    // replacement keeps its place in the order.
    const double created = it->cookie.created_;
    it->cookie = cookie;
    it->cookie.created_ = created;  // RFC 6265 §5.3 step 11.3: a replacement keeps the old creation time
    return;
  }
  // The sequence breaks ties between cookies created at the same moment.
  cookies_.push_back(Stored{cookie, nextSequence_++});
}

// Const because the reading methods call it; mutex_ must be held. Expired cookies thus leave the
// store when it is read, not by a timer.
void HTTPCookieStorage::dropExpiredLocked(double now) const {
  std::erase_if(cookies_, [now](const Stored& stored) { return stored.cookie.isExpired(now); });
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
  const double now = wallTime();
  MutexLock lock(mutex_);
  // The Never policy refuses new cookies here; those already stored stay and are still returned.
  if (policy_ == HTTPCookieAcceptPolicy::Never) return;
  setCookieLocked(cookie, now);
}

void HTTPCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies, const std::optional<URL>& url,
                                   const std::optional<URL>& mainDocumentURL) {
  const double now = wallTime();
  MutexLock lock(mutex_);
  if (policy_ == HTTPCookieAcceptPolicy::Never) return;
  // Empty when there is no main document, and then the domain policy lets the cookies through.
  const std::string mainHost = mainDocumentURL ? lowercase(mainDocumentURL->host()) : std::string();
  for (const auto& cookie : cookies) {
    if (policy_ == HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain && !mainHost.empty()) {
      const std::string_view domain = cookie.domain_;
      const bool fromMainDomain = cookie.isHostOnly() ? domain == mainHost : domainMatches(mainHost, domain.substr(1));
      if (!fromMainDomain) continue;
    }
    setCookieLocked(cookie, now);
  }
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  MutexLock lock(mutex_);
  std::erase_if(cookies_, [&](const Stored& stored) { return stored.cookie.hasSameIdentity(cookie); });
}

void HTTPCookieStorage::deleteAllCookies() {
  MutexLock lock(mutex_);
  cookies_.clear();
}

void HTTPCookieStorage::removeCookiesSinceDate(double date) {
  MutexLock lock(mutex_);
  // A cookie created exactly at `date` goes too.
  std::erase_if(cookies_, [date](const Stored& stored) { return stored.cookie.created_ >= date; });
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
  const double now = wallTime();
  MutexLock lock(mutex_);
  dropExpiredLocked(now);
  std::vector<HTTPCookie> out;
  out.reserve(cookies_.size());
  for (const auto& stored : cookies_) out.push_back(stored.cookie);
  return out;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(const URL& url) const {
  const double now = wallTime();
  std::vector<Stored> matching;
  {
    // The lock covers picking and copying; the sort works on the copies outside it.
    MutexLock lock(mutex_);
    dropExpiredLocked(now);
    for (const auto& stored : cookies_) {
      if (stored.cookie.matchesURL(url)) matching.push_back(stored);
    }
  }
  // Longer paths come first, then older cookies, then the order they were stored in. A cookie for
  // /docs thus precedes one for / in the request.
  std::stable_sort(matching.begin(), matching.end(), [](const Stored& a, const Stored& b) {
    if (a.cookie.path_.size() != b.cookie.path_.size()) return a.cookie.path_.size() > b.cookie.path_.size();
    if (a.cookie.created_ != b.cookie.created_) return a.cookie.created_ < b.cookie.created_;
    return a.sequence < b.sequence;
  });
  std::vector<HTTPCookie> out;
  out.reserve(matching.size());
  for (auto& stored : matching) out.push_back(std::move(stored.cookie));
  return out;
}

HTTPCookieAcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() const {
  MutexLock lock(mutex_);
  return policy_;
}

void HTTPCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
  MutexLock lock(mutex_);
  policy_ = policy;
}

}  // namespace platform
