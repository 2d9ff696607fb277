// The method description's defaults and the class name its return type stands for.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nembril/RPC/KMRpcMethod.h"

namespace {

TEST(KMRpcMethod, DefaultsAndReturnClassName) {
  nembril::KMRpcMethod method;
  EXPECT_TRUE(method.signCheck);
  EXPECT_FALSE(method.retryable || method.isLoginRPC || method.isNSData || method.checkLogin);
  EXPECT_EQ(method.cacheStrategy, 0);
  EXPECT_EQ(method.timeoutInterval, 0);
  // No return type gives no class name, which differs from the empty name below.
  EXPECT_EQ(method.returnClassName(), std::nullopt);

  struct Case {
    const char* returnType;
    const char* className;
  };
  // The wrapping @"..." is stripped when present, so @"UserInfo" gives UserInfo, and a plain name
  // passes unchanged, dots included. An empty wrapper gives "" and not a missing value.
  for (const Case& c : {Case{"UserInfo", "UserInfo"}, Case{"@\"UserInfo\"", "UserInfo"}, Case{"@\"\"", ""},
                        Case{"com.orsalo.pb.UserInfo", "com.orsalo.pb.UserInfo"}}) {
    method.returnType = c.returnType;
    EXPECT_EQ(method.returnClassName(), c.className) << c.returnType;
  }
}

}  // namespace
