// Runs the quick start of docs/INTEGRATION.md (built from the page itself)
// against the reference gateway and checks that its three records arrived.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gateway/Gateway.h"
#include "platform/Sandbox.h"

namespace {

TEST(QuickStart, ItsRecordsReachTheGateway) {
  const std::string home = platform::homeDirectory();
  gateway::GatewayOptions options;
  options.databasePath = home + "/gateway.db";
  gateway::Gateway gw(options);
  ASSERT_TRUE(gw.start());

  const std::string command = "ORSALO_HOME=" + home + "/app " + QUICK_START_EXECUTABLE + " " + gw.baseURL() + "/ >" +
                              home + "/out.txt 2>" + home + "/err.txt";
  const int status = std::system(command.c_str());
  std::ifstream out(home + "/out.txt");
  std::stringstream text;
  text << out.rdbuf();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  EXPECT_EQ(text.str(), "delivered; 0 records not yet accepted\n");

  for (const char* biz : {"order", "performance", "crash"}) {
    EXPECT_FALSE(gw.records({.bizCode = biz, .acceptedOnly = true}).empty()) << biz;
  }
}

}  // namespace
