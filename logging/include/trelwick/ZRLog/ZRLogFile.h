#pragma once
// The log file store: append-only log files under ZRLogDir(), one record per
// line, each with a one-byte sent flag in its own header, and a file header
// with the file mark and the run code of the creating process.
//
// File header (17 bytes): mark ('0' open, '1' finished), six run-code digits,
// nine '0', line feed. A record for a line of L bytes (L + 30 bytes):
//   flag '_' "%8lu"(L + 1) '_' "%17f"(time) '_' text '\n'
// The 29 bytes before the text are the record header.
//
// Every operation except logFileWithName / logFileWithExistingFileName /
// removeWeakCache runs on the log pipeline's serial executor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace trelwick {

class ZRLogFile;

/// `ZRLogIndex`: one record's position and sent flag.
struct ZRLogIndex {
  char flag = '0';
  /// File offset of the record text (record start + 29).
  std::uint64_t offset = 0;
  /// The length field: text bytes + 1.
  std::uint64_t length = 0;
  /// Record time, seconds since 1970.
  double time = 0;
  std::shared_ptr<ZRLogFile> file;
  /// "%@_%lu" of the file path and offset.
  std::string uniqueId;

  /// "%c_%16f_%8lu_%lu" of flag, time, length and offset.
  std::string description() const;
};

/// `ZRLogDir`: the directory "log" in the application's library directory,
/// created when missing.
std::string ZRLogDir();

class ZRLogFile : public std::enable_shared_from_this<ZRLogFile> {
 public:
  /// `logFileWithName:` for the write path: the cached file for `name`, or a
  /// new file "<escaped name>.<stamp>.log". The name (a log type name or a
  /// business type, which is outside input) is escaped so that it can never
  /// leave the log directory or be taken for a stamp.
  static std::shared_ptr<ZRLogFile> logFileWithName(const std::string& name);

  /// `logFileWithName:` for a file found in the directory: reopens
  /// "<fileName>.log" (fileName without the ".log" extension), no stamp added.
  static std::shared_ptr<ZRLogFile> logFileWithExistingFileName(const std::string& fileName);

  /// The business type or type name a file name stands for: its first
  /// "."-separated component, unescaped.
  static std::string nameForFileName(std::string_view fileName);
  /// The creation stamp of a file name (its second component), if any.
  static std::optional<std::string> stampForFileName(std::string_view fileName);

  /// `checkCode`: the six-character run code of this process.
  static const std::string& checkCode();

  ~ZRLogFile();
  ZRLogFile(const ZRLogFile&) = delete;
  ZRLogFile& operator=(const ZRLogFile&) = delete;

  /// `removeWeakCache`: the next logFileWithName for this name creates a new file.
  void removeWeakCache();

  /// `writeLog:` — appends the record; answers its index, or nothing when the
  /// record is not to be uploaded (not uploadable / outside the time window:
  /// it is written all the same) or was not written.
  std::shared_ptr<ZRLogIndex> writeLog(std::string_view line);

  /// `dataForIndex:` — the record text without its line feed.
  std::optional<platform::Bytes> dataForIndex(const ZRLogIndex& index);
  /// `markIndex:` — sets the record's sent flag to '1'.
  void markIndex(ZRLogIndex& index);
  /// `makeUnSyncLogIndex` — every record whose flag is '0', in file order.
  std::vector<std::shared_ptr<ZRLogIndex>> makeUnSyncLogIndex();
  /// `indexFromOffset:` — the record whose header starts at `recordStart`.
  std::shared_ptr<ZRLogIndex> indexFromOffset(std::uint64_t recordStart);

  void markFile();
  bool isMarked();
  bool isUsing();
  bool isExist() const;
  bool shouldFlush() const { return triggerCount_ != 0 && unSyncCount_ >= triggerCount_; }
  /// "name = %@, uploadable = %d, triggerCount = %lu"
  std::string description() const;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  const std::string& filePath() const { return filePath_; }
  bool uploadable() const { return uploadable_; }
  void setUploadable(bool v) { uploadable_ = v; }
  bool editable() const { return editable_; }
  void setEditable(bool v) { editable_ = v; }
  std::uint64_t triggerCount() const { return triggerCount_; }
  void setTriggerCount(std::uint64_t v) { triggerCount_ = v; }
  using TimeFilter = std::function<bool(double)>;
  const TimeFilter& timeFilter() const { return timeFilter_; }
  void setTimeFilter(TimeFilter f) { timeFilter_ = std::move(f); }
  std::int64_t size() const { return size_; }
  std::uint64_t unSyncCount() const { return unSyncCount_; }
  void setUnSyncCount(std::uint64_t v) { unSyncCount_ = v; }

  struct Access;

 private:
  ZRLogFile() = default;

  int fd_ = -1;
  std::string name_;
  std::string filePath_;
  bool uploadable_ = false;
  bool editable_ = true;
  std::uint64_t triggerCount_ = 0;
  TimeFilter timeFilter_;
  std::int64_t size_ = 0;
  std::uint64_t unSyncCount_ = 0;
};

}  // namespace trelwick
