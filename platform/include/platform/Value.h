#pragma once
// Value: the one dynamically-typed value of the platform. It carries nothing
// (absent), the null object, booleans, integers, doubles, UTF-8 strings, data,
// dates, arrays, dictionaries and platform objects, and keeps their kinds
// apart: the integer 200 is not the string "200", the null object is not
// "absent".
//
// Containers are reference types: a Value holding an array or a dictionary
// holds a shared_ptr to it, so copies of the Value share (and can fill in) the
// same container. deepCopy() makes an independent copy. A container must not
// (directly or indirectly) contain itself: equality, hashing, description and
// deepCopy walk the tree recursively.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Object.h"
#include "platform/Result.h"

namespace platform {

using Bytes = std::vector<std::uint8_t>;

class Value;
class Dictionary;
using Array = std::vector<Value>;

enum class JsonStyle {
  /// No whitespace at all.
  Compact,
  /// Two-space indentation, one member or element per line, `"key" : value`.
  /// Empty containers are written as `{}` and `[]`.
  Pretty,
};

struct JsonOptions {
  JsonStyle style = JsonStyle::Compact;
  /// Writes "/" as "\/".
  bool escapeSlashes = false;
};

/// Deepest container nesting that fromJson() accepts and toJson() writes.
inline constexpr int kMaxJsonDepth = 512;

class Value {
 public:
  enum class Kind {
    Nothing,
    Null,
    Boolean,
    Integer,
    Double,
    String,
    Data,
    Date,
    Array,
    Dictionary,
    Object,
  };

  // --- Construction -------------------------------------------------------

  /// Nothing: "absent".
  Value() noexcept = default;
  /// The platform null object (distinct from nothing).
  static Value null() noexcept;

  Value(bool boolean) noexcept : storage_(std::in_place_type<bool>, boolean) {}

  /// Any integer type except bool becomes an Integer; an unsigned value
  /// beyond the int64 range becomes a Double.
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>) Value(T number)
  noexcept : storage_(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(number)) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (number > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
        storage_.template emplace<double>(static_cast<double>(number));
    }
  }

  template <std::floating_point T>
  Value(T number) noexcept : storage_(std::in_place_type<double>, static_cast<double>(number)) {}

  Value(char* text) : Value(static_cast<const char*>(text)) {}
  Value(const char* text) : storage_(std::in_place_type<std::string>, text ? text : "") {}
  Value(std::string text) noexcept : storage_(std::in_place_type<std::string>, std::move(text)) {}
  Value(std::string_view text) : storage_(std::in_place_type<std::string>, text) {}

  /// Pointers other than const char* would otherwise silently become booleans.
  template <class T>
  Value(T*) = delete;
  /// Say Value() (nothing) or Value::null() (the null object).
  Value(std::nullptr_t) = delete;

  static Value data(Bytes bytes) noexcept;
  /// A date: seconds since 1970-01-01 00:00:00 UTC.
  static Value date(double secondsSince1970) noexcept;

  /// A new container holding (a move of) the elements.
  Value(Array elements);
  Value(Dictionary entries);
  /// Shares an existing container; an empty pointer gives nothing.
  Value(std::shared_ptr<Array> array) noexcept;
  Value(std::shared_ptr<Dictionary> dictionary) noexcept;
  /// Holds an object; an empty pointer gives nothing.
  Value(std::shared_ptr<Object> object) noexcept;
  template <class T>
  requires(std::derived_from<T, Object> && !std::same_as<T, Object>) Value(std::shared_ptr<T> object)
  noexcept : Value(std::shared_ptr<Object>(std::move(object))) {}

  static Value array(Array elements = {});
  static Value dictionary(Dictionary entries);
  static Value dictionary();

  /// An independent copy: containers are copied recursively; objects stay shared.
  Value deepCopy() const;
  /// deepCopy down to `maxDepth` levels of containers (the value itself, when
  /// a container, is level 1); a container below that becomes an empty one of
  /// its kind. The work and the recursion stay within `maxDepth` levels.
  Value deepCopy(int maxDepth) const;

  // --- Kind ---------------------------------------------------------------

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool isNothing() const noexcept { return kind() == Kind::Nothing; }
  bool isNull() const noexcept { return kind() == Kind::Null; }
  bool isBool() const noexcept { return kind() == Kind::Boolean; }
  bool isInteger() const noexcept { return kind() == Kind::Integer; }
  bool isDouble() const noexcept { return kind() == Kind::Double; }
  /// Boolean, Integer or Double.
  bool isNumber() const noexcept { return isBool() || isInteger() || isDouble(); }
  bool isString() const noexcept { return kind() == Kind::String; }
  bool isData() const noexcept { return kind() == Kind::Data; }
  bool isDate() const noexcept { return kind() == Kind::Date; }
  bool isArray() const noexcept { return kind() == Kind::Array; }
  bool isDictionary() const noexcept { return kind() == Kind::Dictionary; }
  bool isObject() const noexcept { return kind() == Kind::Object; }

  // --- Strict accessors: no conversion; empty on the wrong kind -------------

  std::optional<bool> asBool() const noexcept;
  /// Integer kind only.
  std::optional<std::int64_t> asInteger() const noexcept;
  /// Any number kind (Boolean, Integer, Double).
  std::optional<double> asDouble() const noexcept;
  const std::string* asString() const noexcept;
  const Bytes* asData() const noexcept;
  std::optional<double> asDate() const noexcept;
  std::shared_ptr<Array> asArray() const noexcept;
  std::shared_ptr<Dictionary> asDictionary() const noexcept;
  std::shared_ptr<Object> asObject() const noexcept;
  template <class T>
  std::shared_ptr<T> asObjectOf() const noexcept {
    return std::dynamic_pointer_cast<T>(asObject());
  }

  // --- Converting accessors -------------------------------------------------
  // Numbers convert into each other (double to integer truncates toward zero
  // and saturates; NaN gives 0). Strings are parsed: leading whitespace is
  // skipped, then the longest leading number is read ("  42abc" -> 42,
  // "3.7" -> 3 or 3.7, "abc" -> 0). Every other kind gives 0 / false / "".

  /// Numbers: non-zero. Strings: true when, after whitespace, an optional sign
  /// and any zeros, they start with a digit 1-9 or with Y, y, T or t.
  bool boolValue() const noexcept;
  std::int64_t integerValue() const noexcept;
  double doubleValue() const noexcept;
  /// Strings: themselves; numbers: their description; everything else: "".
  std::string stringValue() const;

  // --- Comparison -------------------------------------------------------------

  /// Numbers (Boolean, Integer, Double) compare numerically, so 1 == 1.0 ==
  /// true, and NaN equals NaN; a number never equals a string. Strings and
  /// data compare bytewise, dates by value, arrays element by element,
  /// dictionaries by key set and values (order does not matter), objects by
  /// Object::isEqual. Null equals null and nothing equals nothing.
  bool operator==(const Value& other) const;

  /// Consistent with operator==: 200, 200.0 hash alike, and so do true and 1;
  /// a dictionary's hash does not depend on its order.
  std::size_t hash() const;

  // --- Text -----------------------------------------------------------------

  /// Readable, deterministic text:
  ///   integers in decimal; booleans 1 / 0; doubles in shortest round-trip
  ///   form (2.0 -> "2", 0.1 -> "0.1", 1e300 -> "1e+300"); strings as they are;
  ///   null "<null>"; nothing "(null)"; dates "2001-02-03 04:05:06 +0000" (UTC,
  ///   whole seconds; a date too far out for a calendar prints as
  ///   "<date SECONDS>"); data "<48656c6c 6f>"; objects Object::description().
  ///   Arrays "(\n    1,\n    abc\n)", dictionaries "{\n    key = value;\n}" in
  ///   insertion order, each nesting level indented 4 more spaces, the closing
  ///   bracket at the indentation of the line that opened it.
  ///   Inside containers, strings (and dictionary keys) that are empty or hold
  ///   any byte other than ASCII letters, digits and _ . $ / : are quoted with
  ///   "", escaping " \ and newline, carriage return and tab as \" \\ \n \r \t.
  std::string description() const;
  /// description() with bounds, for text whose size must follow the value's
  /// size: a container inside `maxDepth` or more containers prints as "(...)"
  /// (array) or "{...}" (dictionary), and the text stops growing once it
  /// passes `maxBytes` (it is then longer than `maxBytes` and unfinished).
  std::string description(int maxDepth, std::size_t maxBytes) const;

  // --- JSON -------------------------------------------------------------------

  /// Decodes JSON text. Accepts fragments (a top-level string, number, true,
  /// false or null). Integers stay Integer (an unsigned one beyond int64
  /// becomes Double); numbers with '.', 'e' or 'E' become Double; null becomes
  /// the null object; object members keep the order of the text (a repeated
  /// key keeps its first position and its last value). Malformed input, empty
  /// input, trailing garbage, invalid UTF-8, numbers out of the double range
  /// and nesting deeper than kMaxJsonDepth give an error. Never throws.
  static Result<Value> fromJson(std::string_view text);
  static Result<Value> fromJson(const Bytes& bytes);

  /// Encodes as JSON. A Double is written in shortest round-trip form and
  /// always as a floating-point literal (2.0 -> "2.0", 1e300 -> "1e+300"), so
  /// decoding gives a Double back. Nothing, data, dates, objects, non-finite
  /// doubles and strings that are not valid UTF-8 anywhere in the tree give an
  /// error ("invalid type in JSON write ..."). A top-level fragment encodes
  /// (a string encodes as a JSON string). Never throws.
  Result<std::string> toJson(JsonStyle style = JsonStyle::Compact) const;
  Result<std::string> toJson(const JsonOptions& options) const;

 private:
  struct NullTag {};
  struct DateTag {
    double seconds;
  };
  // The order of the alternatives is the order of Kind.
  using Storage = std::variant<std::monostate, NullTag, bool, std::int64_t, double, std::string, Bytes, DateTag,
                               std::shared_ptr<Array>, std::shared_ptr<Dictionary>, std::shared_ptr<Object>>;

  Storage storage_;
};

/// "Nothing", "Null", "Boolean", ...
std::string_view kindName(Value::Kind kind) noexcept;

/// Writes value.description().
std::ostream& operator<<(std::ostream& out, const Value& value);

/// String-keyed map that keeps insertion order: enumeration is in the order
/// keys were first added. Entries live in a few chunks of growing size and do
/// not move when others are added: a pointer or reference to an entry stays
/// valid until that entry is removed or the map is cleared (a removal may
/// compact the map once removed slots outnumber the entries). Lookup is a
/// short scan while the map is small and O(1) on average beyond; removal is
/// O(n).
class Dictionary {
 private:
  // One chunk of entry slots; a slot is empty before its entry is added and
  // after it is removed.
  struct Chunk;

 public:
  using Entry = std::pair<const std::string, Value>;

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const Entry*, Entry*>;
    using reference = std::conditional_t<Const, const Entry&, Entry&>;

    Iterator() = default;
    /// A mutable iterator converts to a constant one.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iterator(const Iterator<false>& other) : chunks_(other.chunks_), chunk_(other.chunk_), slot_(other.slot_) {}

    reference operator*() const;
    pointer operator->() const { return &**this; }
    Iterator& operator++() {
      ++slot_;
      settle();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.chunk_ == b.chunk_ && a.slot_ == b.slot_; }

   private:
    friend class Dictionary;
    template <bool>
    friend class Iterator;
    using Chunks = std::conditional_t<Const, const std::vector<Chunk>, std::vector<Chunk>>;
    Iterator(Chunks* chunks, std::size_t chunk) : chunks_(chunks), chunk_(chunk) { settle(); }
    // Moves forward to the next filled slot, or to the end.
    void settle();

    Chunks* chunks_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t slot_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  Dictionary() = default;
  Dictionary(std::initializer_list<std::pair<std::string, Value>> entries);
  Dictionary(const Dictionary& other);
  Dictionary(Dictionary&& other) noexcept;
  Dictionary& operator=(const Dictionary& other);
  Dictionary& operator=(Dictionary&& other) noexcept;
  ~Dictionary();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool contains(std::string_view key) const { return lookup(key) != nullptr; }

  /// The value stored under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  /// A copy of the value under `key` (sharing containers), or nothing.
  Value get(std::string_view key) const;

  /// Stores `value` under `key`: an existing key keeps its position, a new
  /// one goes last. Setting nothing removes the key.
  void set(std::string key, Value value);
  /// Removes `key`; returns whether it was there.
  bool remove(std::string_view key);
  /// Prepares for `count` entries in all, so that adding up to that many
  /// allocates and re-indexes once.
  void reserve(std::size_t count);
  void clear() noexcept;

  /// The keys in order.
  std::vector<std::string> keys() const;

  /// The value under `key`; a missing key is added (last) holding nothing.
  Value& operator[](std::string_view key);

  iterator begin() noexcept { return iterator(&chunks_, 0); }
  iterator end() noexcept { return iterator(&chunks_, chunks_.size()); }
  const_iterator begin() const noexcept { return const_iterator(&chunks_, 0); }
  const_iterator end() const noexcept { return const_iterator(&chunks_, chunks_.size()); }

  /// Same keys with equal values, in any order.
  bool operator==(const Dictionary& other) const;

 private:
  struct Chunk {
    std::unique_ptr<std::optional<Entry>[]> slots;
    std::size_t capacity = 0;
    std::size_t used = 0;  // slots filled so far (removed ones included)
  };

  Value& append(std::string key, Value value);
  Entry* lookup(std::string_view key) const noexcept;
  void rebuildIndex(std::size_t forSize);
  void indexInsert(Entry* entry) noexcept;
  // Room for `count` more entries in the last chunk.
  void addChunk(std::size_t count);
  // Moves the entries into one chunk without removed slots.
  void compact();

  /// Maps up to this size are searched by a scan; larger ones keep an index.
  static constexpr std::size_t kScanLimit = 8;
  /// The first chunk's size when nothing says how many entries will come.
  static constexpr std::size_t kFirstChunk = 4;

  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;     // entries
  std::size_t removed_ = 0;  // emptied slots
  // Open addressing over the entries (which never move): empty while the map
  // is small, else a power-of-two table at most half full.
  std::vector<Entry*> index_;
};

template <bool Const>
typename Dictionary::Iterator<Const>::reference Dictionary::Iterator<Const>::operator*() const {
  return *(*chunks_)[chunk_].slots[slot_];
}

template <bool Const>
void Dictionary::Iterator<Const>::settle() {
  while (chunk_ < chunks_->size()) {
    const Chunk& chunk = (*chunks_)[chunk_];
    if (slot_ >= chunk.used) {
      ++chunk_;
      slot_ = 0;
      continue;
    }
    if (chunk.slots[slot_]) return;
    ++slot_;
  }
  slot_ = 0;
}

}  // namespace platform

template <>
struct std::hash<platform::Value> {
  std::size_t operator()(const platform::Value& value) const { return value.hash(); }
};
