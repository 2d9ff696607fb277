// Login-refresh sequencing: which responses are dropped (a login answer never; nothing before any
// login answer; calls sent before the newest login answer when their own answer comes after it),
// the traces, the wrap of the counters, numbers handed out once under concurrency; and the send
// gate, posted on the main thread 3 s of platform time after it runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/HostServices.h"
#include "host/testing/RecordingSink.h"
#include "nembril/HTTPCookie/ZRLoginRefreshManager.h"
#include "nembril/RPC/ZRNetworkWhiteListRPCControlOperation.h"
#include "platform/Clock.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestClock.h"

namespace {

using nembril::KMRpcMethod;
using nembril::ZRLoginRefreshManager;

KMRpcMethod call(const char* operationType, bool login = false) {
  KMRpcMethod method;
  method.operationType = operationType;
  method.isLoginRPC = login;
  return method;
}

class ZRLoginRefreshManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::HostServices services;
    services.sink = sink_;
    host::installHostServices(services);
  }
  void TearDown() override { host::resetHostServicesForTesting(); }

  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
  ZRLoginRefreshManager manager_;
};

TEST_F(ZRLoginRefreshManagerTest, CallsSentBeforeTheLoginAnswerAreDroppedWhenAnsweredAfterIt) {
  const KMRpcMethod a = call("op.a");
  const KMRpcMethod login = call("op.login", true);
  const KMRpcMethod b = call("op.b");
  const std::uint32_t seqA = manager_.recordRpc(a);
  const std::uint32_t seqL = manager_.recordRpc(login);
  const std::uint32_t seqB = manager_.recordRpc(b);
  EXPECT_EQ(seqA, 1u);
  EXPECT_EQ(seqL, 2u);
  EXPECT_EQ(seqB, 3u);
  // Nothing is dropped before any login answer.
  EXPECT_FALSE(manager_.checkInRPC(seqB, b));
  EXPECT_EQ(manager_.rpcRspSeq(), 0u);

  EXPECT_FALSE(manager_.checkInRPC(seqL, login));
  EXPECT_EQ(manager_.rpcSeq(), 4u);
  EXPECT_EQ(manager_.rpcRspSeq(), 4u);
  EXPECT_TRUE(manager_.checkInRPC(seqA, a));
  EXPECT_TRUE(manager_.checkInRPC(seqB, b));

  const KMRpcMethod c = call("op.c");
  const std::uint32_t seqC = manager_.recordRpc(c);
  EXPECT_EQ(seqC, 5u);
  EXPECT_FALSE(manager_.checkInRPC(seqC, c));
  // A call that was never recorded is never dropped.
  EXPECT_FALSE(manager_.checkInRPC(0, a));

  EXPECT_EQ(sink_->texts("nembril"), (std::vector<std::string>{
                                         "ZRLoginRefreshManager record loginRPC:no,seq:1,op:op.a",
                                         "ZRLoginRefreshManager record loginRPC:yes,seq:2,op:op.login",
                                         "ZRLoginRefreshManager record loginRPC:no,seq:3,op:op.b",
                                         "ZRLoginRefreshManager checkin loginRPC:no,seq:3,rspseq:0,abandon:0,op:op.b",
                                         "ZRLoginRefreshManager checkin loginRPC:yes,seq:4,rspSeq:4,op:op.login",
                                         "ZRLoginRefreshManager checkin loginRPC:no,seq:1,rspseq:4,abandon:1,op:op.a",
                                         "ZRLoginRefreshManager checkin loginRPC:no,seq:3,rspseq:4,abandon:1,op:op.b",
                                         "ZRLoginRefreshManager record loginRPC:no,seq:5,op:op.c",
                                         "ZRLoginRefreshManager checkin loginRPC:no,seq:5,rspseq:4,abandon:0,op:op.c",
                                         "ZRLoginRefreshManager checkin loginRPC:no,seq:0,rspseq:4,abandon:0,op:op.a",
                                     }));
}

TEST_F(ZRLoginRefreshManagerTest, ALoginAnswerIsNeverDroppedAndAnAnswerBeforeItIsNeverAffected) {
  const KMRpcMethod first = call("op.login", true);
  const KMRpcMethod second = call("op.login", true);
  const KMRpcMethod early = call("op.early");
  const std::uint32_t seqFirst = manager_.recordRpc(first);
  const std::uint32_t seqSecond = manager_.recordRpc(second);
  const std::uint32_t seqEarly = manager_.recordRpc(early);
  // Answered before any login answer: kept, and nothing later takes that back.
  EXPECT_FALSE(manager_.checkInRPC(seqEarly, early));
  // The second login is answered first; the first login's later answer is still taken.
  EXPECT_FALSE(manager_.checkInRPC(seqSecond, second));
  EXPECT_FALSE(manager_.checkInRPC(seqFirst, first));
  EXPECT_EQ(manager_.rpcRspSeq(), 5u);
  // Unrecorded (0) and far-future numbers are not dropped either.
  EXPECT_FALSE(manager_.checkInRPC(0, early));
  EXPECT_FALSE(manager_.checkInRPC(6, early));
  EXPECT_TRUE(manager_.checkInRPC(4, early));
}

TEST_F(ZRLoginRefreshManagerTest, CountersGoRoundWithoutDroppingNewCallsOrHandingOutZero) {
  // A login answered just before the counter goes round.
  manager_.setRpcSeq(0xFFFFFFFDu);
  const KMRpcMethod stale = call("op.stale");
  const KMRpcMethod login = call("op.login", true);
  const std::uint32_t seqStale = manager_.recordRpc(stale);  // 0xFFFFFFFE
  EXPECT_FALSE(manager_.checkInRPC(manager_.recordRpc(login), login));
  EXPECT_EQ(manager_.rpcRspSeq(), 1u);  // 0 is skipped: it means "no login answer yet"
  EXPECT_TRUE(manager_.checkInRPC(seqStale, stale));

  manager_.setRpcSeq(0xFFFFFFFEu);
  manager_.setRpcRspSeq(0xFFFFFFF0u);
  for (int i = 0; i < 3; ++i) {
    const KMRpcMethod fresh = call("op.fresh");
    const std::uint32_t seq = manager_.recordRpc(fresh);
    EXPECT_NE(seq, 0u);
    EXPECT_FALSE(manager_.checkInRPC(seq, fresh)) << "seq " << seq;
  }
  EXPECT_EQ(manager_.rpcSeq(), 2u);
}

TEST_F(ZRLoginRefreshManagerTest, EveryNumberIsHandedOutOnceUnderConcurrency) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  std::vector<std::vector<std::uint32_t>> seqs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const KMRpcMethod method = call("op.any", i % 50 == 0);
        const std::uint32_t seq = manager_.recordRpc(method);
        seqs[t].push_back(seq);
        manager_.checkInRPC(seq, method);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& list : seqs) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kCalls));
  // Each login answer took one more number.
  EXPECT_EQ(manager_.rpcSeq(), static_cast<std::uint32_t>(kThreads * kCalls + kThreads * kCalls / 50));
}

TEST_F(ZRLoginRefreshManagerTest, SendGatePostsOnTheMainThreadThreeSecondsLater) {
  platform::testing::TestClock clock;
  struct Post {
    double at;
    bool onMainThread;
    bool traced;
    bool withoutSender;
  };
  std::vector<Post> posts;  // written on the main thread only, read after it is idle
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(nembril::ZRRPCCanSendNotification), [&](const platform::Notification& notification) {
        posts.push_back({platform::monotonicTime(), platform::isMainThread(),
                         sink_->contains("Nembril", "framework inited rpc can send"), !notification.sender});
      });
  const double start = platform::monotonicTime();
  auto operation = std::make_shared<nembril::ZRNetworkWhiteListRPCControlOperation>();
  operation->start();
  EXPECT_TRUE(operation->isFinished());

  clock.advance(2.9);
  ASSERT_TRUE(clock.runUntilIdle());
  EXPECT_TRUE(posts.empty());
  EXPECT_FALSE(sink_->contains("Nembril", "framework inited rpc can send"));

  clock.advance(0.1);
  ASSERT_TRUE(clock.runUntilIdle());
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_DOUBLE_EQ(posts[0].at - start, 3.0);
  EXPECT_TRUE(posts[0].onMainThread);
  EXPECT_TRUE(posts[0].traced);  // the trace comes first
  EXPECT_TRUE(posts[0].withoutSender);

  clock.advance(10);
  ASSERT_TRUE(clock.runUntilIdle());
  EXPECT_EQ(posts.size(), 1u);
}

}  // namespace
