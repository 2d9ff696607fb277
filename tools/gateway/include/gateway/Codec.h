#pragma once
// The byte-level helpers of the gateway: bounded gunzip, the "$$" record
// split, query and header parsing, byte ranges and the checks that keep file
// paths inside the download directory. Pure functions, no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace gateway {

/// Name/value pairs in the order they arrived.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// Largest body the gateway takes in, before and after gunzip (64 MiB).
inline constexpr std::size_t kDefaultMaxBodyBytes = 64u * 1024u * 1024u;

/// The record terminator of a log line.
inline constexpr std::string_view kRecordTerminator = "$$";

/// Inflates one gzip body (RFC 1952; several members one after the other are
/// accepted). Fails on an empty input, on anything that is not gzip (a zlib or
/// raw deflate stream too), on truncated or corrupt data, on bytes after the
/// last member, and as soon as the output would exceed `maxOutput` bytes, so a
/// small body that inflates to gigabytes costs at most `maxOutput` of memory.
platform::Result<std::string> gunzip(std::string_view input, std::size_t maxOutput = kDefaultMaxBodyBytes);

/// Compresses `input` into one gzip member (default level). For tests and tools.
std::string gzip(std::string_view input);

struct SplitRecord {
  /// The text before the terminator, without it.
  std::string text;
  /// False for trailing text that no terminator closed.
  bool complete = true;
};

/// Splits log text into records: each record is the text before a "$$".
/// Non-empty text after the last "$$" becomes one record with complete ==
/// false. Nothing is trimmed.
std::vector<SplitRecord> splitRecords(std::string_view text);

bool isValidUtf8(std::string_view text);
/// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

/// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
/// Standard base64 (padding optional); nothing for other characters.
std::optional<std::string> base64Decode(std::string_view text);

/// Decodes %XX escapes (malformed ones stay as they are); with `plusAsSpace`
/// a '+' becomes a space.
std::string percentDecode(std::string_view text, bool plusAsSpace);

/// "a=1&b=&c" -> (a,1) (b,"") (c,""), in order, keys and values decoded
/// (plus as space). Empty pieces are skipped.
HeaderList parseQuery(std::string_view query);

/// The header fields of a raw request head ("GET / HTTP/1.1\r\nA: b\r\n\r\n"),
/// in order, names as sent, values without surrounding blanks. Folded
/// continuation lines are joined to their field with one space.
HeaderList parseRawHeaders(std::string_view head);

/// The value of the first field named `name` (case-insensitive), if any.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

/// What a "Range" header asks of a file of `total` bytes.
struct RangeDecision {
  enum class Kind {
    /// No usable single range (absent, another unit, several ranges): send it all, 200.
    Full,
    /// Bytes first..last (inclusive): 206 with "Content-Range: bytes first-last/total".
    Partial,
    /// Nothing of the file is in range: 416 with "Content-Range: bytes */total".
    Unsatisfiable,
  };
  Kind kind = Kind::Full;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

/// Understands "bytes=N-", "bytes=N-M" (M past the end is cut to the end) and
/// "bytes=-K" (the last K bytes). N at or past the end, a suffix of 0 bytes
/// and N > M are unsatisfiable.
RangeDecision decideRange(std::string_view rangeHeader, std::uint64_t total);

/// Checks a path below the download directory as it came in the URL
/// ("a/b.bin"): refuses an empty path, an absolute one, NUL bytes and any ".."
/// component. Empty and "." components are dropped. The answer is the cleaned
/// relative path.
std::optional<std::string> safeRelativePath(std::string_view path);

/// Seconds since 1970 as "2026-01-01T00:00:00.000Z".
std::string formatTimestamp(double secondsSince1970);

}  // namespace gateway
