#pragma once
// ZRLogFormatter: turns a log dictionary into one log line. The write path
// only needs stringFromLog; the field lists, fill steps and escaping of each
// record kind live in the formatter classes.

#include <memory>
#include <string>

#include "platform/Value.h"

namespace trelwick {

class ZRLogFormatter {
 public:
  virtual ~ZRLogFormatter() = default;

  /// `stringFromLog:` — the line for `logDict` (possibly empty). May throw; the
  /// write path treats a throw as the empty line.
  virtual std::string stringFromLog(platform::Dictionary& logDict) = 0;
};

}  // namespace trelwick
