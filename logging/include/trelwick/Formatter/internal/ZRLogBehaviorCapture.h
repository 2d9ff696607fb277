#pragma once
// ZRLogBehaviorCapture: the common behavior write (ZRRemoteLogger's
// writeLogWithActionId) as the caller captured it, in one block: the texts of
// the 21 entries the write's log dictionary would hold, taken at call time,
// with the log type and business type the record is filed under. The library's
// own behavior formatter writes the line straight from it on the executor
// (ZRLogFormatter::behaviorLineFromCapture), with the same bytes as the
// dictionary it stands for; no dictionary is made, since nothing else sees one.
// Internal to the library. Immutable once made; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

namespace trelwick::internal {

/// The entries of a behavior write's log dictionary, in the order the write
/// sets them ("header" only when the hints gave one).
enum class ZRLogBehaviorField : std::uint8_t {
  kActionID,
  kActionStatus,
  kBizID,
  kStatusMsg,
  kStayDuration,
  kArg2,
  kRenderConsume,
  kArg4,
  kLogLastViewID,
  kLogCurrentViewID,
  kActionControlID,
  kActionToken,
  kUnitID,
  kLogID,
  kUcID,
  kActionType,
  kFoundationExtended,
  kIndex,
  kWapURL,
  kLastViewID,
  kHeader,
};
inline constexpr std::size_t kZRLogBehaviorFieldCount = 21;

class ZRLogBehaviorCapture;

/// Frees a capture's one block.
struct ZRLogBehaviorCaptureDeleter {
  void operator()(ZRLogBehaviorCapture* capture) const noexcept;
};

class ZRLogBehaviorCapture {
 public:
  using Pointer = std::unique_ptr<ZRLogBehaviorCapture, ZRLogBehaviorCaptureDeleter>;
  using Texts = std::array<std::string_view, kZRLogBehaviorFieldCount>;

  /// One allocation holding every text; nothing when the texts together pass
  /// 2 GB (the write then takes the general path, which refuses the line). May
  /// throw std::bad_alloc.
  static Pointer make(const Texts& texts, std::int32_t logType, std::string_view bizType) {
    constexpr std::size_t kMaxTotal = 0x7fffffff;
    std::size_t total = bizType.size();
    for (std::string_view text : texts) {
      if (text.size() > kMaxTotal - total) return nullptr;
      total += text.size();
    }
    void* memory = ::operator new(sizeof(ZRLogBehaviorCapture) + total);
    auto* capture = ::new (memory) ZRLogBehaviorCapture();
    char* out = capture->chars();
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < kZRLogBehaviorFieldCount; ++i) {
      capture->ends_[i] = at + static_cast<std::uint32_t>(texts[i].size());
      out = copy(out, texts[i]);
      at = capture->ends_[i];
    }
    capture->ends_[kZRLogBehaviorFieldCount] = at + static_cast<std::uint32_t>(bizType.size());
    copy(out, bizType);
    capture->logType_ = logType;
    return Pointer(capture);
  }

  std::string_view text(ZRLogBehaviorField field) const { return span(static_cast<std::size_t>(field)); }
  /// The business type the record is filed under (its file and upload list).
  std::string_view bizType() const { return span(kZRLogBehaviorFieldCount); }
  std::int32_t logType() const { return logType_; }

  ZRLogBehaviorCapture(const ZRLogBehaviorCapture&) = delete;
  ZRLogBehaviorCapture& operator=(const ZRLogBehaviorCapture&) = delete;

 private:
  ZRLogBehaviorCapture() = default;
  static char* copy(char* out, std::string_view text) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  char* chars() { return reinterpret_cast<char*>(this + 1); }
  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view span(std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(chars() + begin, ends_[i] - begin);
  }

  // End of each text in the characters that follow the object, the business type last.
  std::uint32_t ends_[kZRLogBehaviorFieldCount + 1] = {};
  std::int32_t logType_ = 0;
};
static_assert(std::is_trivially_destructible_v<ZRLogBehaviorCapture>);

inline void ZRLogBehaviorCaptureDeleter::operator()(ZRLogBehaviorCapture* capture) const noexcept {
  // Trivially destructible: the block goes back as it came.
  ::operator delete(static_cast<void*>(capture));
}

}  // namespace trelwick::internal

#include <string>

namespace trelwick::internal {

/// The line ZRLogFormatter's stringFromLog makes of the log dictionary the
/// capture stands for, written straight from the capture: the AB-test answer
/// for an empty "actionStatus", the header, the time stamp and the automatic
/// fields of this moment, then the 46 fields escaped and joined. "" (with one
/// diagnostic line) when the line would be longer than the longest a file
/// takes. Defined with the formatter. May throw (out of memory).
std::string ZRLogBehaviorLine(const ZRLogBehaviorCapture& capture);

/// Ends the executor pass for ZRLogBehaviorLine: the automatic values it adds
/// (identity, device, network, language, screen reader, time zone, patch
/// version, source id) are read once per pass, and afresh after this. Called
/// on the executor where the pass's appends go out.
void ZRLogBehaviorLinePassEnded() noexcept;

}  // namespace trelwick::internal
