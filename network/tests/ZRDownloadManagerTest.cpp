// The download manager against the reference gateway's file endpoint on 127.0.0.1: resume,
// the answers that must not corrupt a file, the eight-at-once limit, the duplicate rule,
// cancelling, the proxy marks and result records, and the expiry clean-up.

#include "nembril/HttpClient/ZRDownloadManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/Gateway.h"
#include "host/HostServices.h"
#include "host/testing/FakeServices.h"
#include "host/testing/RecordingSink.h"
#include "nembril/HttpClient/ZRDownloadClearExpiredFileOperation.h"
#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/Interface/KMRpcInterface.h"
#include "platform/Clock.h"
#include "platform/MainThread.h"
#include "platform/Sandbox.h"
#include "platform/Sync.h"
#include "platform/testing/TestClock.h"

namespace platform {
// Failures print as "Error Domain=... Code=...".
void PrintTo(const Error& error, std::ostream* out) { *out << error.description(); }
}  // namespace platform

namespace {

using gateway::Endpoint;
using gateway::ScriptedAnswer;
using nembril::ZRDownloadManager;
using nembril::ZRDownloadTask;
using ::testing::ElementsAre;
using ::testing::Optional;

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 5000;

// A fixed pattern in which neighbouring bytes differ: byte 0 is 0, byte 1 is 131, and byte 7 is
// 917 + 1 = 918, cut to 150. Missing, repeated or shifted pieces therefore show up in a
// comparison. The salt moves the whole pattern, so files of the same size can be told apart.
std::string sourceBytes(std::size_t size = kFileBytes, char salt = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7 + salt) & 0xff);
  return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of the statement, so the bytes are in the file
  // when the function returns. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives no value, an empty file an empty string, so holds() does
  // not take a missing file for an empty one.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the file at `path` holds exactly `bytes` (the bytes are not printed on failure).
bool holds(const fs::path& path, const std::string& bytes) { return readFile(path) == bytes; }

// Sets a file's modification time (without following a link) to `wall` seconds since 1970.
void setModified(const fs::path& path, double wall) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(wall);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // Index 0 is the access time and index 1 the modification time. Both are whole seconds; a
  // fraction in wall is cut off.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Entry `index` of a record's parameter list, and a text field of a dictionary value.
platform::Value param(const host::testing::FakeRemoteLogger::Write& write, std::size_t index) {
  // A missing list or entry gives an empty value, so the check that uses it fails instead of
  // reading past the end.
  const auto list = write.paramArray.asArray();
  return list && index < list->size() ? (*list)[index] : platform::Value();
}
std::string field(const platform::Value& value, std::string_view key) {
  const auto dictionary = value.asDictionary();
  return dictionary ? dictionary->get(key).stringValue() : std::string();
}

// What a completion was called with, how often, and whether on the main thread. The state
// outlives the test's object: a download still running when a test ends may complete later.
struct Outcome {
  // Owned jointly by the Outcome and the blocks it hands out. The mutex guards the fields the
  // block writes; done tells that they have been written.
  struct State {
    std::mutex mutex;
    int calls = 0;
    bool onMain = true;
    std::optional<std::string> path;
    std::optional<platform::Error> error;
    platform::Event done;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // These are references into the shared state, so tests can write outcome.error. Members are
  // initialised in the order they are declared, so state has to stay above them.
  int& calls = state->calls;
  bool& onMain = state->onMain;
  std::optional<std::string>& path = state->path;
  std::optional<platform::Error>& error = state->error;
  platform::Event& done = state->done;

  nembril::ZRDownloadCompletionBlock block() {
    // Captures the shared state and not this, which keeps a late completion from writing to an
    // Outcome that is gone.
    return [state = state](const std::optional<std::string>& p, const std::optional<platform::Error>& e) {
      {
        std::lock_guard lock(state->mutex);
        ++state->calls;
        // One call away from the main thread turns this false for good, whatever later calls do.
        state->onMain = state->onMain && platform::isMainThread();
        state->path = p;
        state->error = e;
      }
      // Signalled after the fields are set and the lock is released, so a test that wakes from
      // done finds the path and the error in place.
      state->done.signal();
    };
  }
  // 0 means no error, which is also the answer before the completion has come, so wait for done
  // first.
  long code() {
    std::lock_guard lock(state->mutex);
    return error ? error->code() : 0;
  }
};

class ZRDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = platform::homeDirectory();
    // The file is written into the directory that the gateway is then told to serve. Tests add
    // files of their own there later.
    writeFile(home_ / "files" / "blob.bin", sourceBytes());
    gateway::GatewayOptions options;
    options.filesDirectory = (home_ / "files").string();
    gateway_ = std::make_unique<gateway::Gateway>(options);
    ASSERT_TRUE(gateway_->start());
  }
  void TearDown() override { gateway_->stop(); }

  std::string url(const std::string& name = "blob.bin") const { return gateway_->url("/files/" + name); }
  static platform::URL parsed(const std::string& text) { return *platform::URL::parse(text); }
  // The two paths are worked out from the URL alone, without a task, so a test can place a partial
  // file before the download starts.
  fs::path finalPath(const std::string& text) const { return ZRDownloadTask::pathForURL(parsed(text)); }
  fs::path tempPath(const std::string& text) const { return ZRDownloadTask::tempPathForURL(parsed(text)); }

  // Returns null when the manager refuses the URL. The completion is then not called, so a test
  // must not wait for it.
  std::shared_ptr<ZRDownloadTask> download(const std::string& text, Outcome& outcome) {
    return ZRDownloadManager::sharedDownloadMgr()->downloadFileWithAppKey("test", parsed(text), outcome.block());
  }
  // Downloads and waits for the completion (real time: the gateway answers at once).
  void downloadAndWait(const std::string& text, Outcome& outcome) {
    ASSERT_TRUE(download(text, outcome));
    ASSERT_TRUE(outcome.done.waitFor(30)) << text;
  }

  fs::path home_;
  std::unique_ptr<gateway::Gateway> gateway_;
};

TEST_F(ZRDownloadTest, ResumesFromTheTemporaryFileAndReportsProgressOnTheMainThread) {
  const std::string source = sourceBytes();
  // The first 1,000 of 5,000 bytes are already held, so the task should ask for the rest only.
  writeFile(tempPath(url()), source.substr(0, 1000));

  Outcome outcome;
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, float>> progress;
  auto request = std::make_shared<nembril::ZRDownloadRequest>("test", parsed(url()), outcome.block());
  request->progressBlock = [&](std::uint64_t read, std::uint64_t total, float fraction) {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(platform::isMainThread());
    // The total is the whole file and not the 4,000 bytes still to come, so the fraction counts
    // the held part too.
    EXPECT_EQ(total, kFileBytes);
    progress.emplace_back(read, fraction);
  };
  auto task = ZRDownloadManager::sharedDownloadMgr()->downloadFileWithReq(request);
  ASSERT_TRUE(task);
  ASSERT_TRUE(outcome.done.waitFor(30));

  EXPECT_TRUE(outcome.onMain);
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_THAT(outcome.path, Optional(finalPath(url()).string()));
  EXPECT_TRUE(holds(finalPath(url()), source));
  EXPECT_FALSE(fs::exists(tempPath(url())));
  EXPECT_EQ(task->req().timeoutInterval, 60);  // the download's own default, not the RPC one
  // existFileSize() stays at what was held before the start, while totalBytesRead() adds the new
  // bytes to it: 1,000 + 4,000 = 5,000.
  EXPECT_EQ(task->existFileSize(), 1000u);
  EXPECT_EQ(task->fileSize(), kFileBytes);
  EXPECT_EQ(task->totalBytesRead(), kFileBytes);
  EXPECT_THAT(gateway_->fileRequests().at(0).range, Optional(std::string("bytes=1000-")));
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(progress.empty());
    // The held bytes make up 1,000 / 5,000 = 0.2, so the first report, which adds new bytes, must
    // lie above that. A count that began at zero could start lower.
    EXPECT_GT(progress.front().second, 0.2f);
    EXPECT_FLOAT_EQ(progress.back().second, 1.0f);
  }
  EXPECT_TRUE(ZRDownloadManager::sharedDownloadMgr()->isFileExistedForURL(parsed(url())));
}

// "bytes 1000-4999/*": the total comes from the length of the rest and what is held.
TEST_F(ZRDownloadTest, APartialAnswerWithoutATotalCountsTheBytesHeld) {
  const std::string source = sourceBytes();
  writeFile(tempPath(url()), source.substr(0, 1000));
  ScriptedAnswer partial = ScriptedAnswer::reply(206, source.substr(1000));
  partial.contentType = "application/octet-stream";
  partial.headers = {{"Content-Range", "bytes 1000-4999/*"}};
  gateway_->script(Endpoint::Files, partial);

  Outcome outcome;
  auto task = download(url(), outcome);
  ASSERT_TRUE(task);
  ASSERT_TRUE(outcome.done.waitFor(30));
  EXPECT_EQ(outcome.error, std::nullopt);
  // 4,000 bytes in the body and 1,000 held give 5,000.
  EXPECT_EQ(task->fileSize(), kFileBytes);
  EXPECT_TRUE(holds(finalPath(url()), source));
}

// Answers that must never leave a corrupt final file: either the final file holds the body
// exactly once, or the completion gets an error (and, but for a 416 that does not match, the
// temporary file stays for the next attempt).
TEST_F(ZRDownloadTest, EveryAnswerGivesTheWholeFileOnceOrAnError) {
  const std::string source = sourceBytes();
  struct Case {
    const char* name;
    // The last three fields are the state expected afterwards. answer without a value leaves the
    // request to the gateway's normal handling of the file.
    std::size_t held;  // bytes of the source in the temporary file before
    std::optional<ScriptedAnswer> answer;
    bool finalIsDirectory;
    long errorCode;                        // 0: success
    std::optional<std::size_t> tempAfter;  // bytes left in the temporary file; nothing: none
    std::size_t requests;
  };
  ScriptedAnswer whole;
  // range overrides the range the gateway answers to, whatever the task asked for. Empty means the
  // whole file with a 200.
  whole.range = "";
  ScriptedAnswer fromZero;
  fromZero.range = "bytes=0-";
  ScriptedAnswer elsewhere;
  // The task holds 1,000 bytes, so appending from 2,000 would leave a hole of 1,000 bytes. It has
  // to ask again; the answer is scripted once, so the second request is served normally, which
  // makes two requests.
  elsewhere.range = "bytes=2000-";
  ScriptedAnswer unsatisfied = ScriptedAnswer::reply(416, "");
  // The stated total of 5,000 does not match the 1,000 bytes held, so the temporary file is
  // dropped and the completion gets the 416.
  unsatisfied.headers = {{"Content-Range", "bytes */5000"}};
  // With all 5,000 bytes held, a 416 means that nothing is left to fetch, and the file counts as
  // complete after one request. The 404 and 500 rows check that an error body is not appended to
  // the 1,000 bytes. In the last row the transfer succeeds and the move does not, so the full
  // 5,000 bytes stay in the temporary file.
  const Case cases[] = {
      {"200 to a ranged request", 1000, whole, false, 0, std::nullopt, 1},
      {"206 from offset 0", 1000, fromZero, false, 0, std::nullopt, 1},
      {"206 at another offset", 1000, elsewhere, false, 0, std::nullopt, 2},
      {"416 with a complete file", kFileBytes, std::nullopt, false, 0, std::nullopt, 1},
      {"416 with an incomplete file", 1000, unsatisfied, false, 416, std::nullopt, 1},
      {"404", 1000, ScriptedAnswer::reply(404, R"({"code":404})"), false, 404, 1000, 1},
      {"500", 1000, ScriptedAnswer::reply(500, R"({"code":500})"), false, 500, 1000, 1},
      {"a move that fails", 1000, std::nullopt, true, nembril::kZRDownloadErrorMoveFailed, kFileBytes, 1},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name per case gives separate source, temporary and final paths, so nothing left by one
    // case reaches the next.
    const std::string name = "case" + std::to_string(index++) + ".bin";
    writeFile(home_ / "files" / name, source);
    const std::string target = url(name);
    writeFile(tempPath(target), source.substr(0, c.held));
    // A directory with a file in it stands where the final file should go, so the move cannot
    // succeed.
    if (c.finalIsDirectory) writeFile(finalPath(target) / "occupied", "x");
    // Clears the recorded requests, so the count at the end of the loop belongs to this case.
    gateway_->reset();
    if (c.answer) gateway_->script(Endpoint::Files, *c.answer);

    Outcome outcome;
    downloadAndWait(target, outcome);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code(), c.errorCode);
    if (c.errorCode == 0) {
      EXPECT_EQ(outcome.path, std::optional<std::string>(finalPath(target).string()));
      EXPECT_TRUE(holds(finalPath(target), source));
    } else {
      EXPECT_EQ(outcome.path, std::nullopt);
      // Asks for a regular file because in the last case a directory exists at this path by
      // design.
      EXPECT_FALSE(fs::is_regular_file(finalPath(target)));
    }
    if (c.tempAfter) {
      EXPECT_TRUE(holds(tempPath(target), source.substr(0, *c.tempAfter)));
    } else {
      EXPECT_FALSE(fs::exists(tempPath(target)));
    }
    EXPECT_EQ(gateway_->fileRequests().size(), c.requests);
  }
}

// A transfer cut after 2,000 bytes keeps them; the next request asks for the rest.
TEST_F(ZRDownloadTest, ACutTransferKeepsItsBytesAndTheNextRequestResumes) {
  const std::string source = sourceBytes();
  ScriptedAnswer cut;
  // Scripted for one request: the second download gets the gateway's normal answer.
  cut.dropAfterBytes = 2000;
  gateway_->script(Endpoint::Files, cut);

  Outcome first;
  downloadAndWait(url(), first);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->domain(), platform::kURLErrorDomain);
  EXPECT_TRUE(holds(tempPath(url()), source.substr(0, 2000)));
  EXPECT_FALSE(fs::exists(finalPath(url())));

  Outcome second;
  downloadAndWait(url(), second);
  EXPECT_EQ(second.error, std::nullopt);
  EXPECT_TRUE(holds(finalPath(url()), source));
  const auto requests = gateway_->fileRequests();
  ASSERT_EQ(requests.size(), 2u);
  // Nothing was held before the first request, so it must carry no Range header at all.
  EXPECT_EQ(requests[0].range, std::nullopt);
  EXPECT_THAT(requests[1].range, Optional(std::string("bytes=2000-")));
}

TEST_F(ZRDownloadTest, RefusesWhatIsNotAnHttpUrlWithoutTouchingAnyFile) {
  auto manager = ZRDownloadManager::sharedDownloadMgr();
  const std::string directory = ZRDownloadManager::downloadDirectory();
  // Placed first, so that a refusal which removed or replaced something in the download directory
  // would be noticed.
  writeFile(fs::path(directory) / "kept", "x");
  Outcome outcome;
  for (const char* text : {"", "ftp://127.0.0.1/files/blob.bin", "file:///etc/passwd", "mailto:a@b.c"}) {
    SCOPED_TRACE(text);
    const auto url = platform::URL::parse(text);
    EXPECT_FALSE(manager->downloadFileWithAppKey("test", url, outcome.block()));
    EXPECT_FALSE(manager->isFileExistedForURL(url));
  }
  EXPECT_FALSE(manager->downloadFileWithAppKey("test", std::nullopt, outcome.block()));
  // A null request is refused like a bad URL, with a null task.
  EXPECT_FALSE(manager->downloadFileWithReq(nullptr));
  EXPECT_TRUE(manager->taskQueue().empty());
  EXPECT_TRUE(fs::is_regular_file(fs::path(directory) / "kept"));
  EXPECT_FALSE(manager->isFileExistedForURL(parsed(url())));
  EXPECT_EQ(gateway_->requestCount(Endpoint::Files), 0u);
  // The null return is the whole answer to a refused URL; the completion must stay silent.
  EXPECT_EQ(outcome.calls, 0);
}

// With the test clock the gateway holds delayed answers until the test moves time on.
class ZRDownloadGatedTest : public ZRDownloadTest {
 protected:
  void SetUp() override {
    // The clock is in place before the base class starts the gateway, so the gateway's delays run
    // on it. TearDown() goes the other way and stops the gateway before the clock is removed.
    clock_ = std::make_unique<platform::testing::TestClock>();
    ZRDownloadTest::SetUp();
    for (int i = 0; i < 9; ++i)
      writeFile(home_ / "files" / ("f" + std::to_string(i)), sourceBytes(kFileBytes, char(i)));
  }
  void TearDown() override {
    ZRDownloadTest::TearDown();
    clock_.reset();
  }
  std::unique_ptr<platform::testing::TestClock> clock_;
};

TEST_F(ZRDownloadGatedTest, NineDownloadsRunEightAtATimeAndTheNinthStartsWhenOneEnds) {
  // The first request is answered after 1 s, the next seven after 10 s, the ninth at once.
  gateway_->script(Endpoint::Files, ScriptedAnswer::delayed(1000));
  // Answers are handed out in the order the requests arrive. The eight downloads start together,
  // so it is not fixed which of them gets the short delay.
  gateway_->script(Endpoint::Files, ScriptedAnswer::delayed(10000), 7);
  auto manager = ZRDownloadManager::sharedDownloadMgr();
  Outcome outcomes[9];
  std::vector<std::shared_ptr<ZRDownloadTask>> tasks;
  for (int i = 0; i < 9; ++i) tasks.push_back(download(url("f" + std::to_string(i)), outcomes[i]));

  // Waiting for eight requests at the gateway makes the checks below independent of how fast the
  // tasks start.
  ASSERT_TRUE(gateway_->waitForRequests(Endpoint::Files, 8, 60));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(tasks[i]->isStarted()) << i;
  EXPECT_FALSE(tasks[8]->isStarted());
  // The queue counts running tasks as well as waiting ones: 8 + 1.
  EXPECT_EQ(manager->taskQueue().size(), 9u);

  // Ends the one download with the 1 s delay. That frees a place, and the ninth request can reach
  // the gateway.
  clock_->advance(1);
  ASSERT_TRUE(gateway_->waitForRequests(Endpoint::Files, 9, 60));
  outcomes[8].done.wait();
  EXPECT_EQ(outcomes[8].error, std::nullopt);
  EXPECT_EQ(gateway_->fileRequests().back().path, "/files/f8");
  int finished = 0;
  // Counted instead of naming an outcome, because any of the first eight may have had the 1 s
  // answer. The other seven still wait for their 10 s.
  for (auto& outcome : outcomes) finished += outcome.done.isSignaled() ? 1 : 0;
  EXPECT_EQ(finished, 2) << "the one answered after 1 s and the ninth";

  // 1 + 9 = 10 s, the moment the remaining seven answers are due.
  clock_->advance(9);
  for (int i = 0; i < 9; ++i) {
    outcomes[i].done.wait();
    EXPECT_EQ(outcomes[i].error, std::nullopt) << i;
    // The salt differs per file, so bytes written to the wrong download's file would fail here.
    EXPECT_TRUE(holds(finalPath(url("f" + std::to_string(i))), sourceBytes(kFileBytes, char(i)))) << i;
  }
  EXPECT_TRUE(manager->taskQueue().empty());
}

TEST_F(ZRDownloadGatedTest, ASecondRequestForAQueuedUrlIsRefusedAndRacersGetOneTask) {
  // The 41 accepted tasks stay below the 100 scripted answers, and none is answered until the
  // clock moves. No task can leave the queue during the race and make room for the same URL again.
  gateway_->script(Endpoint::Files, ScriptedAnswer::delayed(10000), 100);
  auto manager = ZRDownloadManager::sharedDownloadMgr();
  Outcome first, second;
  ASSERT_TRUE(download(url(), first));
  EXPECT_FALSE(download(url(), second));
  EXPECT_EQ(manager->taskQueue().size(), 1u);

  // Two threads asking for the same new URL at the same moment, many times over.
  constexpr int kRounds = 40;
  std::atomic<int> accepted{0};
  std::vector<std::unique_ptr<Outcome>> outcomes;
  for (int round = 0; round < kRounds; ++round) {
    outcomes.push_back(std::make_unique<Outcome>());
    outcomes.push_back(std::make_unique<Outcome>());
  }
  std::atomic<int> ready{0};
  auto racer = [&](int side) {
    for (int round = 0; round < kRounds; ++round) {
      // A meeting point for both threads: the count reaches 2 in round 0 and 4 in round 1 only
      // when both have arrived, and then both go on at the same moment.
      ++ready;
      while (ready.load() < 2 * (round + 1)) std::this_thread::yield();
      // The query makes a new URL per round, although the gateway serves the same file.
      const std::string target = url("blob.bin?round=" + std::to_string(round));
      // Each thread uses its own slot, 2 * round + side, so the two do not share an Outcome.
      if (download(target, *outcomes[2 * round + side])) ++accepted;
    }
  };
  std::thread a(racer, 0), b(racer, 1);
  a.join();
  b.join();
  // One of the two must win in each round, hence 40. The queue then holds these and the first
  // download, 41 in all.
  EXPECT_EQ(accepted.load(), kRounds);
  EXPECT_EQ(manager->taskQueue().size(), 1u + kRounds);
  ASSERT_TRUE(gateway_->waitForRequests(Endpoint::Files, 8, 60));

  clock_->advance(10);
  first.done.wait();
  EXPECT_EQ(first.error, std::nullopt);
  // Lets the remaining downloads run to their end before the refused one is checked for silence.
  EXPECT_TRUE(clock_->runUntilIdle());
  EXPECT_EQ(second.calls, 0);
}

TEST_F(ZRDownloadGatedTest, CancellingARunningAndAQueuedTaskReportsCancelledOnce) {
  gateway_->script(Endpoint::Files, ScriptedAnswer::delayed(10000), 8);
  auto manager = ZRDownloadManager::sharedDownloadMgr();
  Outcome outcomes[9];
  std::vector<std::shared_ptr<ZRDownloadTask>> tasks;
  for (int i = 0; i < 9; ++i) tasks.push_back(download(url("f" + std::to_string(i)), outcomes[i]));
  ASSERT_TRUE(gateway_->waitForRequests(Endpoint::Files, 8, 60));
  ASSERT_FALSE(tasks[8]->isStarted());

  // The queued task goes first: cancelling the running one frees a place, and the ninth would
  // start if it were still waiting.
  manager->cancelTaskForTag(tasks[8]);  // queued
  manager->cancelTaskForTag(tasks[0]);  // running
  for (int i : {8, 0}) {
    SCOPED_TRACE(i);
    outcomes[i].done.wait();
    EXPECT_TRUE(outcomes[i].onMain);
    EXPECT_EQ(outcomes[i].error->domain(), platform::kURLErrorDomain);
    EXPECT_EQ(outcomes[i].code(), platform::kURLErrorCancelled);
    EXPECT_EQ(outcomes[i].error->userInfo().get(platform::kURLErrorFailingURLStringErrorKey).stringValue(),
              url("f" + std::to_string(i)));
  }
  EXPECT_FALSE(tasks[8]->isStarted());
  // A task that has not started has not created its temporary file.
  EXPECT_FALSE(fs::exists(tempPath(url("f8"))));
  EXPECT_EQ(manager->taskQueue().size(), 7u);

  // Cancelling again, or the answers arriving later, tell nobody a second time.
  manager->cancelTaskForTag(tasks[0]);
  // Called on the task itself this time; a task that has already reported must ignore it in the
  // same way.
  tasks[8]->cancel();
  // The seven live downloads finish now, and the answer meant for the cancelled one falls due as
  // well. It must not reach its completion.
  clock_->advance(10);
  for (int i = 1; i < 8; ++i) outcomes[i].done.wait();
  EXPECT_TRUE(clock_->runUntilIdle());
  EXPECT_EQ(outcomes[0].calls, 1);
  EXPECT_EQ(outcomes[8].calls, 1);
  // Eight and not nine: the cancelled queued task sent no request.
  EXPECT_EQ(gateway_->requestCount(Endpoint::Files), 8u);
}

// An interface whose proxy and record switches a test sets.
class SwitchedInterface final : public nembril::KMRpcInterface {
 public:
  // Read when a download runs, so a test sets them between downloads on the installed object.
  bool spdy = false, asi = false, resourceLog = true;
  bool shouldUseSPDYProxy() override { return spdy; }
  bool shouldUseASIProxy() override { return asi; }
  bool isResourceLogPrint() override { return resourceLog; }
};

TEST_F(ZRDownloadTest, ProxyMarksAndResultRecordsFollowTheSettings) {
  auto sink = std::make_shared<host::testing::RecordingSink>();
  auto logger = std::make_shared<host::testing::FakeRemoteLogger>();
  host::HostServices services;
  services.sink = sink;
  services.remoteLogger = logger;
  host::installHostServices(services);
  auto settings = std::make_shared<SwitchedInterface>();
  nembril::NetworkServices network;
  network.rpcInterface = settings;
  nembril::installNetworkServices(network);

  struct Case {
    bool spdy, asi;
    std::optional<std::string> header;
    std::string spas;
  };
  // With both switches on, spdy wins. With both off there is no mark at all and the record says
  // "http".
  const Case cases[] = {
      {true, true, "d_s_v", "spdy"}, {false, true, "d_a_v", "asi"}, {false, false, std::nullopt, "http"}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spas);
    settings->spdy = c.spdy;
    settings->asi = c.asi;
    // The number makes each URL new, and the token is the text that must not turn up in the
    // diagnostic lines.
    const std::string target = url("blob.bin?token=secret" + std::to_string(index++));
    Outcome outcome;
    auto task = download(target, outcome);
    ASSERT_TRUE(task);
    ASSERT_TRUE(outcome.done.waitFor(30));
    EXPECT_EQ(task->tag(), c.spas);
    const auto request = gateway_->fileRequests().back();
    // Stays without a value if the header was not sent, which is what the third case expects.
    std::optional<std::string> sent;
    for (const auto& [name, value] : request.headers) {
      if (name == "d_h_k") sent = value;
    }
    EXPECT_EQ(sent, c.header);

    const auto writes = logger->writes();
    ASSERT_FALSE(writes.empty());
    const auto& write = writes.back();
    EXPECT_EQ(write.type, 1);
    EXPECT_EQ(write.subType, "ZRDOWNLOAD");
    EXPECT_EQ(write.perUploadNum, 1u);
    ASSERT_TRUE(write.paramArray.asArray());
    EXPECT_EQ(write.paramArray.asArray()->size(), 4u);
    EXPECT_EQ(param(write, 0).stringValue(), "-");
    const auto record = param(write, 3);
    // The record keeps the full URL with its query, unlike the diagnostic line checked below.
    EXPECT_EQ(field(record, "URL"), target);
    EXPECT_EQ(field(record, "CODE"), "200");
    EXPECT_EQ(field(record, "SPAS"), c.spas);
    // The diagnostic line leaves the query out.
    EXPECT_TRUE(sink->contains("Nembril", "url:" + url("blob.bin") + ",code:200,pr:" + c.spas));
    EXPECT_FALSE(sink->containsFragment("Nembril", "secret"));
  }

  // A refused answer: the response record, then the failure record.
  gateway_->script(Endpoint::Files, ScriptedAnswer::reply(500, "{}"));
  // Taken before the download, so the two new records can be found by position: before is the
  // response, before + 1 the failure.
  const std::size_t before = logger->writes().size();
  Outcome failed;
  downloadAndWait(url(), failed);
  const auto writes = logger->writes();
  ASSERT_EQ(writes.size(), before + 2);
  EXPECT_EQ(field(param(writes[before], 3), "CODE"), "500");
  // The domain and the code joined by a hyphen, the same text as in the diagnostic line.
  EXPECT_EQ(field(param(writes[before + 1], 3), "ERROR"), "ZRDownloadErrorDomain-500");
  EXPECT_TRUE(sink->contains("Nembril", "url:" + url("blob.bin") + ",error:ZRDownloadErrorDomain-500,pr:http"));

  // Without the logging facade the record is skipped and the line still written.
  services.remoteLogger = nullptr;
  host::installHostServices(services);
  Outcome alone;
  downloadAndWait(url("blob.bin?again"), alone);
  EXPECT_EQ(alone.error, std::nullopt);
  EXPECT_EQ(logger->writes().size(), before + 2);
  // Three lines from the loop, two from the refused answer and one from this download.
  EXPECT_EQ(sink->texts("Nembril").size(), 6u);

  // Switched off: neither.
  settings->resourceLog = false;
  Outcome quiet;
  downloadAndWait(url("blob.bin?quiet"), quiet);
  EXPECT_EQ(sink->texts("Nembril").size(), 6u);
}

TEST_F(ZRDownloadGatedTest, TheCleanUpRemovesOldFilesOnceAndOnlyAfterTheSwitch) {
  auto manager = ZRDownloadManager::sharedDownloadMgr();
  const fs::path directory = ZRDownloadManager::downloadDirectory();
  // Wall time comes from the test clock, which does not move by itself, so a limit can be checked
  // to the second.
  const double now = platform::wallTime();
  const double expired = now - nembril::kZRDownloadExpirySeconds;
  const fs::path outside = home_ / "outside.bin";
  writeFile(outside, "outside");
  // Old enough to be removed, so it would disappear if the clean-up followed the link to it.
  setModified(outside, expired - 100);
  struct Entry {
    fs::path path;
    double modified;
    bool removed;
  };
  // The limit itself counts as expired: an age of exactly the limit is removed, one second less
  // stays. The nested entry shows that subdirectories are searched too.
  const std::vector<Entry> entries = {
      {directory / "exactly-three-days", expired, true},
      {directory / "a-second-younger", expired + 1, false},
      {directory / "sub" / "deep" / "old", expired - 86400, true},
      {directory / "yesterday", now - 86400, false},
  };
  for (const auto& entry : entries) writeFile(entry.path, "x");
  fs::create_symlink(outside, directory / "link");
  // Set in a second pass after the files are written, since writing would renew the time.
  for (const auto& entry : entries) setModified(entry.path, entry.modified);
  setModified(directory / "link", expired - 100);
  // A queued download's temporary file, old as it may be, stays.
  gateway_->script(Endpoint::Files, ScriptedAnswer::delayed(10000));
  // The delayed answer keeps the download in the queue during the clean-up, and its temporary file
  // is old enough to go. It stays because its task is queued, not because of its age.
  writeFile(tempPath(url()), sourceBytes().substr(0, 1000));
  setModified(tempPath(url()), expired - 100);
  Outcome outcome;
  ASSERT_TRUE(download(url(), outcome));  // asks for the clean-up: not allowed yet

  manager->clearExpiredFile();
  // Lets pending work finish, so that files still present are proof of a refusal and not of a
  // clean-up yet to come.
  EXPECT_TRUE(clock_->runUntilIdle());
  for (const auto& entry : entries) EXPECT_TRUE(fs::exists(entry.path)) << entry.path;

  auto operation = std::make_shared<nembril::ZRDownloadClearExpiredFileOperation>();
  // Starting the operation turns the switch on and sets off the clean-up; the files are checked
  // once the clock is idle.
  operation->start();
  EXPECT_TRUE(manager->fileClearSwitch());
  EXPECT_TRUE(clock_->runUntilIdle());
  for (const auto& entry : entries) EXPECT_EQ(fs::exists(entry.path), !entry.removed) << entry.path;
  EXPECT_TRUE(fs::is_symlink(directory / "link"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(tempPath(url())));
  // Emptied entries may go, but the download directory itself must stay.
  EXPECT_TRUE(fs::is_directory(directory));

  // Once per process.
  writeFile(directory / "later", "x");
  // Old enough to be removed by a second pass, so its survival shows that there was none, although
  // the switch is still on.
  setModified(directory / "later", expired - 100);
  manager->clearExpiredFile();
  EXPECT_TRUE(clock_->runUntilIdle());
  EXPECT_TRUE(fs::exists(directory / "later"));

  ASSERT_TRUE(gateway_->waitForRequests(Endpoint::Files, 1, 60));
  clock_->advance(10);
  outcome.done.wait();
  EXPECT_EQ(outcome.error, std::nullopt) << "resumed from the kept temporary file";
  // The offset shows that the 1,000 held bytes outlived the clean-up; without them the request
  // would have had no range.
  EXPECT_THAT(gateway_->fileRequests().at(0).range, Optional(std::string("bytes=1000-")));
}

}  // namespace
