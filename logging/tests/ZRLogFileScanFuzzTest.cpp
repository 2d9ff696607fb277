// The fuzz target's checks (fuzz/ZRLogFileScanCheck.h) in the normal build: a
// fixed set of a few thousand mutated log files (bytes flipped or replaced,
// cut, ranges duplicated or removed, files spliced, plain garbage).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/ZRLogFileScanCheck.h"
#include "host/HostServices.h"
#include "platform/testing/TestClock.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"

namespace {

using trelwick::fuzzing::checkScanInput;
using trelwick::fuzzing::makeRecord;

std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += platform::stringWithFormat("\\x%02x", c);
    }
  }
  return out;
}

TEST(ZRLogFileScanFuzzTest, MutatedFilesKeepEveryInvariant) {
  platform::testing::TestClock clock;
  host::HostServices services;
  services.sink = std::make_shared<trelwick::fuzzing::DiscardingSink>();
  host::installHostServices(services);
  // The file store runs on the executor: the test's thread stands in for it.
  trelwick::ZRLogSerialExecutor::HoldForTesting executor;

  const double t = 1767225600.25;
  std::vector<std::string> bases(3);
  bases[0] = makeRecord('0', "behavior,click,-,-$$", t) + makeRecord('1', "sent$$", t + 1) +
             makeRecord('0', "caf\xC3\xA9$$", t + 2) + makeRecord('0', std::string("nul\0byte$$", 10), t + 3) +
             makeRecord('0', "two\nlines$$", t + 4);
  bases[1] = makeRecord('0', "abc", t);
  for (int i = 0; i < 20; ++i) bases[2] += makeRecord(i % 3 == 0 ? '1' : '0', "r" + std::to_string(i) + "$$", t + i);
  std::vector<std::size_t> baseRecords;
  for (const auto& base : bases) {
    baseRecords.push_back(trelwick::fuzzing::referenceScan(std::string(trelwick::fuzzing::kOpenHeader) + base).size());
  }
  ASSERT_EQ(baseRecords, (std::vector<std::size_t>{5, 1, 20}));

  const std::string interesting("01_ 9-.\n\0\xFF", 10);
  std::mt19937 random(20260101);
  auto pick = [&](std::size_t n) -> std::size_t { return n == 0 ? 0 : random() % n; };

  constexpr int kInputs = 3000;
  int withRecords = 0;
  int damaged = 0;
  for (int i = 0; i < kInputs; ++i) {
    const std::size_t which = static_cast<std::size_t>(i) % bases.size();
    std::string input = bases[which];
    switch ((i / 3) % 7) {
      case 0:  // flip bits
        for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k)
          input[pick(input.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 1:  // a byte that means something to the parser
        input[pick(input.size())] = interesting[pick(interesting.size())];
        break;
      case 2:  // cut
        input.resize(pick(input.size() + 1));
        break;
      case 3: {  // duplicate a range
        const std::size_t from = pick(input.size());
        const std::string range = input.substr(from, 1 + pick(80));
        input.insert(pick(input.size() + 1), range);
        break;
      }
      case 4:  // remove a range
        input.erase(pick(input.size()), 1 + pick(40));
        break;
      case 5: {  // splice two files
        const std::string& other = bases[pick(bases.size())];
        input = input.substr(0, pick(input.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      default:  // garbage
        input.clear();
        for (std::size_t k = 0, n = pick(300); k < n; ++k) input.push_back(static_cast<char>(random() & 0xFF));
        break;
    }
    const auto outcome = checkScanInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ASSERT_EQ(outcome.broken, "") << "input " << i << ": " << printable(input);
    if (outcome.soundRecords > 0) ++withRecords;
    if (outcome.soundRecords < baseRecords[which]) ++damaged;
  }
  // The set reaches both sides: files that still hold records, and damage that ends scans early.
  EXPECT_GT(withRecords, kInputs / 3);
  EXPECT_GT(damaged, kInputs / 3);
}

}  // namespace
