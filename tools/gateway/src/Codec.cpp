/*
 * Turns untrusted request bytes and header text into checked values, and formats a few values for
 * output. Gunzip runs zlib through an owning wrapper and splits nothing itself; its text can then
 * be cut into records. Query parsing relies on the percent decoder, while header parsing, header
 * lookup and range decisions build on the same blank-trimming and ASCII case helpers. UTF-8
 * validation and repair share one sequence decoder, so they agree on what is valid. There is no
 * shared mutable state, so the functions can be called in any order and from several threads.
 */
#include "gateway/Codec.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace gateway {

namespace {

constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // gzip wrapper only

// Looks only at the two ID bytes; the rest of the header is left to zlib. It decides both whether
// a body is gzip at all and whether another member follows a finished one.
bool hasGzipMagic(const unsigned char* data, std::size_t size) {
  return size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
}

// Owns the zlib state so that each early return in gunzip releases it. Copying is disabled because
// two copies would end the same internal state.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK; }
  ~Inflater() {
    // Only a stream whose initialisation succeeded may be ended.
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// ASCII only and independent of the locale; other bytes pass through unchanged.
char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts digits only, without sign or blanks. At most 19 digits are allowed because
// 9999999999999999999 still fits in 64 bits while some 20-digit numbers do not, so the loop needs
// no overflow check. Leading zeros count towards the 19.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not valid.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  // Lead bytes 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2, min = 0x80, code = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3, min = 0x800, code = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  // Structure alone is not enough. E0 80 80 decodes to 0, below the three-byte minimum 0x800; ED
  // A0 80 is the surrogate 0xD800; F4 90 80 80 is 0x110000, past the last code point.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

platform::Result<std::string> gunzip(std::string_view input, std::size_t maxOutput) {
  using R = platform::Result<std::string>;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (input.empty()) return R::failure("empty body");
  if (!hasGzipMagic(data, input.size())) return R::failure("body is not gzip data");

  Inflater inflater;
  if (!inflater.ok()) return R::failure("cannot start gunzip");
  z_stream& zs = inflater.stream();

  std::string out;
  std::size_t offset = 0;
  unsigned char buffer[64 * 1024];
  bool inMember = true;
  while (true) {
    if (zs.avail_in == 0 && offset < input.size()) {
      // avail_in is narrower than size_t on 64-bit platforms, so input is handed over in pieces of
      // at most 1 GiB.
      const std::size_t chunk = std::min<std::size_t>(input.size() - offset, 1u << 30);
      zs.next_in = const_cast<Bytef*>(data + offset);
      zs.avail_in = static_cast<uInt>(chunk);
      offset += chunk;
    }
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    const int status = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - zs.avail_out;
    // Checked before appending, so `out` never grows past the limit. The inner min keeps the
    // unsigned subtraction from wrapping. With a limit of 100000 and 65536 bytes already held, a
    // round may add at most 34464.
    if (produced > maxOutput - std::min(maxOutput, out.size())) {
      return R::failure("inflated body exceeds " + std::to_string(maxOutput) + " bytes");
    }
    out.append(reinterpret_cast<const char*>(buffer), produced);

    if (status == Z_STREAM_END) {
      inMember = false;
      if (zs.avail_in == 0 && offset >= input.size()) break;
      // Another member may follow; anything else is trailing garbage.
      const std::size_t position = offset - zs.avail_in;
      // `offset` counts the bytes handed to zlib and avail_in those it has not read, so their
      // difference is where the finished member ended.
      if (!hasGzipMagic(data + position, input.size() - position)) {
        return R::failure("trailing bytes after the gzip data");
      }
      // The reset leaves next_in and avail_in alone, so the next member continues from the unread
      // input and its output is appended to the same text.
      if (inflateReset(&zs) != Z_OK) return R::failure("cannot restart gunzip");
      inMember = true;
      continue;
    }
    if (status == Z_OK) continue;
    // The output buffer is emptied before each call, so no progress with all input consumed means
    // the member's end is missing. A cut-off body first returns Z_OK and arrives here on a
    // following round.
    if (status == Z_BUF_ERROR && zs.avail_in == 0 && offset >= input.size()) {
      return R::failure("truncated gzip data");
    }
    if (status == Z_BUF_ERROR) continue;
    return R::failure(std::string("invalid gzip data: ") + (zs.msg ? zs.msg : "inflate failed"));
  }
  if (inMember) return R::failure("truncated gzip data");
  return out;
}

std::string gzip(std::string_view input) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  unsigned char buffer[16 * 1024];
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  int status = Z_OK;
  // Z_FINISH returns Z_OK while output is still pending, so the loop drains one buffer at a time
  // until Z_STREAM_END. Any other status ends it too and yields an empty string.
  do {
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    status = deflate(&zs, Z_FINISH);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - zs.avail_out);
  } while (status == Z_OK);
  deflateEnd(&zs);
  return status == Z_STREAM_END ? out : std::string();
}

// Scans left to right without overlap: "a$$b$$c" gives a and b complete and c incomplete, "$$$$"
// gives two empty complete records, and "a$$$b" gives a, then "$b" incomplete.
std::vector<SplitRecord> splitRecords(std::string_view text) {
  std::vector<SplitRecord> records;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(kRecordTerminator, start);
    if (end == std::string_view::npos) break;
    records.push_back({std::string(text.substr(start, end - start)), true});
    start = end + kRecordTerminator.size();
  }
  if (start < text.size()) records.push_back({std::string(text.substr(start)), false});
  return records;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      // Advancing a single byte keeps valid text right after a broken sequence: E2 82 41 becomes
      // two U+FFFD and then "A".
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return std::nullopt;
    // Old high bits may fall off the top of `bits`; they were already written out, and fewer than
    // 8 pending bits remain after each round.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // For "TQ" the values 19 and 16 make 1232 with 12 bits; shifting by 4 gives 77, "M". The 4
      // bits left at the end are dropped.
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char stops sign extension, which would otherwise set the bits of
  // neighbouring bytes in the group.
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte fills two characters and two leftover bytes fill three, with zero bits
  // below: "M" gives 19 and 16, so "TQ==".
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Decoded characters are not looked at again: "%2B" stays a plus even with `plusAsSpace`,
        // and "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its key or value. Only the
// first "=" divides a piece: "a=b=c" gives (a, "b=c").
HeaderList parseQuery(std::string_view query) {
  HeaderList pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(percentDecode(piece, true), std::string());
    } else {
      pairs.emplace_back(percentDecode(piece.substr(0, eq), true), percentDecode(piece.substr(eq + 1), true));
    }
  }
  return pairs;
}

HeaderList parseRawHeaders(std::string_view head) {
  HeaderList headers;
  bool requestLine = true;
  while (!head.empty()) {
    const std::size_t newline = head.find('\n');
    std::string_view line = head.substr(0, newline);
    head = newline == std::string_view::npos ? std::string_view() : head.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first line is dropped unread, so the input must begin with the request line or the first
    // field is lost.
    if (requestLine) {
      requestLine = false;
      continue;
    }
    // The blank line ends the head; whatever follows is not parsed.
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      const std::string_view more = trimBlanks(line);
      if (!more.empty()) {
        if (!headers.back().second.empty()) headers.back().second += ' ';
        headers.back().second.append(more);
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                         std::string(trimBlanks(line.substr(colon + 1))));
  }
  return headers;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

// Later fields of the same name are ignored, and a field present with an empty value still gives a
// value, unlike an absent one.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// Text that cannot be read as one byte range yields the default decision, Full; Unsatisfiable is
// kept for ranges that parse but select nothing.
RangeDecision decideRange(std::string_view header, std::uint64_t total) {
  using Kind = RangeDecision::Kind;
  header = trimBlanks(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !equalsIgnoreCase(header.substr(0, kUnit.size()), kUnit)) return {};
  std::string_view rangeText = trimBlanks(header.substr(kUnit.size()));
  if (rangeText.find(',') != std::string_view::npos) return {};
  const std::size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view firstText = trimBlanks(rangeText.substr(0, dash));
  const std::string_view lastText = trimBlanks(rangeText.substr(dash + 1));
  const auto unsatisfiable = RangeDecision{Kind::Unsatisfiable, 0, 0};

  if (firstText.empty()) {
    const auto suffix = parseDecimal(lastText);
    if (!suffix) return {};
    if (*suffix == 0 || total == 0) return unsatisfiable;
    // The min caps a suffix longer than the file: of 1000 bytes, "-200" gives 800..999 and "-5000"
    // gives 0..999.
    return {Kind::Partial, total - std::min(*suffix, total), total - 1};
  }
  const auto first = parseDecimal(firstText);
  if (!first) return {};
  std::optional<std::uint64_t> last;
  if (!lastText.empty()) {
    last = parseDecimal(lastText);
    if (!last) return {};
    if (*last < *first) return unsatisfiable;
  }
  // Also catches an empty file, since any start is at or past 0; `total - 1` below therefore
  // cannot wrap. For 1000 bytes, "900-2000" becomes 900..999.
  if (*first >= total) return unsatisfiable;
  return {Kind::Partial, *first, last ? std::min(*last, total - 1) : total - 1};
}

// Works on the text alone and decodes no percent escapes. "a//./b.bin" becomes "a/b.bin", while
// "a/../b" is refused rather than resolved; names that merely contain dots, such as "a..b", are
// kept.
std::optional<std::string> safeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string clean;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    if (!clean.empty()) clean += '/';
    clean.append(part);
  }
  // A path made only of dropped components, such as "./", names no file.
  if (clean.empty()) return std::nullopt;
  return clean;
}

std::string formatTimestamp(double seconds) {
  if (!std::isfinite(seconds)) return "-";
  // Floor rather than truncation keeps the fraction non-negative before 1970: -0.25 becomes -1
  // plus 750 ms, shown as 23:59:59.750 on the last day of 1969.
  double whole = std::floor(seconds);
  int millis = static_cast<int>(std::lround((seconds - whole) * 1000.0));
  // Rounding can reach a full second: 1.9996 gives 1000 ms, which is carried over to 2.000 instead
  // of printing four digits.
  if (millis >= 1000) {
    whole += 1;
    millis -= 1000;
  }
  const std::time_t time = static_cast<std::time_t>(whole);
  std::tm tm{};
  gmtime_r(&time, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text;
}

}  // namespace gateway
