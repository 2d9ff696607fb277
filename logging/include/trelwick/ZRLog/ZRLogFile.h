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
// removeWeakCache runs on the log pipeline's serial executor; the ones that
// read or write the file are fatal elsewhere when the confinement checks are
// on (TRELWICK_DCHECK_ON_EXECUTOR). Descriptors are bounded: at most
// kMaxOpenDescriptors files hold one open, the least recently used is closed
// to make room, and each operation reopens its file when needed; the set of
// open descriptors is locked.
//
// Nothing here throws into its caller: failures answer nothing (an empty
// pointer, std::nullopt, false) and write one line to the host diagnostic log
// under the tag "LogMonitor".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.h"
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
  /// The log manager's delivery ledger: the write's number in this process
  /// (from 1), 0 for a record read back from a file.
  std::uint64_t sequence = 0;

  /// `uniqueId`: "%@_%lu" of the file path and offset; "" without a file.
  /// Made when asked, so a pending record does not carry its path.
  std::string uniqueId() const;

  /// "%c_%16f_%8lu_%lu" of flag, time, length and offset.
  std::string description() const;
};

/// The log directory for a library directory: `libraryDirectory` + "/log",
/// when `libraryDirectory` is an absolute path other than "/" without "." or
/// ".." components (repeated and trailing slashes are dropped: "/a//b/" gives
/// "/a/b/log"); nothing otherwise (an empty library directory would make it
/// "/log", a relative one would follow the working directory).
std::optional<std::string> ZRLogResolveLogDirectory(std::string_view libraryDirectory);

/// The one log directory of the process: ZRLogResolveLogDirectory of the
/// library directory, worked out on first use and kept. Every part (writes,
/// start-up checks, housekeeping) uses it. When the library directory cannot
/// give one, one line says so on the host diagnostic log and no record is
/// kept anywhere: every file open answers nothing (without a line of its own).
const std::optional<std::string>& ZRLogDirectoryPath();

/// A descriptor of the log directory (O_DIRECTORY), opened below the library
/// directory without following a link in the place of "log"; with `create`,
/// the directory (parents included, mode 0700) is made when missing. -1 when
/// the directory was refused or cannot be opened: an invalid descriptor.
platform::FileDescriptor ZRLogOpenLogDirectory(bool create);

/// `ZRLogDir`: the directory "log" in the application's library directory
/// (ZRLogDirectoryPath), "" when refused. Every call creates the directory
/// (parents included, mode 0700) when it is missing. Files have no protection
/// class on Linux, so there is no protection attribute to keep at "none".
std::string ZRLogDir();

class ZRLogFile : public std::enable_shared_from_this<ZRLogFile> {
 public:
  /// Size of the file header and of a record header.
  static constexpr std::uint64_t kFileHeaderSize = 17;
  static constexpr std::uint64_t kRecordHeaderSize = 29;
  /// The longest line writeLog accepts: its length field (L + 1) must fit in
  /// eight digits. Longer lines are refused (nothing written, nothing answered).
  static constexpr std::uint64_t kMaxLineLength = 99'999'998;

  /// At most this many log files hold an open descriptor at once. The others
  /// keep their state (path, append position, policy) and reopen on demand,
  /// taking the descriptor of the file used least recently.
  static constexpr std::size_t kMaxOpenDescriptors = 32;
  /// The longest escaped name a new file can have: with ".<16-digit stamp>.log"
  /// the file name stays within NAME_MAX (255 bytes).
  static constexpr std::size_t kMaxEscapedNameLength = 255 - 21;

  /// `logFileWithName:` for the write path: the cached file for `name`, or a
  /// new file "<escaped name>.<stamp>.log". The name (a log type name or a
  /// business type, which is outside input) is escaped (see escapeName) so that
  /// it can never leave the log directory or be taken for a stamp. The stamp is
  /// "%.6f" of the wall time without the point; a new file is always a new file
  /// on disk (when the stamped name exists already, the stamp is moved on by
  /// one microsecond). An empty name answers nothing; so does a name whose
  /// escaped form is longer than kMaxEscapedNameLength, without trying to open
  /// anything, reported to the host diagnostic log once per name and process.
  static std::shared_ptr<ZRLogFile> logFileWithName(const std::string& name);

  /// The first component of a new file's name for `name`: '%', '/', '.', control
  /// characters (DEL included) and every byte that is not part of a valid UTF-8
  /// sequence become "%XX" (upper-case hex); valid UTF-8 stays as it is.
  static std::string escapeName(std::string_view name);

  /// `logFileWithName:` for a file found in the directory: reopens the existing
  /// "<fileName>.log" (fileName without the ".log" extension), no stamp added.
  /// Answers nothing for an empty name, a name with '/', "..", or a NUL byte,
  /// and a file that does not exist (it is never created here). Only a regular
  /// file of the log directory with a single link is opened, never through a
  /// symbolic link (nor a hard link to a file elsewhere, a FIFO or a device).
  /// Cached apart from the write path's names: `name()` is fileName.
  static std::shared_ptr<ZRLogFile> logFileWithExistingFileName(const std::string& fileName);

  /// The business type or type name a file name stands for: its first
  /// "."-separated component, unescaped.
  static std::string nameForFileName(std::string_view fileName);
  /// The creation stamp of a file name: its second component, when that is
  /// made of digits only.
  static std::optional<std::string> stampForFileName(std::string_view fileName);

  /// `checkCode`: the six-character run code of this process.
  static const std::string& checkCode();

  ~ZRLogFile();
  ZRLogFile(const ZRLogFile&) = delete;
  ZRLogFile& operator=(const ZRLogFile&) = delete;

  /// `removeWeakCache`: the next logFileWithName for this name creates a new file.
  /// Removes the entry only while it still stands for this file.
  void removeWeakCache();

  /// `writeLog:` — appends the record (the line's bytes as they are, NUL bytes
  /// included) with one write at the end of the file; answers its index, or
  /// nothing when the record is not to be uploaded (not uploadable / outside
  /// the time window: it is written all the same) or was not written (line too
  /// long, or a short write: the file is cut back to its length before the
  /// append, so it stays sound and `size` is unchanged).
  std::shared_ptr<ZRLogIndex> writeLog(std::string_view line);

  /// The executor's batch append, for the records of one executor pass:
  /// appendDeferred takes a record as writeLog would write it (the time and
  /// the upload decision of now) and keeps it in memory; flushAppends writes
  /// every record taken since with one write at the end of the file and
  /// answers, per record in order, what writeLog would have answered. A short
  /// write cuts the file back to the end of the last whole record written;
  /// the records after it are not written (reported, answered as nothing),
  /// just as a short single append. Every other operation on the file (read,
  /// mark, scan, cut, single append: whatever takes its descriptor) first has
  /// the taken records written, through the drain set with
  /// setDeferredAppendsDrain, so it never sees the file without them.
  /// appendDeferred answers false, taking nothing, for a line writeLog refuses.
  bool appendDeferred(std::string_view line);
  std::vector<std::shared_ptr<ZRLogIndex>> flushAppends();
  bool hasDeferredAppends() const { return !deferredRecords_.empty(); }
  /// The bytes taken and not yet written.
  std::size_t deferredBytes() const { return deferredBytes_.size(); }
  /// The write path's function that writes every file's taken records and
  /// hands their indexes on. Set once, before the first appendDeferred.
  static void setDeferredAppendsDrain(void (*drain)());

  /// `dataForIndex:` — the record text without its line feed; nothing when
  /// `length` is 0, when the text would reach past the end of the file, or on a
  /// short read.
  std::optional<platform::Bytes> dataForIndex(const ZRLogIndex& index);
  /// `markIndex:` — sets the record's sent flag to '1' when the record header
  /// at `offset` - 29 is sound, of the index's length, and its flag is '0'.
  void markIndex(ZRLogIndex& index);
  /// The record's sent flag as the file holds it now: one positioned read of
  /// the byte at `offset` - 29. Nothing when it cannot be read or is neither
  /// '0' nor '1'. (Another index object for the same record may have marked it.)
  std::optional<char> sentFlagForIndex(const ZRLogIndex& index);
  /// `makeUnSyncLogIndex` — every record whose flag is '0', in file order, up
  /// to the first record that is not sound (see indexFromOffset).
  std::vector<std::shared_ptr<ZRLogIndex>> makeUnSyncLogIndex();
  /// `indexFromOffset:` — the record whose header starts at `recordStart`, when
  /// it is sound: flag '0' or '1', the three '_', only leading blanks and
  /// digits in the length field (at least 1), leading blanks, an optional '-',
  /// digits and one optional '.' in the time field, the whole record inside
  /// the file and its last byte a line feed.
  std::shared_ptr<ZRLogIndex> indexFromOffset(std::uint64_t recordStart);

  /// A record header as the file holds it ("%c_%8lu_%17f_" of the sent flag,
  /// the text length + 1 and the record time).
  struct RecordHeader {
    char flag = '0';
    std::uint64_t length = 0;
    /// Nothing when the time field is not sound.
    std::optional<double> time;
  };
  /// The one parser of the record-header format, for the kRecordHeaderSize
  /// bytes of a header: nothing unless looksLikeRecordHeader and the length
  /// field holds leading blanks and digits only (at least one). The time field
  /// (leading blanks, an optional '-', digits, optionally '.' and digits) is
  /// answered when it is sound.
  static std::optional<RecordHeader> parseRecordHeader(std::string_view bytes);
  /// The quick test of a scan: at least kRecordHeaderSize bytes, a flag '0' or
  /// '1', and '_' at 1, 10 and 28.
  static bool looksLikeRecordHeader(std::string_view bytes);
  /// The record header at `recordStart` as parseRecordHeader reads it; nothing
  /// on an error or a short read.
  std::optional<RecordHeader> recordHeaderAt(std::uint64_t recordStart);
  /// Exactly `size` bytes at `offset`; nothing on an error or an early end.
  std::optional<std::string> bytesAt(std::uint64_t offset, std::size_t size);
  /// The length of the file on disk; nothing when it cannot be read.
  std::optional<std::uint64_t> lengthOnDisk();
  /// Cuts the file back to `length` bytes. Only for files no process appends
  /// to any more (the tracked append position is not moved).
  bool truncate(std::uint64_t length);

  /// `markFile`: writes the finished header "1000000000000000\n".
  void markFile();
  /// `isMarked`: the file mark is '1'.
  bool isMarked();
  /// `isUsing`: the file is open (mark '0') and carries this process's run code.
  bool isUsing();
  bool isExist() const;
  bool shouldFlush() const { return triggerCount_ != 0 && unSyncCount_ >= triggerCount_; }
  /// "name = %@, uploadable = %d, triggerCount = %lu"
  std::string description() const;

  /// A descriptor of the file, held open while the lease lives: it is not
  /// closed to make room for another file meanwhile. -1 when the file cannot be
  /// reopened (the diagnostic log says why). Converts to the descriptor, so a
  /// call such as `::fstat(file.fd(), &st)` holds it for that call; keep the
  /// lease itself for anything longer.
  class Descriptor {
   public:
    Descriptor() = default;
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    int get() const { return fd_; }
    operator int() const { return fd_; }  // NOLINT(google-explicit-constructor): a descriptor in calls

   private:
    friend class ZRLogFile;
    Descriptor(ZRLogFile* file, int fd) : file_(file), fd_(fd) {}
    ZRLogFile* file_ = nullptr;
    int fd_ = -1;
  };
  Descriptor fd();
  /// Whether the file holds an open descriptor now (it may be closed to bound
  /// the descriptors of the process, and reopens on demand).
  bool hasOpenDescriptor() const;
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

  /// "%@_%lu" of the file path and `offset`: the uniqueId of the record there.
  std::string uniqueIdFor(std::uint64_t offset) const;

  struct Access;

 private:
  ZRLogFile() = default;
  static std::shared_ptr<ZRLogFile> openFile(std::string name, std::string cacheKey, bool existing);
  /// The cached file for `key`, or `name` opened (or reopened when `existing`) and cached under it.
  static std::shared_ptr<ZRLogFile> cachedOrOpened(const std::string& name, std::string key, bool existing);
  /// A header at `recordStart` whose time field is sound too.
  static bool readRecordHeader(int fd, std::uint64_t recordStart, RecordHeader& header);
  std::shared_ptr<ZRLogIndex> indexFromOffset(int fd, std::uint64_t recordStart, std::uint64_t fileEnd);
  /// fd() without writing the taken records first (flushAppends itself).
  Descriptor descriptor();
  /// Appends the record's bytes ("%c_%8lu_%17f_" header, line, line feed) to
  /// `out`; false (with one diagnostic line) when the line is refused.
  bool appendRecordBytes(std::string_view line, double time, std::string& out) const;
  /// Whether a record written at `time` joins no pending list (not
  /// uploadable, outside the time window).
  bool excludedAt(double time) const;
  /// Enters the descriptor of a file just opened in the set of open descriptors.
  void adoptDescriptor();
  /// Opens the file again after its descriptor was closed; it must be the same file.
  int reopenDescriptor();
  /// Closes the descriptors of files no lease holds, least recently used first,
  /// until fewer than `keep` are open.
  static void closeIdleDescriptors(std::size_t keep);

  /// The open descriptor or -1; guarded by the lock of the descriptor set.
  int fd_ = -1;
  /// Leases of the descriptor now held (a descriptor in use is never closed).
  std::atomic<int> leases_{0};
  /// Identity of the file opened first: a reopened descriptor must be the same file.
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  /// Position in the descriptor set's use order, while the descriptor is open.
  std::list<ZRLogFile*>::iterator lruEntry_;
  bool inLru_ = false;
  std::string name_;
  /// The key of this file in the file cache.
  std::string cacheKey_;
  std::string filePath_;
  /// Where the next record goes: the end of the file as this object knows it.
  std::uint64_t appendPosition_ = 0;
  bool uploadable_ = false;
  bool editable_ = true;
  std::uint64_t triggerCount_ = 0;
  TimeFilter timeFilter_;
  std::int64_t size_ = 0;
  std::uint64_t unSyncCount_ = 0;
  /// Records taken by appendDeferred: their bytes, and per record where its
  /// bytes end, its line length, time and upload decision.
  struct DeferredRecord {
    std::uint64_t end = 0;
    std::uint64_t lineLength = 0;
    double time = 0;
    bool excluded = false;
  };
  std::string deferredBytes_;
  std::vector<DeferredRecord> deferredRecords_;
};

}  // namespace trelwick
