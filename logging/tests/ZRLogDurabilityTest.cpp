// Durability of the log files across a hard kill: a writer process (the
// log_writer helper) is killed with SIGKILL at a random moment while it
// writes; the next process then finds every record whose bytes reached the
// file, delivers each exactly once to the reference gateway, and no file is
// damaged. Trials: TRELWICK_DURABILITY_TRIALS (default 20); the seed is
// printed and can be given back with TRELWICK_DURABILITY_SEED
// (scripts/durability-soak runs many more).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "LogTestSupport.h"
#include "gateway/Gateway.h"
#include "helpers/LogWriterProcess.h"

namespace trelwick {
namespace {

using testing::LogWriterProcess;

unsigned long environmentNumber(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

/// Whether the damaged file `name` is whole records followed by the start of
/// one more (a header cut short, or a header whose text runs past the end).
bool endsInARecordCutShort(const testing::DiskScan& scan, const std::string& name) {
  std::size_t end = ZRLogFile::kFileHeaderSize;
  for (const auto& record : scan.records) {
    if (record.fileName == name) end += ZRLogFile::kRecordHeaderSize + record.text.size() + 1;
  }
  const std::string bytes = testing::readWholeFile(ZRLogDir() + "/" + name);
  if (bytes.size() <= end) return false;
  const std::string_view tail = std::string_view(bytes).substr(end);
  if (tail.size() < ZRLogFile::kRecordHeaderSize) return true;
  if ((tail[0] != '0' && tail[0] != '1') || tail[1] != '_' || tail[10] != '_' || tail[28] != '_') return false;
  return std::stoul(std::string(tail.substr(2, 8))) + ZRLogFile::kRecordHeaderSize > tail.size();
}

TEST(ZRLogDurability, AKilledWritersRecordsAreDeliveredExactlyOnceByTheNextProcess) {
  gateway::Gateway gateway;
  ASSERT_TRUE(gateway.start().ok());
  const std::string server = gateway.url("/loggw/logUpload.do");
  const unsigned long trials = environmentNumber("TRELWICK_DURABILITY_TRIALS", 20);
  const unsigned long seed = environmentNumber("TRELWICK_DURABILITY_SEED", std::random_device{}());
  std::printf("durability: %lu trials, seed %lu\n", trials, seed);
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));

  std::map<std::string, int> delivered;  // record text -> times the gateway got it
  std::size_t onDisk = 0;
  std::size_t tornFiles = 0;
  for (unsigned long trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed));
    {
      // Killed after a random number of progress lines: the writer goes on
      // appending between them, so the kill lands anywhere in its stream.
      // Each writer's texts are its own: a later writer may get a reused process id.
      const std::string nonce = "t" + std::to_string(trial);
      LogWriterProcess writer({"stream", "--biz", "dura", "--nonce", nonce, "--progress", "10", "--pad", "6000"});
      ASSERT_TRUE(writer.started());
      const int lines = std::uniform_int_distribution<int>(1, 12)(random);
      for (int i = 0; i < lines; ++i) ASSERT_TRUE(writer.readLine().has_value());
      writer.kill(SIGKILL);
      ASSERT_EQ(writer.wait(), 128 + SIGKILL);
    }

    // A write that crosses a page boundary can be cut short by the kill: the
    // file then ends in part of a record, which the next process cuts off.
    const testing::DiskScan before = testing::scanLogFiles("dura");
    for (const std::string& name : before.damaged) {
      EXPECT_TRUE(endsInARecordCutShort(before, name)) << name;
      ++tornFiles;
    }
    std::size_t undelivered = 0;
    for (const auto& record : before.records) undelivered += record.flag == '0' ? 1 : 0;
    ASSERT_GT(undelivered, 0u);

    std::string output;
    ASSERT_EQ(testing::runLogWriter({"deliver", "--server", server}, &output), 0) << output;

    const testing::DiskScan after = testing::scanLogFiles("dura");
    EXPECT_THAT(after.damaged, ::testing::IsEmpty());
    ASSERT_EQ(after.records.size(), before.records.size());
    for (const auto& record : after.records) EXPECT_EQ(record.flag, '1') << record.fileName << ": " << record.text;
    onDisk = after.records.size();

    for (const auto& record : gateway.records({.bizCode = "dura"})) ++delivered[record.text];
    gateway.reset();
    // Every record on disk so far has arrived once, and nothing else has.
    ASSERT_EQ(delivered.size(), onDisk);
    for (const auto& record : after.records) {
      const std::string text = record.text.substr(0, record.text.size() - 2);  // without "$$"
      const auto found = delivered.find(text);
      ASSERT_NE(found, delivered.end()) << text.substr(0, 40);
      EXPECT_EQ(found->second, 1) << text.substr(0, 40);
    }
  }
  std::printf("durability: %zu records delivered once each; %zu kills cut a record short\n", onDisk, tornFiles);
}

}  // namespace
}  // namespace trelwick
