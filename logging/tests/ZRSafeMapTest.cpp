// ZRSafeMap: its set/get/remove rules and concurrent readers with one writer.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/Value.h"
#include "trelwick/ZRLog/ZRSafeMap.h"

namespace trelwick {
namespace {

// Two tests pin down the map's contract. The first walks one map through set, overwrite and remove
// on a single thread, where storing a nothing value must leave the key's entry alone. The second
// lets one writer queue race four reader queues over a shared map, with two atomic flags carrying
// the stop signal and the verdict.
TEST(ZRSafeMap, AMissingValueNeverRemovesAKey) {
  ZRSafeMap map;
  EXPECT_TRUE(map.objectForKeyedSubscript("logCurrentViewID").isNothing());
  map.setObject(platform::Value("page-1"), "logCurrentViewID");
  map.setObject(platform::Value(), "logCurrentViewID");
  EXPECT_EQ(map.objectForKeyedSubscript("logCurrentViewID"), platform::Value("page-1"));
  map.setObject(platform::Value(""), "unitID");  // an empty string is a value
  map.setObject(platform::Value::null(), "ActionToken");
  // Overwriting keeps the key's place: the expected text still lists it first, though this set
  // comes last.
  map.setObject(platform::Value("page-2"), "logCurrentViewID");
  EXPECT_EQ(map.description(),
            "{\n    logCurrentViewID = \"page-2\";\n    unitID = \"\";\n    ActionToken = <null>;\n}");
  map.removeObjectForKey("logCurrentViewID");
  map.removeObjectForKey("never there");
  EXPECT_TRUE(map.objectForKeyedSubscript("logCurrentViewID").isNothing());
  EXPECT_EQ(map.objectForKeyedSubscript("unitID"), platform::Value(""));
  EXPECT_TRUE(map.objectForKeyedSubscript("ActionToken").isNull());
}

TEST(ZRSafeMap, ReadersSeeEveryWriteInOrder) {
  ZRSafeMap map;
  constexpr int kWrites = 20'000;
  constexpr int kReaders = 4;
  std::atomic<bool> done{false};
  std::atomic<bool> inconsistent{false};
  auto writer = platform::DispatchQueue::createSerial("map.writer");
  std::vector<std::shared_ptr<platform::DispatchQueue>> readers;
  // One serial queue per reader, since each loop holds its queue until the writer is done.
  for (int r = 0; r < kReaders; ++r) readers.push_back(platform::DispatchQueue::createSerial("map.reader"));

  for (auto& reader : readers) {
    reader->async([&] {
      std::int64_t lastSecond = 0;
      while (!done.load()) {
        // "first" is written before "second", so once "second" is k, "first" is at least k.
        const std::int64_t second = map.objectForKeyedSubscript("second").integerValue();
        // Read in the other order, a correct map could fail: first read as 5, both keys then set
        // to 6, second read as 6.
        const std::int64_t first = map.objectForKeyedSubscript("first").integerValue();
        if (first < second || second < lastSecond) inconsistent = true;
        lastSecond = second;
        (void)map.description();
      }
    });
  }
  writer->async([&] {
    for (int i = 1; i <= kWrites; ++i) {
      map.setObject(platform::Value(i), "first");
      map.setObject(platform::Value(i), "second");
      // True 200 times, the last at i = 20000, so the final checks follow a nothing set and a
      // removal.
      if (i % 100 == 0) {
        map.setObject(platform::Value(), "second");  // changes nothing
        map.setObject(platform::Value("x"), "scratch");
        map.removeObjectForKey("scratch");
      }
    }
    done = true;
  });
  // An empty block on a serial queue runs after the loop queued earlier, so these syncs keep the
  // captured locals alive until the loops end.
  writer->sync([] {});
  for (auto& reader : readers) reader->sync([] {});
  EXPECT_FALSE(inconsistent);
  EXPECT_EQ(map.objectForKeyedSubscript("second"), platform::Value(kWrites));
  EXPECT_TRUE(map.objectForKeyedSubscript("scratch").isNothing());
}

}  // namespace
}  // namespace trelwick
