#pragma once
// The log line's field rule, for the baselines that build the store's bytes
// without the library: an empty text prints "-"; a text with a line feed, a ","
// or a "$" has each line feed replaced by "###" and each "," and "$" by a
// space; any other text goes in unchanged. Works on any byte buffer with
// push_back(char) and append(first, last) (std::string, fmt::memory_buffer).

#include <string_view>

namespace bench {

template <class Buffer>
void appendFieldText(Buffer& out, std::string_view text) {
  if (text.empty()) {
    out.push_back('-');
    return;
  }
  bool special = false;  // one pass over the bytes (find_first_of calls memchr per byte)
  for (char c : text) special |= c == ',' || c == '$' || c == '\n';
  if (!special) {
    out.append(text.data(), text.data() + text.size());
    return;
  }
  static constexpr std::string_view kLineFeed = "###";
  for (char c : text) {
    if (c == '\n') {
      out.append(kLineFeed.data(), kLineFeed.data() + kLineFeed.size());
    } else {
      out.push_back(c == ',' || c == '$' ? ' ' : c);
    }
  }
}

}  // namespace bench
