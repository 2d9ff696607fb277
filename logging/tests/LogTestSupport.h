#pragma once
// Helpers for the log pipeline's tests: formatters, contexts, and a reader of
// log files on disk that checks every byte independently of the file store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/HostServices.h"
#include "host/testing/RecordingSink.h"
#include "platform/FileDescriptor.h"
#include "platform/Value.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLoggingContext.h"

namespace trelwick::testing {

/// The line is the log dictionary's "line" entry; records which thread and
/// whether on the executor it ran.
class LineFormatter final : public ZRLogFormatter {
 public:
  std::string stringFromLog(platform::Dictionary& logDict) override {
    ranOnExecutor = ZRLogSerialExecutor::isOnExecutor();
    return logDict.get("line").stringValue();
  }
  bool ranOnExecutor = false;  // read after a barrier
};

/// A fixed line for every record.
class FixedFormatter final : public ZRLogFormatter {
 public:
  explicit FixedFormatter(std::string line) : line_(std::move(line)) {}
  std::string stringFromLog(platform::Dictionary&) override { return line_; }

 private:
  std::string line_;
};

inline std::shared_ptr<ZRLoggingContext> makeContext(std::int32_t logType, std::string bizType, std::string line,
                                                     platform::Dictionary extra = {}, std::uint64_t perUploadNum = 0) {
  static const auto formatter = std::make_shared<LineFormatter>();
  auto context = std::make_shared<ZRLoggingContext>();
  context->logType = logType;
  context->formatter = formatter;
  context->logDict = std::make_shared<platform::Dictionary>(std::move(extra));
  context->logDict->set("line", platform::Value(std::move(line)));
  context->perUploadNum = perUploadNum;
  context->bizType = std::move(bizType);
  return context;
}

/// Waits until everything queued on the executor so far has run.
inline void drainExecutor() {
  ZRLogSerialExecutor::executeTaskSync([] {});
}

/// Runs `f` on the executor and answers what it returns.
template <class F>
auto onExecutor(F f) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    ZRLogSerialExecutor::executeTaskSync([&] { f(); });
  } else {
    R result{};
    ZRLogSerialExecutor::executeTaskSync([&] { result = f(); });
    return result;
  }
}

/// The records the manager holds for upload: those of `bizType`, or with ""
/// those of the list without business type.
inline std::size_t pendingCount(const std::string& bizType) {
  return onExecutor([&]() -> std::size_t {
    auto& manager = ZRLogManager::sharedInstance();
    if (bizType.empty()) return manager.indexArray()->size();
    auto& dict = manager.bizTypeDictionary();
    auto found = dict.find(bizType);
    return found == dict.end() ? 0 : found->second->size();
  });
}

inline std::shared_ptr<host::testing::RecordingSink> installRecordingSink() {
  auto sink = std::make_shared<host::testing::RecordingSink>();
  host::HostServices services;
  services.sink = sink;
  host::installHostServices(services);
  return sink;
}

inline std::string readWholeFile(const std::string& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

/// The ".log" files directly in `dir`, sorted by file name.
inline std::vector<std::string> logFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (std::string& name : platform::DirectoryReader::open(dir).names()) {
    if (name.size() > 4 && name.ends_with(".log")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// Every regular file under `root`, recursively (full paths).
inline void walkFiles(const std::string& root, std::vector<std::string>& out) {
  auto reader = platform::DirectoryReader::open(root);
  while (auto entry = reader.next()) {
    std::string path = root + "/" + entry->name;
    if (entry->type == platform::FileType::Directory) {
      walkFiles(path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

struct DiskRecord {
  std::string fileName;
  char flag = '0';
  double time = 0;
  std::string text;
};

struct DiskScan {
  std::vector<std::string> files;   // file names in stamp order
  std::vector<DiskRecord> records;  // in file order, files in stamp order
  /// Files whose bytes are not a header followed by whole, sound records.
  std::vector<std::string> damaged;
};

namespace detail {
inline bool parseField(std::string_view field, bool allowPoint, double& out) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  if (i == field.size()) return false;
  std::string digits(field.substr(i));
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (allowPoint && c == '.'))) return false;
  }
  out = std::stod(digits);
  return true;
}
}  // namespace detail

/// Reads every log file of `name` (the name the write path was given) in the
/// log directory, checking the file header and each record's bytes.
inline DiskScan scanLogFiles(std::string_view name) {
  DiskScan scan;
  const std::string dir = ZRLogDir();
  for (const std::string& fileName : logFilesIn(dir)) {
    if (ZRLogFile::nameForFileName(fileName) != name) continue;
    scan.files.push_back(fileName);
  }
  // Stamps are all sixteen digits here, so name order is stamp order.
  for (const std::string& fileName : scan.files) {
    const std::string bytes = readWholeFile(dir + "/" + fileName);
    bool sound = bytes.size() >= 17 && (bytes[0] == '0' || bytes[0] == '1') && bytes[16] == '\n';
    std::size_t p = 17;
    while (sound && p < bytes.size()) {
      if (bytes.size() - p < 30) {
        sound = false;
        break;
      }
      std::string_view head(bytes.data() + p, 29);
      double length = 0, time = 0;
      if ((head[0] != '0' && head[0] != '1') || head[1] != '_' || head[10] != '_' || head[28] != '_' ||
          !detail::parseField(head.substr(2, 8), false, length) ||
          !detail::parseField(head.substr(11, 17), true, time) || length < 1 ||
          p + 29 + static_cast<std::size_t>(length) > bytes.size() ||
          bytes[p + 29 + static_cast<std::size_t>(length) - 1] != '\n') {
        sound = false;
        break;
      }
      scan.records.push_back(
          DiskRecord{fileName, head[0], time, bytes.substr(p + 29, static_cast<std::size_t>(length) - 1)});
      p += 29 + static_cast<std::size_t>(length);
    }
    if (!sound) scan.damaged.push_back(fileName);
  }
  return scan;
}

/// The records of every log file in the log directory.
inline std::size_t totalRecordCount() {
  std::vector<std::string> names;
  for (const std::string& fileName : logFilesIn(ZRLogDir())) {
    std::string name = ZRLogFile::nameForFileName(fileName);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::size_t count = 0;
  for (const std::string& name : names) count += scanLogFiles(name).records.size();
  return count;
}

/// The texts of the records of `name`, in order.
inline std::vector<std::string> recordTexts(std::string_view name) {
  std::vector<std::string> texts;
  for (auto& record : scanLogFiles(name).records) texts.push_back(record.text);
  return texts;
}

/// A line's fields by the formatter's field list (`keys`), the "$$" end left out.
using LineFields = std::map<std::string, std::string>;

inline LineFields fieldsOf(std::string_view line, const std::vector<std::string>& keys) {
  LineFields fields;
  if (line.ends_with("$$")) line.remove_suffix(2);
  for (const std::string& key : keys) {
    const std::size_t comma = line.find(',');
    fields[key] = std::string(line.substr(0, comma));
    line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  }
  return fields;
}

/// The fields of every record in the log files named `name`, in order.
inline std::vector<LineFields> recordFields(std::string_view name, const std::vector<std::string>& keys) {
  std::vector<LineFields> records;
  for (const std::string& text : recordTexts(name)) records.push_back(fieldsOf(text, keys));
  return records;
}

}  // namespace trelwick::testing
