// Request bodies decoded for the web view.

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "gateway/Json.h"
#include "web/WebView.h"

namespace gateway {

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Shown of a binary body at most; the rest is counted.
constexpr std::size_t kMaxHexBytes = 64 * 1024;

// Header values match whatever their case this way. The cast to unsigned char matters because
// std::tolower is undefined for negative values, which bytes above 0x7f become where char is
// signed.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string hexDump(std::string_view bytes) {
  std::string out;
  const std::size_t shown = std::min(bytes.size(), kMaxHexBytes);
  char cell[24];
  for (std::size_t line = 0; line < shown; line += 16) {
    std::snprintf(cell, sizeof cell, "%08zx ", line);
    out += cell;
    std::string printable;
    for (std::size_t i = line; i < line + 16; ++i) {
      if (i < shown) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        std::snprintf(cell, sizeof cell, " %02x", byte);
        out += cell;
        printable += (byte >= 0x20 && byte < 0x7f) ? static_cast<char>(byte) : '.';
      } else {
        // Three blanks stand for one absent " %02x" cell, so the printable column of a short last
        // line stays under the others.
        out += "   ";
      }
    }
    out += "  " + printable + "\n";
  }
  if (shown < bytes.size()) out += "… " + std::to_string(bytes.size() - shown) + " more bytes\n";
  return out;
}

// A guess for bodies sent without a form type: "a=1&b=2" passes, while JSON or markup holding a
// '=' fails at its first bracket, quote or space.
bool looksLikeForm(std::string_view body) {
  if (body.empty() || body.find('=') == std::string_view::npos) return false;
  for (char c : body) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '{' || c == '[' || c == '<' || c == '"') return false;
  }
  return true;
}

}  // namespace

Value bodyView(const HeaderList& headers, std::string_view body) {
  Dictionary out;
  // Declared at function level because body is pointed at it below and is read until the last
  // return.
  std::string inflated;
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f && static_cast<unsigned char>(body[1]) == 0x8b) {
    // When inflating fails, body keeps its gzip bytes. Since 0x8b cannot follow 0x1f in UTF-8,
    // such a body ends up as a hex dump.
    if (auto text = gunzip(body)) {
      inflated = std::move(text).value();
      body = inflated;
      out.set("inflated", true);
    }
  }
  const std::string type = lowerCase(findHeader(headers, "Content-Type").value_or(""));
  if (body.empty()) {
    out.set("kind", std::string("empty"));
    out.set("text", std::string());
    return Value(std::move(out));
  }
  // A binary type gives hex even if the bytes happen to be valid UTF-8.
  const bool binaryType = type.find("protobuf") != std::string::npos || type.find("octet-stream") != std::string::npos;
  if (binaryType || !isValidUtf8(body)) {
    out.set("kind", std::string("hex"));
    out.set("text", hexDump(body));
    return Value(std::move(out));
  }
  // A bare number or string is valid JSON too, but only objects and arrays are shown as JSON, so a
  // body of 123 goes on to the form and text cases.
  if (auto json = Value::fromJson(body); json && (json.value().isDictionary() || json.value().isArray())) {
    if (auto pretty = json.value().toJson(platform::JsonStyle::Pretty)) {
      out.set("kind", std::string("json"));
      out.set("text", std::move(pretty).value());
      return Value(std::move(out));
    }
  }
  if (type.find("x-www-form-urlencoded") != std::string::npos || looksLikeForm(body)) {
    out.set("kind", std::string("form"));
    out.set("params", toValue(parseQuery(body)));
    out.set("text", textValue(body));
    return Value(std::move(out));
  }
  out.set("kind", std::string("text"));
  out.set("text", textValue(body));
  return Value(std::move(out));
}

}  // namespace gateway
