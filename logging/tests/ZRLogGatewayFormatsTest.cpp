// The reference gateway decodes records with field tables of its own (for its
// web view): they must name the fields of every formatter in line order, and
// a line each formatter writes must decode as its kind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/RecordFormats.h"
#include "platform/Value.h"
#include "trelwick/Formatter/SLMonitorLogFormater.h"
#include "trelwick/Formatter/ZRLogFormatter.h"
#include "trelwick/Formatter/ZRLogFormatterCrash.h"
#include "trelwick/Formatter/ZRLogFormatterDiagnose.h"
#include "trelwick/Formatter/ZRLogFormatterPerformance.h"
#include "trelwick/Formatter/ZRNetFormater.h"

namespace trelwick {
namespace {

TEST(ZRLogGatewayFormatsTest, TheGatewaysFieldTablesMatchEveryFormatter) {
  struct Case {
    const char* kind;
    const std::vector<std::string>& keys;
    std::shared_ptr<ZRLogFormatter> formatter;
  };
  const std::vector<Case> cases = {
      {"behavior", ZRLogFormatter::keyPaths(), std::make_shared<ZRLogFormatter>()},
      {"performance", ZRLogFormatterPerformance::keyPaths(), std::make_shared<ZRLogFormatterPerformance>()},
      {"crash", ZRLogFormatterCrash::keyPaths(), std::make_shared<ZRLogFormatterCrash>()},
      {"diagnose", ZRLogFormatterDiagnose::keyPaths(), std::make_shared<ZRLogFormatterDiagnose>()},
      {"monitor", SLMonitorLogFormater::keyPaths(), std::make_shared<SLMonitorLogFormater>()},
      {"netflow", ZRNetFormater::keyPaths(), std::make_shared<ZRNetFormater>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const gateway::RecordFormat* format = gateway::recordFormatNamed(c.kind);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(std::vector<std::string>(format->fields.begin(), format->fields.end()), c.keys);

    platform::Dictionary record{{"actionID", "clicked"}, {"statusMsg", "a,b$c\nd"}};
    std::string line = c.formatter->stringFromLog(record);
    ASSERT_TRUE(line.ends_with("$$")) << line;
    line.resize(line.size() - 2);
    const gateway::DecodedRecord decoded = gateway::decodeRecord(line);
    ASSERT_NE(decoded.format, nullptr) << decoded.problem << ": " << line;
    EXPECT_EQ(decoded.format->name, c.kind);
  }
}

}  // namespace
}  // namespace trelwick
