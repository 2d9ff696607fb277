#include "platform/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

TEST(RandomTest, UUIDIsCanonicalUpperCaseVersion4) {
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = createUUIDString();
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (std::size_t pos = 0; pos < uuid.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        ASSERT_EQ(uuid[pos], '-') << uuid;
      } else {
        ASSERT_TRUE(isUpperHex(uuid[pos])) << uuid;
      }
    }
    EXPECT_EQ(uuid[14], '4') << uuid;                                          // version
    EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;  // variant
  }
}

TEST(RandomTest, UUIDsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(createUUIDString());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Every 32-byte stretch of the buffer must have been written: the chance that
// random bytes reproduce a 32-byte sentinel is 2^-256.
TEST(RandomTest, SecureRandomBytesFillsTheWholeBuffer) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{4096}, std::size_t{1} << 20}) {
    for (std::uint8_t sentinel : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
      std::vector<std::uint8_t> buffer(size + 64, sentinel);
      secureRandomBytes(buffer.data() + 32, size);
      // The guard bytes around the buffer stay untouched.
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 32, [&](auto b) { return b == sentinel; }));
      EXPECT_TRUE(std::all_of(buffer.end() - 32, buffer.end(), [&](auto b) { return b == sentinel; }));
      for (std::size_t start = 32; start + 32 <= size + 32; start += 32) {
        const bool untouched = std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                           buffer.begin() + static_cast<std::ptrdiff_t>(start + 32),
                                           [&](auto b) { return b == sentinel; });
        ASSERT_FALSE(untouched) << "size " << size << ", bytes " << start - 32 << "..";
      }
    }
  }
  EXPECT_EQ(secureRandomBytes(0).size(), 0u);
  const Bytes a = secureRandomBytes(32);
  const Bytes b = secureRandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(RandomTest, UniformStaysBelowTheBound) {
  EXPECT_EQ(secureRandomUniform(0), 0u);
  EXPECT_EQ(secureRandomUniform(1), 0u);
  constexpr std::uint32_t kBound = 10;
  constexpr int kDraws = 50000;
  std::vector<int> counts(kBound, 0);
  for (int i = 0; i < kDraws; ++i) {
    const std::uint32_t r = secureRandomUniform(kBound);
    ASSERT_LT(r, kBound);
    ++counts[r];
  }
  // Expected 5000 each, standard deviation about 67: 10 sigma of slack.
  for (std::uint32_t v = 0; v < kBound; ++v) EXPECT_NEAR(counts[v], kDraws / kBound, 670) << "value " << v;
}

// With the bound 3 * 2^30, taking a 32-bit draw modulo the bound would give
// the values below 2^30 twice the weight of the others (half of all results
// instead of a third).
TEST(RandomTest, UniformHasNoModuloBias) {
  constexpr std::uint32_t kBound = 3u << 30;
  constexpr int kDraws = 30000;
  int low = 0;
  for (int i = 0; i < kDraws; ++i) {
    const std::uint32_t r = secureRandomUniform(kBound);
    ASSERT_LT(r, kBound);
    if (r < (1u << 30)) ++low;
  }
  // A third expected (10000, sigma about 82); a biased draw gives 15000.
  EXPECT_NEAR(low, kDraws / 3, 800);
}

}  // namespace
}  // namespace platform
