#pragma once
// ZRLoggingContext: what every write operation hands to the log pipeline
// (ZRLogManager::writeLogWithContext). Created by the caller; once handed over
// it belongs to the pipeline, which reads it on its serial executor, so the
// caller must not change it (or its log dictionary) afterwards.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Value.h"
#include "trelwick/Formatter/ZRLogFormatter.h"

namespace trelwick {

struct ZRLoggingContext {
  /// Log type number, 1 to 22 (ZRLogTypes.h); anything else is never written.
  std::int32_t logType = 0;
  /// Turns logDict into one line.
  std::shared_ptr<ZRLogFormatter> formatter;
  /// The record's fields.
  std::shared_ptr<platform::Dictionary> logDict;
  /// When non-zero, overrides the upload trigger count of the chosen file.
  std::uint64_t perUploadNum = 0;
  /// Business type; when non-empty it names the file and the upload batch.
  std::string bizType;
};

}  // namespace trelwick
