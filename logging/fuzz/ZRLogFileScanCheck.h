#pragma once
// One run of the log-file scan fuzz target, shared by the libFuzzer program
// (ZRLogFileScanFuzzer.cpp) and the smoke test of the normal build
// (tests/ZRLogFileScanFuzzTest.cpp).
//
// checkScanInput(data, size) writes an open file header and the bytes as a
// log file in ZRLogDir(), reopens it by its file name and checks the store
// against a plain reading of the same bytes held in memory:
//   - makeUnSyncLogIndex finds exactly the undelivered sound records before
//     the first unsound one: inside the file, in file order, no overlap;
//   - indexFromOffset answers exactly for sound record starts;
//   - dataForIndex reads each text back; an index past the end or of length 0
//     answers nothing;
//   - markIndex changes exactly the flag bytes of the records it marks, and
//     only for an index that matches the record;
//   - an append lands after the bytes and reads back.
// It answers what broke, or an empty text when every check held.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/DiagnosticSink.h"
#include "platform/Format.h"
#include "trelwick/ZRLog/ZRLogFile.h"

namespace trelwick::fuzzing {

/// The file every run writes (reopened by this name, without ".log").
inline constexpr std::string_view kScanFileName = "fuzz.1767225600000000";
inline constexpr std::string_view kOpenHeader = "0000000000000000\n";

/// A sink that drops every line: the runs provoke diagnostics on purpose.
class DiscardingSink final : public host::DiagnosticSink {
 public:
  void write(std::string_view, int, std::string_view) override {}
};

/// One record as the store writes it: "%c_%8lu_%17f_" of flag, text length + 1
/// and time, the text, a line feed.
inline std::string makeRecord(char flag, std::string_view text, double time) {
  std::string record = platform::stringWithFormat("%c_%8lu_%17f_", flag, text.size() + 1, time);
  record.append(text);
  record.push_back('\n');
  return record;
}

struct ReferenceRecord {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  char flag = '0';
  double time = 0;
};

/// The record starting at `start` of the bytes in memory, when it is sound.
inline std::optional<ReferenceRecord> referenceRecordAt(std::string_view file, std::uint64_t start) {
  if (start > file.size() || file.size() - start < 30) return std::nullopt;
  const std::string_view h = file.substr(start, 29);
  if (h[0] != '0' && h[0] != '1') return std::nullopt;
  if (h[1] != '_' || h[10] != '_' || h[28] != '_') return std::nullopt;
  // Length: blanks, then digits to the end of the field.
  std::string_view len = h.substr(2, 8);
  while (!len.empty() && len.front() == ' ') len.remove_prefix(1);
  if (len.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Time: blanks, optional '-', digits, optional '.' and digits.
  std::string_view time = h.substr(11, 17);
  while (!time.empty() && time.front() == ' ') time.remove_prefix(1);
  std::string_view rest = time;
  if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  rest.remove_prefix(digits);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  if (!rest.empty()) return std::nullopt;
  if (length == 0 || length > file.size() - start - 29) return std::nullopt;
  if (file[start + 29 + length - 1] != '\n') return std::nullopt;
  return ReferenceRecord{start, length, h[0], std::strtod(std::string(time).c_str(), nullptr)};
}

/// Every sound record from offset 17 up to the first unsound one.
inline std::vector<ReferenceRecord> referenceScan(std::string_view file) {
  std::vector<ReferenceRecord> out;
  std::uint64_t position = 17;
  while (auto record = referenceRecordAt(file, position)) {
    out.push_back(*record);
    position = record->start + 29 + record->length;
  }
  return out;
}

/// Replaces the file's bytes. The file is overwritten and then cut to size
/// rather than opened with O_TRUNC: freeing its blocks on every run is slow on
/// file systems that discard freed blocks.
inline bool writeWholeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool cut = ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  ::close(fd);
  return cut && done == bytes.size();
}

inline std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct ScanOutcome {
  /// Empty when every check held.
  std::string broken;
  /// Sound records in the bytes, and how many of them the scan answered (undelivered ones).
  std::size_t soundRecords = 0;
  std::size_t undelivered = 0;
};

inline ScanOutcome checkScanInput(const std::uint8_t* data, std::size_t size) {
  ScanOutcome outcome;
  auto fail = [&](std::string what) {
    outcome.broken = std::move(what);
    return outcome;
  };
  const std::string path = ZRLogDir() + "/" + std::string(kScanFileName) + ".log";
  std::string file(kOpenHeader);
  if (size > 0) file.append(reinterpret_cast<const char*>(data), size);
  if (!writeWholeFile(path, file)) return fail("cannot write the input file");

  auto logFile = ZRLogFile::logFileWithExistingFileName(std::string(kScanFileName));
  if (!logFile) return fail("reopening the file answered nothing");

  const auto expected = referenceScan(file);
  outcome.soundRecords = expected.size();
  std::vector<ReferenceRecord> expectedUndelivered;
  for (const auto& record : expected) {
    if (record.flag == '0') expectedUndelivered.push_back(record);
  }

  auto indexes = logFile->makeUnSyncLogIndex();
  outcome.undelivered = indexes.size();
  if (indexes.size() != expectedUndelivered.size()) {
    return fail(
        platform::stringWithFormat("scan found %lu records, expected %lu", indexes.size(), expectedUndelivered.size()));
  }
  std::uint64_t previousEnd = 17;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const ZRLogIndex& index = *indexes[i];
    const ReferenceRecord& want = expectedUndelivered[i];
    if (index.offset < 17 + 29 || index.offset - 29 < previousEnd) return fail("index overlaps or is out of order");
    if (index.length == 0 || index.length > file.size() || index.offset > file.size() - index.length) {
      return fail("index reaches past the end of the file");
    }
    if (index.offset != want.start + 29 || index.length != want.length || index.flag != '0' ||
        index.time != want.time || index.file != logFile) {
      return fail(
          platform::stringWithFormat("index %lu differs: %@ (file offset %lu)", i, index.description(), want.start));
    }
    if (index.uniqueId() != platform::stringWithFormat("%@_%lu", logFile->filePath(), index.offset)) {
      return fail("uniqueId differs");
    }
    previousEnd = index.offset + index.length;
    const auto text = logFile->dataForIndex(index);
    if (!text || std::string_view(reinterpret_cast<const char*>(text->data()), text->size()) !=
                     std::string_view(file).substr(index.offset, index.length - 1)) {
      return fail(platform::stringWithFormat("dataForIndex of record %lu differs", i));
    }
  }

  // indexFromOffset answers exactly at sound starts: the recorded ones and a
  // few taken from the input.
  std::vector<std::uint64_t> starts;
  for (const auto& record : expected) starts.push_back(record.start);
  for (std::size_t i = 0; i + 2 <= size && starts.size() < expected.size() + 8; i += 7) {
    starts.push_back((static_cast<std::uint64_t>(data[i]) << 8 | data[i + 1]) % (file.size() + 40));
  }
  for (std::uint64_t start : starts) {
    const auto index = logFile->indexFromOffset(start);
    const auto want = referenceRecordAt(file, start);
    if (static_cast<bool>(index) != want.has_value()) {
      return fail(platform::stringWithFormat("indexFromOffset(%lu) answered %d, expected %d", start,
                                             static_cast<bool>(index), want.has_value()));
    }
    if (index && (index->offset != start + 29 || index->length != want->length || index->flag != want->flag)) {
      return fail(platform::stringWithFormat("indexFromOffset(%lu) differs", start));
    }
  }

  // Indexes that do not fit the file answer nothing and change nothing.
  ZRLogIndex huge;
  huge.offset = 17 + 29;
  huge.length = std::uint64_t{1} << 40;
  if (logFile->dataForIndex(huge)) return fail("dataForIndex answered for a length past the end");
  ZRLogIndex empty;
  empty.offset = 17 + 29;
  if (logFile->dataForIndex(empty)) return fail("dataForIndex answered for length 0");
  logFile->markIndex(huge);
  if (!indexes.empty()) {
    ZRLogIndex wrongLength = *indexes.front();
    wrongLength.length += 1;
    logFile->markIndex(wrongLength);
    if (wrongLength.flag != '0') return fail("markIndex marked an index of another length");
  }

  // Mark every other undelivered record: exactly those flag bytes change.
  std::string afterMarks = file;
  std::vector<std::shared_ptr<ZRLogIndex>> stillUndelivered;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (i % 2 == 0) {
      logFile->markIndex(*indexes[i]);
      logFile->markIndex(*indexes[i]);  // twice is harmless
      if (indexes[i]->flag != '1') return fail("markIndex left the flag at '0'");
      afterMarks[indexes[i]->offset - 29] = '1';
    } else {
      stillUndelivered.push_back(indexes[i]);
    }
  }
  const auto onDisk = readWholeFile(path);
  if (!onDisk || *onDisk != afterMarks) return fail("marking changed other bytes than the flags");
  const auto rescan = logFile->makeUnSyncLogIndex();
  if (rescan.size() != stillUndelivered.size()) return fail("a rescan after marking differs");
  for (std::size_t i = 0; i < rescan.size(); ++i) {
    if (rescan[i]->offset != stillUndelivered[i]->offset) return fail("a rescan after marking differs");
  }

  // An append goes after every byte of the file and reads back.
  logFile->setUploadable(true);
  const auto appended = logFile->writeLog("fuzz");
  if (!appended || appended->offset != afterMarks.size() + 29 || appended->length != 5) {
    return fail("the append did not land at the end of the file");
  }
  const auto appendedText = logFile->dataForIndex(*appended);
  if (!appendedText ||
      std::string_view(reinterpret_cast<const char*>(appendedText->data()), appendedText->size()) != "fuzz") {
    return fail("the appended record does not read back");
  }
  const auto afterAppend = readWholeFile(path);
  if (!afterAppend || afterAppend->size() != afterMarks.size() + 34 ||
      afterAppend->compare(0, afterMarks.size(), afterMarks) != 0) {
    return fail("the append changed the bytes before it");
  }
  return outcome;
}

}  // namespace trelwick::fuzzing
