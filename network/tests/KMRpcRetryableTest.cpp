// The retryable map: loaded from persistence, changed by add and remove (no-ops leave the change
// mark alone), saved only after a change, on the background and terminate notifications, and
// neither lost nor raced when changes come while it is saved.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "nembril/RPC/KMRpcConfigManager.h"
#include "nembril/RPC/KMRpcUtils.h"
#include "nembril/testing/FakeNetworkServices.h"
#include "platform/NotificationCenter.h"

namespace {

using nembril::KMRpcConfigManager;
using platform::Value;

class KMRpcRetryableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nembril::NetworkServices services;
    services.persistence = persistence_;
    nembril::installNetworkServices(services);
  }

  std::vector<std::string> savedTypes(std::size_t save) const {
    return persistence_->saves().at(save).object.asDictionary()->keys();
  }

  std::shared_ptr<nembril::testing::FakePersistence> persistence_ =
      std::make_shared<nembril::testing::FakePersistence>();
};

TEST_F(KMRpcRetryableTest, LoadsTheStoredMapAndTakesNothingElse) {
  persistence_->preset("RPCRetryableMapKey", false, Value(platform::Dictionary{{"op.a", "1"}}));
  KMRpcConfigManager manager;
  EXPECT_EQ(manager.retryableValueOfOperationType("op.a"), "1");
  EXPECT_EQ(manager.retryableValueOfOperationType("op.b"), std::nullopt);
  EXPECT_EQ(manager.retryableValueOfOperationType(std::nullopt), std::nullopt);
  EXPECT_FALSE(manager.resendMapChanged());

  persistence_->preset("RPCRetryableMapKey", false, Value("op.a"));
  KMRpcConfigManager notADictionary;
  EXPECT_TRUE(notADictionary.resendMap()->empty());
  // The map kept per user is another entry.
  persistence_->preset("RPCRetryableMapKey", true, Value(platform::Dictionary{{"op.u", "1"}}));
  EXPECT_TRUE(KMRpcConfigManager().resendMap()->empty());
}

TEST_F(KMRpcRetryableTest, AddRemoveAndNoOps) {
  KMRpcConfigManager manager;
  struct Step {
    std::optional<std::string> type;
    std::optional<std::string> value;
    std::vector<std::string> map;
    bool changedAfter;
  };
  const Step steps[] = {
      {"op.a", "0", {}, false},           // nothing to remove
      {"op.a", std::nullopt, {}, false},  // no value
      {std::nullopt, "1", {}, false},     // no type
      {"op.a", "1", {"op.a"}, true},      // stored
      {"op.b", "1", {"op.a", "op.b"}, true},
  };
  for (const Step& step : steps) {
    manager.addRetryableOperationType(step.type, step.value);
    EXPECT_EQ(manager.resendMap()->keys(), step.map) << step.type.value_or("-") << "=" << step.value.value_or("-");
    EXPECT_EQ(manager.resendMapChanged(), step.changedAfter);
  }
  EXPECT_EQ(manager.retryableValueOfOperationType("op.a"), "1");

  manager.saveRetryable();
  ASSERT_EQ(persistence_->saves().size(), 1u);
  EXPECT_FALSE(manager.resendMapChanged());
  // Repeating a value changes nothing; removing a missing type neither.
  manager.addRetryableOperationType("op.a", "1");
  manager.addRetryableOperationType("op.c", "0");
  EXPECT_FALSE(manager.resendMapChanged());
  manager.saveRetryable();
  EXPECT_EQ(persistence_->saves().size(), 1u);

  // "0", or any value other than "1", removes the type.
  manager.addRetryableOperationType("op.a", "0");
  manager.addRetryableOperationType("op.b", "yes");
  EXPECT_TRUE(manager.resendMap()->empty());
  EXPECT_TRUE(manager.resendMapChanged());
  // A snapshot taken before stays as it was.
  const auto before = manager.resendMap();
  manager.addRetryableOperationType("op.d", "1");
  EXPECT_TRUE(before->empty());
}

TEST_F(KMRpcRetryableTest, SavedOnBackgroundAndTerminateOnlyAfterAChange) {
  KMRpcConfigManager manager;
  manager.saveRetryableOnApplicationEvents();
  auto& center = platform::NotificationCenter::defaultCenter();

  center.post(std::string(platform::kApplicationDidEnterBackgroundNotification));
  EXPECT_TRUE(persistence_->saves().empty());

  manager.addRetryableOperationType("op.a", "1");
  center.post(std::string(platform::kApplicationDidEnterBackgroundNotification));
  ASSERT_EQ(persistence_->saves().size(), 1u);
  EXPECT_EQ(persistence_->saves()[0].key, "RPCRetryableMapKey");
  EXPECT_FALSE(persistence_->saves()[0].user);
  EXPECT_EQ(savedTypes(0), std::vector<std::string>{"op.a"});

  center.post(std::string(platform::kApplicationDidEnterBackgroundNotification));
  center.post(std::string(platform::kApplicationWillTerminateNotification));
  EXPECT_EQ(persistence_->saves().size(), 1u);

  manager.addRetryableOperationType("op.b", "1");
  center.post(std::string(platform::kApplicationWillTerminateNotification));
  ASSERT_EQ(persistence_->saves().size(), 2u);
  EXPECT_EQ(savedTypes(1), (std::vector<std::string>{"op.a", "op.b"}));

  // What was saved comes back in the next run.
  EXPECT_EQ(KMRpcConfigManager().retryableValueOfOperationType("op.b"), "1");
}

TEST_F(KMRpcRetryableTest, AChangeMadeWhileSavingIsSavedNextTime) {
  KMRpcConfigManager manager;
  manager.addRetryableOperationType("op.a", "1");
  // The gateway marks another type retryable while the first save is being written.
  persistence_->onSave = [&](const nembril::testing::FakePersistence::Save&) {
    persistence_->onSave = nullptr;
    manager.addRetryableOperationType("op.b", "1");
  };
  manager.saveRetryable();
  ASSERT_EQ(persistence_->saves().size(), 1u);
  EXPECT_EQ(savedTypes(0), std::vector<std::string>{"op.a"});
  EXPECT_TRUE(manager.resendMapChanged());

  manager.saveRetryable();
  ASSERT_EQ(persistence_->saves().size(), 2u);
  EXPECT_EQ(savedTypes(1), (std::vector<std::string>{"op.a", "op.b"}));
}

TEST_F(KMRpcRetryableTest, ConcurrentChangesAllLand) {
  KMRpcConfigManager manager;
  constexpr int kThreads = 8;
  constexpr int kTypes = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTypes; ++i) {
        const std::string own = "op." + std::to_string(t) + "." + std::to_string(i);
        manager.addRetryableOperationType(own, "1");
        // Every thread also toggles one shared type, and reads while others write.
        manager.addRetryableOperationType("op.shared", i % 2 == 0 ? "1" : "0");
        (void)manager.retryableValueOfOperationType(own);
      }
      // The last word of each thread on the shared type is "0".
    });
  }
  for (auto& thread : threads) thread.join();
  const auto map = manager.resendMap();
  EXPECT_EQ(map->size(), static_cast<std::size_t>(kThreads * kTypes));
  EXPECT_FALSE(map->contains("op.shared"));
  for (const auto& [type, value] : *map) EXPECT_EQ(value, Value("1")) << type;
}

TEST_F(KMRpcRetryableTest, UtilityForwardsToTheDefaultManagerWhichSavesOnBackground) {
  nembril::KMRpcUtils::addRetryableOperationType("op.default", "1");
  EXPECT_EQ(KMRpcConfigManager::defaultManager().retryableValueOfOperationType("op.default"), "1");
  platform::NotificationCenter::defaultCenter().post(std::string(platform::kApplicationDidEnterBackgroundNotification));
  ASSERT_EQ(persistence_->saves().size(), 1u);
  EXPECT_EQ(savedTypes(0), std::vector<std::string>{"op.default"});
}

}  // namespace
