#pragma once
// ZRLogFormatter: turns a log dictionary into one log line, and is itself the
// formatter of behavior records (user actions, page, click and position-id
// records).
//
// A line is the formatter class's ordered field list (keyPaths), one value
// per field, each turned into text and escaped, joined by "," and ended by
// "$$", with no line feed:
//   - a dictionary value becomes "key=value" pairs joined by "^" in the
//     dictionary's order ("" when empty);
//   - any other non-string value becomes its description text: integers in
//     decimal, floating point in shortest round-trip form, booleans "1"/"0",
//     arrays, dates and objects their value-model description;
//   - a missing value or "" becomes "-";
//   - text holding a line feed, "," or "$" has every line feed replaced by
//     "###" and every "," and "$" by a space.
//
// stringFromLog runs, in this order, fillABTestInfoIfNeeded, fillAddtionField
// and the line building, and writes the fill steps' values into the very
// dictionary it is given. Record kinds (ZRLogFormatterPerformance, ...)
// replace the field list, fillAddtionField and the header.
//
// Formatter objects hold no state: one instance serves every record, from any
// thread. The class-level state (field lists, resolution text, the cached day
// start of the timestamp) is made once, thread-safely.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace trelwick {

/// The dictionary key of the patch version field (the host dynamic-release
/// service's getLocalBandages answer).
inline constexpr std::string_view kZRLogPatchVersionKey = "PatchVersion";

/// The deepest nesting a field's text shows: a container inside this many
/// containers (the field's value itself counts as the first) prints as
/// "(...)" or "{...}", so a deep value costs what a flat one of its size does.
/// The write operations keep no more than this of what the caller passed.
inline constexpr int kZRLogMaxValueDepth = 64;
/// The longest line the formatters build (the longest a log file takes);
/// building stops as soon as a line passes it, and the record is refused.
inline constexpr std::size_t kZRLogMaxLineLength = 99'999'998;

class ZRLogFormatter {
 public:
  ZRLogFormatter() = default;
  virtual ~ZRLogFormatter() = default;

  /// `stringFromLog:` — the whole conversion: the fill steps, then the line
  /// from classKeyPaths(). Test formatters may replace it. May throw (out of
  /// memory); the write path then drops the record.
  virtual std::string stringFromLog(platform::Dictionary& logDict);

  /// `fillABTestInfoIfNeeded:` — for a record whose "logID" holds "." and
  /// whose "actionID" is a page, click, exposure or slide action with an empty
  /// "actionStatus": the registered AB-test provider's answer for the log id
  /// ("" for nothing) becomes "actionStatus". Without a provider nothing changes.
  virtual void fillABTestInfoIfNeeded(platform::Dictionary& logDict);

  /// `fillAddtionField:` — sets the automatic fields of the behavior line and
  /// answers the same dictionary.
  virtual platform::Dictionary& fillAddtionField(platform::Dictionary& logDict);

  /// `logHeaderWithActionID:actionStatus:` — the header of a behavior record:
  /// "D-VM" for user actions, "e" for failures, the status (or "D-VM") for
  /// "monitor", "D-AM" for "page_monitor", else "header_" + the action id.
  virtual std::string logHeaderWithActionID(std::string_view actionID, std::string_view actionStatus) const;

  /// The field list of the receiver's class (keyPaths of its own class).
  virtual const std::vector<std::string>& classKeyPaths() const { return keyPaths(); }

  /// `verifyLog:` — evaluates the record invariants and changes nothing;
  /// answers a short text per invariant the record breaks (empty: none).
  /// Nothing in the library calls it.
  virtual std::vector<std::string> verifyLog(const platform::Dictionary& logDict) const;

  /// `keyPaths` — the 46 fields of the behavior line, in line order.
  static const std::vector<std::string>& keyPaths();

  /// `timestampString` — getDatetimeString of the current wall time.
  static std::string timestampString();
  /// `getDatetimeString:` — "yyyy-MM-dd HH:mm:ss:SSS" of `secondsSince1970`
  /// in UTC+8, whatever the device's zone, computed from the cached day start.
  static std::string getDatetimeString(double secondsSince1970);
  /// `resolutionString` — the main screen in pixels, "width*height", computed once.
  static const std::string& resolutionString();

  /// One field value as line text, before escaping ("-" for missing or "").
  /// Nesting is cut at kZRLogMaxValueDepth; the text stops growing soon after
  /// it passes `maxBytes` (it is then longer than `maxBytes`, and unfinished).
  static std::string textForValue(const platform::Value& value, std::size_t maxBytes = kZRLogMaxLineLength);
  /// Appends the escaped `text` to `line`.
  static void appendEscaped(std::string& line, std::string_view text);
  /// The line for `keys` of `logDict`: escaped texts joined by "," and ended
  /// by "$$"; "" (with one diagnostic line) when it would be longer than
  /// `maxLength`, found out as soon as the part built passes it.
  static std::string lineFromLog(const platform::Dictionary& logDict, const std::vector<std::string>& keys,
                                 std::size_t maxLength = kZRLogMaxLineLength);

 protected:
  // Shared automatic values of every record kind.

  /// Which client-identity fields a record kind carries.
  enum ClientIdentityFields : unsigned {
    /// "platformID", "clientVersion" and "userID" only.
    kClientIdentityBase = 0,
    /// Also "logModelVersion" ("2") and "clientId".
    kClientIdentityModel = 1,
    /// Also "UUID".
    kClientIdentityUUID = 2,
    kClientIdentityFull = kClientIdentityModel | kClientIdentityUUID,
  };
  /// Sets the client-identity fields of `fields` from the identity settings:
  /// "platformID", "clientVersion", "logModelVersion", "clientId", "UUID",
  /// "userID" (in this order; an absent client or user id is "").
  static void fillClientIdentity(platform::Dictionary& logDict, unsigned fields = kClientIdentityFull);

  /// "%@|%@" of ZRLogGetNetwork and ZRLogGetCarrier when the carrier is
  /// non-empty, else ZRLogGetNetwork alone.
  static std::string networkAndCarrier();
  /// The record's "FoundationExtended" followed by "^VoiceOver=V^TimeZone=Z"
  /// (or only "VoiceOver=V^TimeZone=Z" when it was empty).
  static std::string extensionField(const platform::Dictionary& logDict);
  /// The host dynamic-release service's getLocalBandages answer, or nothing.
  static platform::Value patchVersion();
};

}  // namespace trelwick
