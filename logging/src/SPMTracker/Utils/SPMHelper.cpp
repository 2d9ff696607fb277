// The validity tests and the position-id trim.

#include "trelwick/SPMTracker/Utils/SPMHelper.h"

#include <cstdint>

namespace trelwick {
namespace {

// The white-space set: tab and the space separators (U+0020, U+00A0,
// U+1680, U+2000 to U+200A, U+202F, U+205F, U+3000). Line breaks are not in it.
bool isWhiteSpace(std::uint32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence at `at` and its length;
// length 0 when the bytes there are not one.
std::uint32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length) {
  length = 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t count = lead < 0x80             ? 1
                      : (lead & 0xE0) == 0xC0 ? 2
                      : (lead & 0xF0) == 0xE0 ? 3
                      : (lead & 0xF8) == 0xF0 ? 4
                                              : 0;
  if (count == 0 || at + count > text.size()) return 0;
  std::uint32_t c = count == 1 ? lead : lead & (0x7F >> count);
  for (std::size_t i = 1; i < count; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  length = count;
  return c;
}

// The start of the code point that ends at `end` (exclusive), or `end` when
// the bytes before it are not a whole sequence.
std::size_t startOfLast(std::string_view text, std::size_t end) {
  std::size_t start = end;
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) return start;
  }
  return end;
}

}  // namespace

bool SPMHelper::isValidString(const platform::Value& value) {
  const std::string* text = value.asString();
  return text && !text->empty();
}

bool SPMHelper::isDictionaryValid(const platform::Value& value) {
  const auto dictionary = value.asDictionary();
  return dictionary && !dictionary->empty();
}

bool SPMHelper::isArrayValid(const platform::Value& value) {
  const auto array = value.asArray();
  return array && !array->empty();
}

std::string SPMHelper::trimmedSpmId(std::string_view spmId) {
  std::size_t begin = 0;
  std::size_t length = 0;
  while (begin < spmId.size()) {
    const std::uint32_t c = decodeAt(spmId, begin, length);
    if (length == 0 || !isWhiteSpace(c)) break;
    begin += length;
  }
  std::size_t end = spmId.size();
  while (end > begin) {
    const std::size_t start = startOfLast(spmId, end);
    if (start == end) break;
    const std::uint32_t c = decodeAt(spmId, start, length);
    if (length != end - start || !isWhiteSpace(c)) break;
    end = start;
  }
  return std::string(spmId.substr(begin, end - begin));
}

}  // namespace trelwick
