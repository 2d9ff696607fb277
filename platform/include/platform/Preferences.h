#pragma once
// The user-preferences store: a persistent, string-keyed store of values that
// survives restarts of the application.
//
//   auto& prefs = platform::Preferences::standard();
//   prefs.set("is_9.0client", "yes");
//   prefs.synchronize();
//   if (prefs.boolForKey("ZRMonitorSwitch")) ...
//
// Where it lives. standard() is the application's standard store, the file
// <preferencesDirectory()>/standard.json (Sandbox.h); the home directory is
// resolved when standard() is first called, and that instance lives for the
// process. Other stores can be opened on an explicit path; two instances on
// the same path in one process each keep their own values in memory, and
// the file holds what the last of them wrote.
//
// Values. Strings, integers, doubles, booleans, dates, data, the null object,
// arrays and dictionaries (nested to kMaxJsonDepth). Every kind comes back as
// it went in: 200 stays an integer, 200.0 a double, true a boolean. Values are
// copied deeply on the way in and on the way out, so neither the caller nor the
// store can change the other's containers afterwards. Platform objects, the
// "nothing" value inside a container and strings or keys that are not UTF-8
// cannot be stored: set() refuses them (see there).
//
// When it writes. A change schedules one write kPreferencesWriteDelay seconds
// later on the store's own serial queue (platform clock, so tests advance the
// test clock); further changes in that window ride along with it.
// synchronize() writes at once on the calling thread when anything changed
// since the last successful write. The standard store is also written at
// normal process exit, and any other instance when it is destroyed. A write
// that fails leaves the values in memory and is tried again on the next
// change or synchronize(); a failure is reported once through the
// diagnostic hook (tag "preferences") until a write succeeds again.
//
// How it writes. Each write is atomic: the whole store goes to a new file
// ".<name>.tmp-<pid>-XXXXXX" in the same directory, which is fsync'ed and
// then renamed over the store, and the directory is fsync'ed. A crash leaves
// the previous complete file or the new one, never a mix; temporary files
// left behind by a process that is gone (or by this one) are removed when a
// store is opened.
//
// File format. UTF-8 JSON (pretty-printed), whose top-level object maps each
// key to its encoded value. Values encode as JSON does, with these tags for
// what JSON lacks — an object with exactly one member whose name is one of:
//
//   {"$date": 1767225600.5}        a date: seconds since 1970 (a JSON number)
//   {"$data": "aGVsbG8="}          data: standard base64 with padding
//   {"$double": "nan"}             a non-finite double: "nan", "inf", "-inf"
//   {"$dict": {...}}               a user dictionary that itself has exactly
//                                  one key beginning with "$"; its entries
//                                  are encoded values as usual
//
// A finite double is always written with a fraction or exponent ("200.0"), an
// integer never, so the two stay apart. On reading, a one-member object whose
// name begins with "$" but is none of the tags above is taken as a plain
// dictionary (a file from a later version keeps its entries); a known tag
// with a payload of the wrong kind makes the file corrupt. The top-level
// object is never read as a tag.
//
// Damaged files. A store file that cannot be read, is not valid JSON, does not
// hold an object at the top, or holds a malformed tag (a truncated or
// overwritten file) is renamed to "<name>.corrupt-<UTC wall time
// YYYYMMDDTHHMMSSZ>" (with "-2", "-3", ... when that name is taken), one line
// goes to the diagnostic hook, and the store starts empty. Opening a store
// never throws and never fails.
//
// Threads. Every member may be called from any thread at any time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace platform {

/// Seconds between a change and the write it schedules.
inline constexpr double kPreferencesWriteDelay = 1.0;
/// The standard store's file name inside preferencesDirectory().
inline constexpr std::string_view kStandardPreferencesFileName = "standard.json";

class Preferences {
 public:
  /// The application's standard user-preferences store (see above).
  static Preferences& standard();

  /// Opens the store kept in the file at `path` (read now; a missing file
  /// gives an empty store; the file is created by the first write).
  explicit Preferences(std::string path);
  /// Writes pending changes (as synchronize()).
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  /// The store's file.
  const std::string& path() const;

  /// A deep copy of the value under `key`, or nothing.
  Value get(std::string_view key) const;

  /// Stores a deep copy of `value` under `key`; nothing removes the key.
  /// Returns false, stores nothing and reports a diagnostic when the value (or
  /// the key) cannot be stored: it is or holds a platform object or a nothing
  /// element, holds text that is not UTF-8, or nests deeper than kMaxJsonDepth.
  bool set(std::string key, Value value);

  /// Removes `key`; returns whether it was there.
  bool remove(std::string_view key);

  bool contains(std::string_view key) const;

  /// The keys, in the order they were first stored.
  std::vector<std::string> keys() const;

  /// A deep copy of every entry.
  Dictionary dictionaryRepresentation() const;

  // --- Typed getters -------------------------------------------------------

  /// A string as it is; a number (boolean, integer, double) as its
  /// description; anything else or absent: nothing.
  std::optional<std::string> stringForKey(std::string_view key) const;
  /// Numbers converted, strings parsed (Value::integerValue); 0 otherwise.
  std::int64_t integerForKey(std::string_view key) const;
  /// Numbers non-zero, strings as Value::boolValue; false otherwise.
  bool boolForKey(std::string_view key) const;
  /// Numbers converted, strings parsed (Value::doubleValue); 0 otherwise.
  double doubleForKey(std::string_view key) const;
  /// A deep copy when the value is a dictionary, else nothing.
  std::optional<Dictionary> dictionaryForKey(std::string_view key) const;
  /// A deep copy when the value is an array, else nothing.
  std::optional<Array> arrayForKey(std::string_view key) const;
  /// The bytes when the value is data, else nothing.
  std::optional<Bytes> dataForKey(std::string_view key) const;
  /// Seconds since 1970 when the value is a date, else nothing.
  std::optional<double> dateForKey(std::string_view key) const;

  // --- Persistence ---------------------------------------------------------

  /// Writes the store now when anything changed since the last successful
  /// write. True when the file then holds the current values.
  bool synchronize();

  class State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
