// JSON for Value: decoding on the nlohmann-json SAX parser (so member order is
// the order of the text and no intermediate document is built), encoding by
// hand (so doubles, key order and the pretty form are ours).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/Value.h"

namespace platform {
namespace {

// --- Decoding ------------------------------------------------------------------------

class ValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The scalar callbacks turn a token into a Value and hand it to add; returning false makes the
  // parser stop. A JSON null becomes the Null kind and not Nothing, which Dictionary::set would
  // treat as a removal, losing the member.
  bool null() override { return add(Value::null()); }
  bool boolean(bool value) override { return add(Value(value)); }
  bool number_integer(number_integer_t value) override { return add(Value(value)); }
  // Unsigned values beyond int64 become Double (in the Value constructor).
  bool number_unsigned(number_unsigned_t value) override { return add(Value(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Value(value)); }
  bool string(string_t& value) override { return add(Value(std::move(value))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    // The new container stays in its frame and reaches its parent when leave runs, so frames_ is
    // the chain of open containers, innermost last. One of array and dictionary is set, and add
    // and leave choose by testing array.
    frames_.push_back(Frame{nullptr, std::make_shared<Dictionary>(), {}});
    return true;
  }
  bool key(string_t& key) override {
    // The key waits in the frame until its value is complete, which may be after a whole nested
    // container has been read in later frames.
    frames_.back().key = std::move(key);
    return true;
  }
  bool end_object() override { return leave(); }

  bool start_array(std::size_t) override {
    if (!enter()) return false;
    frames_.push_back(Frame{std::make_shared<Array>(), nullptr, {}});
    return true;
  }
  bool end_array() override { return leave(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the position and reason.
    std::string_view message = error.what();
    if (!message.empty() && message.front() == '[') {
      auto close = message.find("] ");
      if (close != std::string_view::npos) message.remove_prefix(close + 2);
    }
    // The library quotes the bytes it last read; keep the message plain ASCII.
    std::string text;
    for (char c : message) {
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        text += c;
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        // Bytes from 0x80 up become a backslash, an x and two hex digits, so the byte pair C3 A9
        // reads \xc3\xa9.
        text += "\\x";
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
      }
    }
    return fail(std::move(text));
  }

  Value takeRoot() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    std::shared_ptr<Array> array;
    std::shared_ptr<Dictionary> dictionary;
    std::string key;  // the member being read, in a dictionary
  };

  bool fail(std::string message) {
    error_ = "invalid JSON: " + std::move(message);
    return false;
  }

  // frames_ holds the containers already open, so exactly kMaxJsonDepth levels are accepted.
  // JsonWriter::enter applies the same limit, so nesting that can be read can also be written.
  bool enter() {
    if (frames_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return true;
  }

  bool leave() {
    // The frame must be popped before add runs, because add looks at the last frame and has to
    // find the parent there, or no frame at all when the finished container is the root.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return frame.array ? add(Value(std::move(frame.array))) : add(Value(std::move(frame.dictionary)));
  }

  bool add(Value value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = frames_.back();
    if (top.array) {
      top.array->push_back(std::move(value));
    } else {
      // A repeated key keeps its first position and takes the last value.
      top.dictionary->set(std::move(top.key), std::move(value));
      top.key.clear();
    }
    return true;
  }

  std::vector<Frame> frames_;
  Value root_;
  std::string error_;
};

// --- Encoding ------------------------------------------------------------------------

/// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
/// surrogates, nothing beyond U+10FFFF.
bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;  // allowed range of the second byte
    // Lead bytes 0x80 to 0xc1 and 0xf5 to 0xff match no branch and are refused. For E2 82 AC the
    // length is 3, 82 lies between low and high, and AC has the continuation pattern, so i moves
    // on by 3.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;   // overlong
      if (lead == 0xed) high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;   // overlong
      if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
    } else {
      return false;
    }
    // Comparing the remaining size first keeps the reads below inside the text when a sequence is
    // cut off at its end.
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Appends text to out_ while walking the value recursively. A step that fails returns false and
// its callers pass that straight up, so error_ keeps the first reason and the partial text in out_
// must not be used.
class JsonWriter {
 public:
  explicit JsonWriter(const JsonOptions& options) : options_(options) {}

  // level is the number of containers around value, 0 for the root. It drives both the indent and
  // the depth limit.
  bool write(const Value& value, int level) {
    switch (value.kind()) {
      case Value::Kind::Null: out_ += "null"; return true;
      case Value::Kind::Boolean: out_ += *value.asBool() ? "true" : "false"; return true;
      case Value::Kind::Integer: {
        char buffer[24];
        auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), *value.asInteger());
        (void)ec;
        out_.append(buffer, end);
        return true;
      }
      case Value::Kind::Double: return writeDouble(*value.asDouble());
      case Value::Kind::String: return writeString(*value.asString());
      case Value::Kind::Array: return writeArray(*value.asArray(), level);
      case Value::Kind::Dictionary: return writeDictionary(*value.asDictionary(), level);
      // These kinds have no JSON form, so they fail with the name of the kind instead of being
      // written as null or left out. A single one at any depth fails the whole write.
      case Value::Kind::Nothing:
      case Value::Kind::Data:
      case Value::Kind::Date:
      case Value::Kind::Object: break;
    }
    return fail("invalid type in JSON write (" + std::string(kindName(value.kind())) + ")");
  }

  std::string takeText() { return std::move(out_); }
  const std::string& error() const { return error_; }

 private:
  bool pretty() const { return options_.style == JsonStyle::Pretty; }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  void newline(int level) {
    if (!pretty()) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  bool writeDouble(double number) {
    if (!std::isfinite(number)) return fail("invalid type in JSON write (non-finite Double)");
    char buffer[64];
    auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), number);
    (void)ec;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    // to_chars writes 3.0 as "3", which gets ".0" appended below, while "0.5" and "1e+30" already
    // have a point or an exponent and stay as they are.
    out_ += text;
    // Keep it a floating-point literal so that it decodes as a Double again.
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
    return true;
  }

  bool writeString(std::string_view text) {
    // Checked before this string is written, so the loop can copy bytes from 0x80 up unchanged and
    // still produce valid UTF-8.
    if (!isValidUtf8(text)) return fail("invalid type in JSON write (String that is not valid UTF-8)");
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (char c : text) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '/': out_ += options_.escapeSlashes ? "\\/" : "/"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += kHex[(c >> 4) & 0xf];
            out_ += kHex[c & 0xf];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
    return true;
  }

  bool enter(int level) {
    if (level >= kMaxJsonDepth) {
      return fail("invalid JSON write: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return true;
  }

  bool writeArray(const Array& array, int level) {
    if (!enter(level)) return false;
    out_ += '[';
    bool first = true;
    for (const Value& element : array) {
      if (!first) out_ += ',';
      first = false;
      // Does nothing in the compact style. In the pretty style an element starts its own line two
      // spaces deeper than the line of the opening bracket, and the closing bracket returns to
      // level; an empty array stays [].
      newline(level + 1);
      if (!write(element, level + 1)) return false;
    }
    if (!array.empty()) newline(level);
    out_ += ']';
    return true;
  }

  bool writeDictionary(const Dictionary& dictionary, int level) {
    if (!enter(level)) return false;
    out_ += '{';
    bool first = true;
    for (const auto& [key, element] : dictionary) {
      if (!first) out_ += ',';
      first = false;
      newline(level + 1);
      if (!writeString(key)) return false;
      out_ += pretty() ? " : " : ":";
      if (!write(element, level + 1)) return false;
    }
    if (!dictionary.empty()) newline(level);
    out_ += '}';
    return true;
  }

  JsonOptions options_;
  std::string out_;
  std::string error_;
};

/// "at line L, column C" of the byte at `offset`, counted as the parser's own messages count.
std::string textPosition(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const auto lastNewline = before.rfind('\n');
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = lastNewline == std::string_view::npos ? offset + 1 : offset - lastNewline;
  return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Result<Value> Value::fromJson(std::string_view text) {
  try {
    ValueBuilder builder;
    // sax_parse also refuses further text after the value, and returns false once a callback does.
    // The fixed text is the fallback for a failure that left no message in the builder.
    if (!nlohmann::json::sax_parse(text, &builder)) {
      return Result<Value>::failure(builder.error().empty() ? "invalid JSON" : builder.error());
    }
    // The parser takes a NUL byte for the end of the text. A NUL inside a
    // string or before the value is complete has failed above, so one that is
    // still here follows a whole value: trailing garbage.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      return Result<Value>::failure("invalid JSON: syntax error " + textPosition(text, nul) +
                                    ": a NUL byte after the value");
    }
    return builder.takeRoot();
  } catch (const std::exception& error) {
    return Result<Value>::failure(std::string("invalid JSON: ") + error.what());
  }
}

// Views the bytes as text without copying them. Empty input gives an empty view, which fails as a
// syntax error.
Result<Value> Value::fromJson(const Bytes& bytes) {
  return fromJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// This short form leaves slashes bare; writing them as \/ needs the JsonOptions overload.
Result<std::string> Value::toJson(JsonStyle style) const { return toJson(JsonOptions{style, false}); }

Result<std::string> Value::toJson(const JsonOptions& options) const {
  try {
    JsonWriter writer(options);
    if (!writer.write(*this, 0)) return Result<std::string>::failure(writer.error());
    return writer.takeText();
  } catch (const std::exception& error) {
    return Result<std::string>::failure(std::string("JSON write failed: ") + error.what());
  }
}

}  // namespace platform
