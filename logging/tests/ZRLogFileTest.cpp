// The log file store on real files in the per-test home: byte layout of file
// and record headers, the scan over damaged files, sent flags, naming, the
// weak cache, reopening, short writes and overlong lines.

#include "trelwick/ZRLog/ZRLogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "host/testing/RecordingSink.h"
#include "platform/FileDescriptor.h"
#include "platform/Format.h"
#include "platform/Sandbox.h"
#include "platform/testing/TestClock.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"

namespace {

using trelwick::ZRLogDir;
using trelwick::ZRLogFile;
using trelwick::ZRLogIndex;

// Expected names, headers and record times further down are written out as literals that follow
// from this time, so changing it means changing them too. It has no more than six decimals, which
// lets a time printed with six decimals read back as the same double.
constexpr double kStart = 1767225600.654321;  // run code "654321", stamp "1767225600654321"
// Seventeen bytes: a '0' that markFile turns into '1', the six digits of the run code, nine zeros
// and a line feed. The first record therefore starts at byte 17.
const std::string kHeader = "0654321000000000\n";

// Reads through a descriptor of its own, so it shows what is on disk and not what a ZRLogFile
// still holds back. A file that cannot be opened gives "<missing>", which a comparison cannot
// mistake for an empty file.
std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Replaces the whole content. A failed ASSERT returns from this helper alone; the calling test
// records the failure and goes on.
void writeFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Sorted, because a directory hands out its entries in no fixed order and the tests compare whole
// lists.
std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names = platform::DirectoryReader::open(path).names();
  std::sort(names.begin(), names.end());
  return names;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
/// The file name without ".log", as the directory walk hands it to logFileWithExistingFileName.
std::string stemOf(const std::string& path) {
  // Cuts four characters without looking at them, so it must be given the path of a ".log" file.
  const std::string name = baseName(path);
  return name.substr(0, name.size() - 4);
}

// "<nothing>" keeps a refused read apart from a record with an empty text.
std::string text(const std::optional<platform::Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<nothing>");
}

/// The texts of the undelivered records the scan finds, read back through dataForIndex.
std::vector<std::string> scanTexts(ZRLogFile& file) {
  std::vector<std::string> out;
  // A record that is found but cannot be read back stays in the list as "<nothing>", so the
  // comparison fails instead of the record going unnoticed. Records come in file order.
  for (const auto& index : file.makeUnSyncLogIndex()) out.push_back(text(file.dataForIndex(*index)));
  return out;
}

// Builds the expected bytes without the class under test. The flag is byte 0, the length fills
// bytes 2 to 9, the time bytes 11 to 27, and '_' stands at 1, 10 and 28, which makes 29 bytes
// before the text. The length counts the line feed as well: "abc" gives 4.
std::string record(char flag, const std::string& line, double time) {
  return platform::stringWithFormat("%c_%8lu_%17f_", flag, line.size() + 1, time) + line + "\n";
}

// Members are set up before the constructor body runs, so sink_ exists when it is installed. The
// destructor body runs before they go, so the services are reset while the clock, the sink and the
// executor hold are still alive.
class ZRLogFileTest : public ::testing::Test {
 protected:
  ZRLogFileTest() {
    host::HostServices services;
    services.sink = sink_;
    host::installHostServices(services);
  }
  ~ZRLogFileTest() override { host::resetHostServicesForTesting(); }

  // Without the upload switch writeLog still writes the line but returns no index, which most
  // tests need. A null file is passed on for the caller to assert.
  std::shared_ptr<ZRLogFile> uploadableFile(const std::string& name) {
    auto file = ZRLogFile::logFileWithName(name);
    if (file) file->setUploadable(true);
    return file;
  }

  // Time moves only through advance(), so records written without it share one time, and files
  // made without it compete for the same stamp.
  platform::testing::TestClock clock_{kStart};
  std::shared_ptr<host::testing::RecordingSink> sink_ = std::make_shared<host::testing::RecordingSink>();
  // The file store runs on the executor: the test's thread stands in for it.
  trelwick::ZRLogSerialExecutor::HoldForTesting executor_;
};

TEST_F(ZRLogFileTest, NewFileHeaderAndRecordBytes) {
  auto file = uploadableFile("behavior");
  ASSERT_TRUE(file);
  EXPECT_EQ(ZRLogDir(), platform::libraryDirectory() + "/log");
  EXPECT_EQ(parentOf(file->filePath()), ZRLogDir());
  EXPECT_EQ(baseName(file->filePath()), "behavior.1767225600654321.log");
  EXPECT_EQ(ZRLogFile::checkCode(), "654321");
  EXPECT_EQ(readFile(file->filePath()), kHeader);
  EXPECT_TRUE(file->isUsing());
  EXPECT_FALSE(file->isMarked());
  EXPECT_TRUE(file->isExist());

  auto index = file->writeLog("abc");
  ASSERT_TRUE(index);
  // Three bytes of text and the line feed make the length 4; with the 29 header bytes in front the
  // record is 33 bytes long.
  const std::string abc = "0_       4_1767225600.654321_abc\n";
  ASSERT_EQ(abc.size(), 33u);
  EXPECT_EQ(readFile(file->filePath()), kHeader + abc);
  EXPECT_EQ(index->flag, '0');
  // The offset points at the text, not at the record: 17 bytes of file header and 29 of record
  // header give 46, the number that uniqueId() and description() end in.
  EXPECT_EQ(index->offset, 17u + 29u);
  EXPECT_EQ(index->length, 4u);
  EXPECT_EQ(index->time, kStart);
  EXPECT_EQ(index->file, file);
  EXPECT_EQ(index->uniqueId(), file->filePath() + "_46");
  EXPECT_EQ(index->description(), "0_1767225600.654321_       4_46");
  // File header and record together: 17 + 33.
  EXPECT_EQ(file->size(), 50);
  EXPECT_EQ(text(file->dataForIndex(*index)), "abc");

  // The line goes in as bytes: a NUL byte does not end it.
  const std::string withNul("a\0b\xC3\xA9", 5);
  // The start time plus 1.5 is 1767225602.154321, the time expected in the second record.
  clock_.advance(1.5);
  auto second = file->writeLog(withNul);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->offset, 50u + 29u);
  // Five bytes of text, the NUL and both bytes of the accented letter included, plus the line
  // feed.
  EXPECT_EQ(second->length, 6u);
  EXPECT_EQ(readFile(file->filePath()), kHeader + abc + "0_       6_1767225602.154321_" + withNul + "\n");
  EXPECT_EQ(text(file->dataForIndex(*second)), withNul);
  EXPECT_EQ(file->description(), "name = behavior, uploadable = 1, triggerCount = 0");
}

TEST_F(ZRLogFileTest, MarkFileFinishesTheFileAndLeavesItsRecords) {
  auto file = uploadableFile("behavior");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->writeLog("kept$$"));
  file->markFile();
  // The run code is wiped along with the first byte being set; the record behind the 17 bytes is
  // left as it was.
  EXPECT_EQ(readFile(file->filePath()).substr(0, 17), "1000000000000000\n");
  EXPECT_TRUE(file->isMarked());
  EXPECT_FALSE(file->isUsing());
  // Finishing a file does not count as delivery: its record still has flag '0' and is found.
  EXPECT_EQ(scanTexts(*file), std::vector<std::string>{"kept$$"});

  // A file of another run is not in use either.
  writeFile(ZRLogDir() + "/crash.1767000000000000.log", "0123456000000000\n");
  // The first byte is '0', so the file is not finished, but its run code 123456 differs from this
  // run's 654321.
  auto other = ZRLogFile::logFileWithExistingFileName("crash.1767000000000000");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->isUsing());
  EXPECT_FALSE(other->isMarked());

  ::unlink(file->filePath().c_str());
  // The answer is about the path on disk; the object itself is still alive here.
  EXPECT_FALSE(file->isExist());
}

// Stands outside the fixture because it needs a clock at a whole second, where the run code is all
// zeros.
TEST(ZRLogFileRunCode, AFinishedFileIsNotInUseEvenWithTheRunCodeZero) {
  // At a whole second the run code is "000000", the digits of a finished header.
  platform::testing::TestClock clock(1767225600.0);
  trelwick::ZRLogSerialExecutor::HoldForTesting executor;
  EXPECT_EQ(ZRLogFile::checkCode(), "000000");
  auto file = ZRLogFile::logFileWithName("crash");
  ASSERT_TRUE(file);
  EXPECT_EQ(readFile(file->filePath()), "0000000000000000\n");
  EXPECT_TRUE(file->isUsing());
  // The header now reads "1000000000000000", whose run code digits still equal "000000". Comparing
  // the code alone would call the file in use, so the first byte has to count too.
  file->markFile();
  EXPECT_TRUE(file->isMarked());
  EXPECT_FALSE(file->isUsing());
}

TEST_F(ZRLogFileTest, UploadPolicyAndTimeWindowDecideTheIndexNotTheWrite) {
  auto file = ZRLogFile::logFileWithName("behavior");
  ASSERT_TRUE(file);
  // No index comes back, yet the line is in the file, as the scan at the end of this test shows. A
  // missing index is therefore no sign of a failed write.
  EXPECT_FALSE(file->writeLog("not uploadable")) << "uploadable starts NO";
  file->setUploadable(true);
  const double low = kStart + 10;
  const double high = kStart + 20;
  // Both bounds are exclusive. The clock is moved to +10, +15 and +20 seconds against a window
  // from 10 to 20, and +15 alone yields an index.
  file->setTimeFilter([=](double t) { return t > low && high > t; });
  EXPECT_FALSE(file->writeLog("before the window"));
  clock_.advance(10);
  EXPECT_FALSE(file->writeLog("at the low bound"));
  clock_.advance(5);
  EXPECT_TRUE(file->writeLog("inside"));
  clock_.advance(5);
  EXPECT_FALSE(file->writeLog("at the high bound"));
  // A filter that throws counts as one that says no: the exception stays inside writeLog and the
  // line is written all the same.
  file->setTimeFilter([](double) -> bool { throw std::runtime_error("filter"); });
  EXPECT_FALSE(file->writeLog("filter throws"));
  // An empty function takes the window away again.
  file->setTimeFilter({});
  EXPECT_TRUE(file->writeLog("no window"));

  // All seven lines are found, those without an index included: the scan applies neither the
  // upload switch nor the window.
  EXPECT_EQ(scanTexts(*file), (std::vector<std::string>{"not uploadable", "before the window", "at the low bound",
                                                        "inside", "at the high bound", "filter throws", "no window"}));
}

TEST_F(ZRLogFileTest, ScanOfDamagedFilesFindsExactlyTheSoundRecords) {
  const double t = 1767225600.5;
  const std::string r1 = record('0', "first$$", t);
  const std::string r2 = record('0', "second$$", t + 1);
  const std::string r3 = record('0', "third$$", t + 2);
  const std::string sent = record('1', "sent$$", t);
  // Overwrites as many bytes as the replacement has, so nothing behind them moves and each case
  // damages just the field it names. Byte 2 starts the length, byte 11 the time.
  auto with = [](std::string bytes, std::size_t at, const std::string& replacement) {
    return bytes.replace(at, replacement.size(), replacement);
  };
  // The standard fixes the output of mt19937 for a given seed, so the garbage is the same on every
  // run and platform.
  std::mt19937 random(20260101);
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>(random() & 0xFF));

  // In the cases that use this list the second record is damaged, often with a sound third one
  // behind it. The scan ends at the first unsound record and does not search for the next, so the
  // third is not found.
  const std::vector<std::string> firstOnly{"first$$"};
  struct Case {
    const char* what;
    std::string bytes;  // the whole file
    std::vector<std::string> found;
  };
  // The second record's true length is 9: eight bytes of "second$$" and the line feed. A length of
  // 5 ends on the 'n' and 99999 lies beyond the file, so both are refused although the digits
  // parse.
  const std::vector<Case> cases{
      {"no bytes at all (the header is written on opening)", "", {}},
      {"header only", kHeader, {}},
      {"sound file", kHeader + r1 + r2 + r3, {"first$$", "second$$", "third$$"}},
      {"delivered records are passed over", kHeader + r1 + sent + r3, {"first$$", "third$$"}},
      {"29 trailing bytes", kHeader + r1 + r2 + r3.substr(0, 29), {"first$$", "second$$"}},
      {"record cut short", kHeader + r1 + r2.substr(0, r2.size() - 1), firstOnly},
      {"fewer than 29 bytes", kHeader + "0_", {}},
      {"byte 28 is not '_'", kHeader + r1 + with(r2, 28, "x") + r3, firstOnly},
      {"byte 1 is not '_'", kHeader + r1 + with(r2, 1, "-") + r3, firstOnly},
      {"byte 10 is not '_'", kHeader + r1 + with(r2, 10, " ") + r3, firstOnly},
      {"flag is neither '0' nor '1'", kHeader + r1 + with(r2, 0, "2") + r3, firstOnly},
      {"length reaches past the end", kHeader + r1 + with(r2, 2, "   99999") + r3, firstOnly},
      {"length of 0", kHeader + r1 + with(r2, 2, "       0") + r3, firstOnly},
      {"length lands off a line feed", kHeader + r1 + with(r2, 2, "       5") + r3, firstOnly},
      {"non-digit in the length", kHeader + r1 + with(r2, 2, "     9x") + r3, firstOnly},
      {"sign in the length", kHeader + r1 + with(r2, 2, "      +9") + r3, firstOnly},
      {"blank after the length digits", kHeader + r1 + with(r2, 2, "      9 ") + r3, firstOnly},
      {"blank length", kHeader + r1 + with(r2, 2, "        ") + r3, firstOnly},
      {"non-digit in the time", kHeader + r1 + with(r2, 15, "x") + r3, firstOnly},
      {"exponent in the time", kHeader + r1 + with(r2, 11, "      1.7e9000000") + r3, firstOnly},
      {"two points in the time", kHeader + r1 + with(r2, 11, "1767225601.50.000") + r3, firstOnly},
      {"negative time is sound", kHeader + record('0', "early$$", -1.5) + r1, {"early$$", "first$$"}},
      {"line feed inside a text", kHeader + record('0', "two\nlines$$", t) + r1, {"two\nlines$$", "first$$"}},
      {"random garbage", kHeader + garbage, {}},
      {"garbage after sound records", kHeader + r1 + r2 + garbage, {"first$$", "second$$"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A stamp of its own gives each case its own file: scan.1767225600000001 for the first, then
    // counting up.
    const std::string stem = "scan." + std::to_string(1767225600000000 + ++n);
    const std::string path = ZRLogDir() + "/" + stem + ".log";
    // The bytes must be on disk before the file is opened by name, since a name without a file is
    // refused.
    writeFile(path, c.bytes);
    auto file = ZRLogFile::logFileWithExistingFileName(stem);
    ASSERT_TRUE(file);
    EXPECT_EQ(scanTexts(*file), c.found);
    // Opening an empty file puts the header in, which is why that one case expects kHeader and not
    // its own bytes.
    EXPECT_EQ(readFile(path), c.bytes.empty() ? kHeader : c.bytes) << "a scan writes nothing";
  }
}

TEST(ZRLogRecordHeader, OneParserForTheScanAndTheTornTailCut) {
  // The 29 header bytes alone, for a text of five bytes and its line feed, hence length 6. Flag
  // '1' shows that the parser accepts delivered records too; passing over them is left to the
  // scan.
  const std::string sound = record('1', "abc$$", 1767225600.5).substr(0, ZRLogFile::kRecordHeaderSize);
  auto with = [&](std::size_t at, const std::string& replacement) {
    return std::string(sound).replace(at, replacement.size(), replacement);
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> length;  // nothing: not a header
    // Compared only when a header comes back. The parser reports a bad time as a missing time
    // inside a valid header, while a bad flag, length or separator gives no header at all.
    bool timeSound;
  };
  const std::vector<Case> cases{
      {"sound", sound, 6, true},
      {"time damaged: the length still reads (the cut needs no more)", with(15, "x"), 6, false},
      {"blank between length digits", with(2, "   1 2  "), std::nullopt, false},
      {"blank after the length digits", with(2, "      9 "), std::nullopt, false},
      {"flag", with(0, "2"), std::nullopt, false},
      {"byte 28", with(28, "x"), std::nullopt, false},
      {"too short", sound.substr(0, 28), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto header = ZRLogFile::parseRecordHeader(c.bytes);
    // An ASSERT, because both optionals are dereferenced below and have to agree first.
    ASSERT_EQ(header.has_value(), c.length.has_value());
    if (!header) continue;
    EXPECT_EQ(header->flag, '1');
    EXPECT_EQ(header->length, *c.length);
    EXPECT_EQ(header->time.has_value(), c.timeSound);
    if (c.timeSound) {
      EXPECT_DOUBLE_EQ(*header->time, 1767225600.5);
    }
  }
}

TEST_F(ZRLogFileTest, MarkedRecordsStayMarkedAcrossReopening) {
  auto file = uploadableFile("behavior");
  ASSERT_TRUE(file);
  auto one = file->writeLog("one");
  auto two = file->writeLog("two");
  auto three = file->writeLog("three");
  ASSERT_TRUE(one && two && three);

  file->markIndex(*two);
  EXPECT_EQ(two->flag, '1');
  // The offset points at the text, so the flag byte lies 29 bytes before it.
  EXPECT_EQ(readFile(file->filePath())[two->offset - 29], '1');
  const std::string afterMark = readFile(file->filePath());
  file->markIndex(*two);
  EXPECT_EQ(readFile(file->filePath()), afterMark) << "marking twice is harmless";
  EXPECT_EQ(scanTexts(*file), (std::vector<std::string>{"one", "three"}));

  // An index that does not stand for the record there changes nothing.
  ZRLogIndex inside = *one;
  // One byte further on, the place where the header should start holds the '_' after the flag, so
  // no record is recognised and nothing is written.
  inside.offset += 1;
  file->markIndex(inside);
  ZRLogIndex longer = *one;
  // The header there says 4, for "one" and its line feed, while the index claims 5. The mismatch
  // leaves both the byte on disk and the index's own flag at '0'.
  longer.length += 1;
  file->markIndex(longer);
  EXPECT_EQ(longer.flag, '0');
  EXPECT_EQ(readFile(file->filePath()), afterMark);

  // Another process (here another object) reads the flags from the file.
  auto reopened = ZRLogFile::logFileWithExistingFileName(stemOf(file->filePath()));
  ASSERT_TRUE(reopened);
  auto found = reopened->makeUnSyncLogIndex();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->offset, one->offset);
  EXPECT_EQ(found[0]->uniqueId(), one->uniqueId());
  // Exact equality holds because the time has six decimals and the header prints six.
  EXPECT_EQ(found[0]->time, one->time);
  // The mark made through one object shows in the next scan of the other, since flags are read
  // from the file each time.
  reopened->markIndex(*found[0]);
  EXPECT_EQ(scanTexts(*file), std::vector<std::string>{"three"});
}

TEST_F(ZRLogFileTest, DataForIndexNeverReadsPastTheFile) {
  auto file = uploadableFile("behavior");
  ASSERT_TRUE(file);
  auto index = file->writeLog("abc");
  ASSERT_TRUE(index);

  ZRLogIndex empty = *index;
  // The length includes the line feed, so the text is length - 1 bytes long; with an unsigned 0
  // that would wrap around to a huge number.
  empty.length = 0;
  EXPECT_FALSE(file->dataForIndex(empty));
  EXPECT_TRUE(sink_->contains("LogMonitor", "dataForIndex error, index.length - 1 < 0"));

  ZRLogIndex huge = *index;
  // The length has to be checked against the file before memory is set aside for it.
  huge.length = std::uint64_t{1} << 40;  // would need a terabyte of memory
  EXPECT_FALSE(file->dataForIndex(huge));
  ZRLogIndex past = *index;
  past.offset = 1000;
  EXPECT_FALSE(file->dataForIndex(past));
  ZRLogIndex oneTooLong = *index;
  // The file has 50 bytes and the text starts at 46. Length 5 asks for four bytes, up to the very
  // end, and is served with the line feed included; length 6 asks for a fifth byte and is refused.
  oneTooLong.length += 1;  // the text and its line feed still fit, one more byte does not
  EXPECT_EQ(text(file->dataForIndex(oneTooLong)), "abc\n");
  oneTooLong.length += 1;
  EXPECT_FALSE(file->dataForIndex(oneTooLong));
}

TEST_F(ZRLogFileTest, NamesStayInsideTheLogDirectoryAndComeBack) {
  struct Case {
    std::string name;
    std::string escaped;
  };
  // A '.' is escaped because it separates name from stamp, and '/' because it would leave the
  // directory. '%' is escaped so that the name "%41" comes back as itself and not as "A".
  const std::vector<Case> cases{
      {"behavior", "behavior"},
      {"../x", "%2E%2E%2Fx"},
      {"..", "%2E%2E"},
      {"a/b", "a%2Fb"},
      {"com.app", "com%2Eapp"},
      {"%41", "%2541"},
      {"1767225600654321", "1767225600654321"},
      {"sp ace~", "sp ace~"},
      {std::string("n\0l\n\x7F", 5), "n%00l%0A%7F"},
      // Valid UTF-8 stays as it is; every byte of an invalid sequence is escaped.
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE6\x94\xAF\xE4\xBB\x98 \xF0\x9F\x98\x80", "\xE6\x94\xAF\xE4\xBB\x98 \xF0\x9F\x98\x80"},
      {"x\xC3", "x%C3"},                     // cut short
      {"\xC0\xAF", "%C0%AF"},                // overlong '/'
      {"\xED\xA0\x80", "%ED%A0%80"},         // surrogate
      {"\xF4\x90\x80\x80", "%F4%90%80%80"},  // above U+10FFFF
      {"\xE6\x94z\xA9", "%E6%94z%A9"},       // a lead byte without its continuation
  };
  std::vector<std::string> expectedFiles;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    auto file = ZRLogFile::logFileWithName(c.name);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name(), c.name);
    EXPECT_EQ(parentOf(file->filePath()), ZRLogDir());
    const std::string fileName = baseName(file->filePath());
    EXPECT_EQ(fileName, c.escaped + ".1767225600654321.log");
    EXPECT_EQ(ZRLogFile::nameForFileName(fileName), c.name);
    EXPECT_EQ(ZRLogFile::nameForFileName(stemOf(file->filePath())), c.name);
    EXPECT_EQ(ZRLogFile::stampForFileName(fileName), "1767225600654321");
    EXPECT_TRUE(file->isExist());
    // The files outlive their objects, so the listing after the loop has to hold one for each case
    // and nothing else.
    expectedFiles.push_back(fileName);
  }
  EXPECT_FALSE(ZRLogFile::logFileWithName(""));
  std::sort(expectedFiles.begin(), expectedFiles.end());
  EXPECT_EQ(listDirectory(ZRLogDir()), expectedFiles);
  // A name such as "../x" would have left its file here, next to "log".
  EXPECT_EQ(listDirectory(platform::libraryDirectory()), std::vector<std::string>{"log"});

  // Reopening takes names from the directory listing only.
  for (const std::string& bad :
       {std::string(""), std::string("../behavior.1767225600654321"), std::string("log/behavior.1767225600654321"),
        std::string("behavior..x"), std::string("behavior.1767225600654321\0x", 27), std::string("missing.1")}) {
    // The name with a NUL has an explicit length of 27 to keep the bytes behind it. Cut off at the
    // NUL it would match the existing behavior file, so it must be refused as a whole.
    EXPECT_FALSE(ZRLogFile::logFileWithExistingFileName(bad)) << bad;
  }
  EXPECT_EQ(listDirectory(ZRLogDir()), expectedFiles) << "a refused or missing name creates nothing";

  // An incomplete escape stays as it is.
  EXPECT_EQ(ZRLogFile::nameForFileName("x%2"), "x%2");
  // Files named with every non-ASCII byte escaped still come back as their name.
  EXPECT_EQ(ZRLogFile::nameForFileName("caf%C3%A9.1767225600654321.log"), "caf\xC3\xA9");
  // "%zz" is no hex pair and stays, "%41" becomes "A", and the stamp and ending are dropped.
  EXPECT_EQ(ZRLogFile::nameForFileName("%zz%41.1.log"), "%zzA");
  // The ending alone is not taken for a stamp.
  EXPECT_EQ(ZRLogFile::stampForFileName("behavior.log"), std::nullopt);
  EXPECT_EQ(ZRLogFile::stampForFileName("behavior"), std::nullopt);
}

TEST_F(ZRLogFileTest, ReopeningByFileNameAppendsAfterItsRecords) {
  std::string stem;
  std::string header;
  std::uint64_t end = 0;
  {
    auto file = uploadableFile("behavior");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeLog("one"));
    ASSERT_TRUE(file->writeLog("two"));
    stem = stemOf(file->filePath());
    header = readFile(file->filePath()).substr(0, 17);
    // The size is kept beyond the block, which ends the first object's life; the reopened one has
    // to find this end from the file.
    end = static_cast<std::uint64_t>(file->size());
  }
  clock_.advance(60);
  auto again = ZRLogFile::logFileWithExistingFileName(stem);
  ASSERT_TRUE(again);
  // A reopened file carries the whole stem as its name, stamp included, so the plain name has to
  // be taken out with nameForFileName.
  EXPECT_EQ(again->name(), stem);
  EXPECT_EQ(ZRLogFile::nameForFileName(again->name()), "behavior");
  again->setUploadable(true);
  auto three = again->writeLog("three");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->offset, end + 29);
  EXPECT_EQ(readFile(again->filePath()).substr(0, 17), header) << "the header is not written again";
  EXPECT_EQ(scanTexts(*again), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ZRLogFileTest, CacheAnswersTheLiveFileAndANewOneAfterRemoval) {
  auto a = ZRLogFile::logFileWithName("behavior");
  ASSERT_TRUE(a);
  EXPECT_EQ(ZRLogFile::logFileWithName("behavior"), a);
  EXPECT_NE(ZRLogFile::logFileWithName("crash"), a);

  a->removeWeakCache();
  auto b = ZRLogFile::logFileWithName("behavior");
  ASSERT_TRUE(b);
  EXPECT_NE(b, a);
  // The clock stands still, so the stamp moves on: a new file is a new file on disk.
  EXPECT_EQ(baseName(b->filePath()), "behavior.1767225600654322.log");
  // The entry under this name is now b's. Removing it on behalf of the older object would make the
  // next call create a third file.
  a->removeWeakCache();
  EXPECT_EQ(ZRLogFile::logFileWithName("behavior"), b) << "a retired file leaves its successor's entry";

  // The cache holds files weakly.
  const std::string bPath = b->filePath();
  std::weak_ptr<ZRLogFile> weak = b;
  b.reset();
  // b was the last owner; had the cache kept a strong reference, the object would still be alive.
  EXPECT_TRUE(weak.expired());
  auto c = ZRLogFile::logFileWithName("behavior");
  ASSERT_TRUE(c);
  EXPECT_NE(c->filePath(), bPath);

  // Reopened files are cached under their file name, apart from the write path's names.
  auto reopened = ZRLogFile::logFileWithExistingFileName(stemOf(c->filePath()));
  // Two objects now stand for one file on disk, one cached under "behavior" and one under the
  // stem, and neither call disturbs the other's entry.
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened, c);
  EXPECT_EQ(ZRLogFile::logFileWithExistingFileName(stemOf(c->filePath())), reopened);
  EXPECT_EQ(ZRLogFile::logFileWithName("behavior"), c);
}

/// The descriptors of this process open on files in the log directory.
std::size_t openLogDescriptors() {
  std::size_t count = 0;
  const std::string prefix = ZRLogDir() + "/";
  for (const std::string& entry : listDirectory("/proc/self/fd")) {
    char target[4096];
    // readlink adds no terminating NUL, so the result is used with its length. Entries closed
    // since the listing was taken fail here and are not counted.
    const ssize_t n = ::readlink(("/proc/self/fd/" + entry).c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(prefix)) ++count;
  }
  return count;
}

TEST_F(ZRLogFileTest, OpenDescriptorsAreBoundedAndFilesReopenWhereTheyEnd) {
  // Eight more files than may be open, so some are closed at any moment. Going round in a fixed
  // order is the hardest case for least recently used: each file has been pushed out by the time
  // its turn comes.
  constexpr std::size_t kFiles = ZRLogFile::kMaxOpenDescriptors + 8;
  std::vector<std::shared_ptr<ZRLogFile>> files;
  for (std::size_t i = 0; i < kFiles; ++i) {
    files.push_back(uploadableFile("type" + std::to_string(i)));
    ASSERT_TRUE(files.back());
  }
  EXPECT_LE(openLogDescriptors(), ZRLogFile::kMaxOpenDescriptors);
  // Round after round every file is reopened (least recently used goes first)
  // and appends at its own end.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < kFiles; ++i) {
      const auto index = files[i]->writeLog("r" + std::to_string(round) + "-" + std::to_string(i));
      ASSERT_TRUE(index);
      EXPECT_EQ(text(files[i]->dataForIndex(*index)), "r" + std::to_string(round) + "-" + std::to_string(i));
    }
    EXPECT_LE(openLogDescriptors(), ZRLogFile::kMaxOpenDescriptors);
  }
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(scanTexts(*files[i]), (std::vector<std::string>{"r0-" + n, "r1-" + n, "r2-" + n}));
    // Reopening for an append must not write a header again or write over the one there.
    EXPECT_EQ(readFile(files[i]->filePath()).substr(0, 17), kHeader);
  }
  EXPECT_LE(openLogDescriptors(), ZRLogFile::kMaxOpenDescriptors);
  EXPECT_FALSE(sink_->containsFragment("LogMonitor", "failed"));

  // A descriptor in use is never closed to make room.
  const ZRLogFile::Descriptor held = files[0]->fd();
  ASSERT_GE(held.get(), 0);
  for (std::size_t i = 1; i < kFiles; ++i) ASSERT_TRUE(files[i]->writeLog("again"));
  EXPECT_TRUE(files[0]->hasOpenDescriptor());
  struct stat heldStat {};
  struct stat pathStat {};
  ASSERT_EQ(::fstat(held, &heldStat), 0);
  ASSERT_EQ(::stat(files[0]->filePath().c_str(), &pathStat), 0);
  // The same inode shows that the number still stands for this file and was not closed and given
  // to another one.
  EXPECT_EQ(heldStat.st_ino, pathStat.st_ino);

  // A file replaced on disk under the same name is not taken for the old one.
  const std::string path = files[1]->filePath();
  // Leaves files[1] without a descriptor, so that its next write has to open the path again.
  for (std::size_t i = 2; i < kFiles; ++i) ASSERT_TRUE(files[i]->writeLog("push out"));
  ASSERT_FALSE(files[1]->hasOpenDescriptor());
  // The new file is created while the old one still exists, so the two have different inodes; the
  // rename then puts it under the old path.
  writeFile(path + ".new", kHeader);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_FALSE(files[1]->writeLog("lost"));
  // The refused write must not reach the replacement file either.
  EXPECT_EQ(readFile(path), kHeader);
  EXPECT_TRUE(sink_->containsFragment("LogMonitor", "reopen log file failed, not the file it was"));
}

TEST_F(ZRLogFileTest, TwiceTheBoundOfFilesTakeTurnsWithoutLosingARecord) {
  // Two groups of files, each as large as the bound, written and read in
  // turn on the executor: descriptors go back and forth between the groups at
  // every step, and no record is lost or misplaced.
  constexpr std::size_t kFilesPerGroup = ZRLogFile::kMaxOpenDescriptors;
  constexpr int kRounds = 20;
  std::vector<std::vector<std::shared_ptr<ZRLogFile>>> files(2);
  for (std::size_t g = 0; g < 2; ++g) {
    for (std::size_t i = 0; i < kFilesPerGroup; ++i) {
      files[g].push_back(uploadableFile("t" + std::to_string(g) + "f" + std::to_string(i)));
      ASSERT_TRUE(files[g].back());
    }
  }
  // Failures are counted, so a break gives one number instead of a message for each of the many
  // steps.
  int bad = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < kFilesPerGroup; ++i) {
      // The groups alternate at every index, so twice the bound of files take a turn before any
      // one comes round again.
      for (auto& group : files) {
        const auto index = group[i]->writeLog("r" + std::to_string(round));
        if (!index || text(group[i]->dataForIndex(*index)) != "r" + std::to_string(round)) ++bad;
        // Both answers depend on the file header, so a record written over the start of a file
        // would show here.
        if (group[i]->isMarked() || !group[i]->isUsing()) ++bad;
      }
    }
  }
  EXPECT_EQ(bad, 0);
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) expected.push_back("r" + std::to_string(round));
  for (auto& group : files) {
    for (auto& file : group) EXPECT_EQ(scanTexts(*file), expected) << file->name();
  }
  EXPECT_LE(openLogDescriptors(), ZRLogFile::kMaxOpenDescriptors);
}

TEST_F(ZRLogFileTest, ANameTooLongForAFileIsRefusedAndReportedOnce) {
  std::string longest;
  while (longest.size() + 3 <= ZRLogFile::kMaxEscapedNameLength) longest += "\xE6\x94\xAF";
  // Holds because the bound, 234, is a multiple of three: 78 characters of three bytes, none of
  // which needs escaping. With a dot, 16 digits of stamp and ".log" the file name reaches 255
  // bytes, the usual limit of a file system.
  ASSERT_EQ(longest.size(), ZRLogFile::kMaxEscapedNameLength);
  auto file = ZRLogFile::logFileWithName(longest);
  ASSERT_TRUE(file);
  EXPECT_EQ(baseName(file->filePath()), longest + ".1767225600654321.log");

  const std::string tooLong = longest + "x";
  sink_->clear();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ZRLogFile::logFileWithName(tooLong));
  // 234 / 3 + 1 is 79 dots, which escaped take 237 bytes: the bound applies to the escaped name.
  EXPECT_FALSE(ZRLogFile::logFileWithName(std::string(ZRLogFile::kMaxEscapedNameLength / 3 + 1, '.')))
      << "escaped, 3 bytes each";
  const auto lines = sink_->texts("LogMonitor");
  // Three tries with the first name give one line, and the dots give the second.
  ASSERT_EQ(lines.size(), 2u) << "one line per name";
  EXPECT_NE(lines[0].find("log file name refused, 235 bytes escaped is longer than 234 bytes"), std::string::npos)
      << lines[0];
  EXPECT_EQ(listDirectory(ZRLogDir()), std::vector<std::string>{baseName(file->filePath())});
}

/// Lowers the soft file-size limit of this process (each test case runs in a
/// process of its own) and ignores SIGXFSZ, so a write past it comes back short.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Must come before the limit is lowered: by default SIGXFSZ ends the process.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    // The hard limit is left alone, so the destructor may raise the soft one again without special
    // rights.
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    // Comes after the limit is raised, so no write can meet the low limit with the default handler
    // in place.
    std::signal(SIGXFSZ, previousHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
  bool ok_ = false;
};

TEST_F(ZRLogFileTest, ShortWriteLeavesTheFileSound) {
  auto file = uploadableFile("behavior");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->writeLog("one"));
  ASSERT_TRUE(file->writeLog("two"));
  const std::string before = readFile(file->filePath());
  const auto sizeBefore = file->size();
  {
    // The record would take 29 + 200 + 1 = 230 bytes. Forty fit: the header and eleven bytes of
    // text, and these must be cut off again.
    FileSizeLimit limit(before.size() + 40);  // room for 40 bytes of the next record
    ASSERT_TRUE(limit.ok());
    EXPECT_FALSE(file->writeLog(std::string(200, 'x')));
  }
  EXPECT_EQ(readFile(file->filePath()), before);
  EXPECT_EQ(file->size(), sizeBefore);
  EXPECT_EQ(scanTexts(*file), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(sink_->containsFragment("LogMonitor", "writeLog error, wrote 40 of 230 bytes"));

  auto three = file->writeLog("three");
  ASSERT_TRUE(three);
  // The next record starts where the failed one did, so no gap or torn piece is left between them.
  EXPECT_EQ(three->offset, before.size() + 29);
  EXPECT_EQ(scanTexts(*file), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ZRLogFileTest, ABatchAppendWritesItsRecordsAtOnceAndAShortOneKeepsTheWholeRecords) {
  auto file = uploadableFile("behavior");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->writeLog("zero"));
  const std::string before = readFile(file->filePath());
  for (const char* line : {"one", "two", "three", "four"}) ASSERT_TRUE(file->appendDeferred(line));
  EXPECT_EQ(readFile(file->filePath()), before) << "taken, not yet written";
  // Each record adds 29 header bytes and a line feed, 30 in all, and the four texts have 3 + 3 + 5
  // + 4 = 15 bytes.
  EXPECT_EQ(file->size(), static_cast<std::int64_t>(before.size() + 4 * 30 + 15)) << "the size counts them";
  // Refused on the spot and not taken, so the flush below still returns four indexes.
  EXPECT_FALSE(file->appendDeferred(std::string(ZRLogFile::kMaxLineLength + 1, 'x')));

  const auto indexes = file->flushAppends();
  ASSERT_EQ(indexes.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& index : indexes) {
    ASSERT_TRUE(index);
    const auto data = file->dataForIndex(*index);
    ASSERT_TRUE(data);
    texts.emplace_back(data->begin(), data->end());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(indexes[0]->offset, before.size() + 29);
  EXPECT_EQ(scanTexts(*file), (std::vector<std::string>{"zero", "one", "two", "three", "four"}));
  EXPECT_EQ(file->size(), static_cast<std::int64_t>(readFile(file->filePath()).size()));

  // A short batch: the records written whole stay, the file is cut back after them.
  const std::string sound = readFile(file->filePath());
  for (const char* line : {"five", "six", "seven"}) ASSERT_TRUE(file->appendDeferred(line));
  std::vector<std::shared_ptr<ZRLogIndex>> shortBatch;
  {
    // A record of "five" takes 34 bytes and one of "six" 33; ten bytes of the 35 for "seven" are
    // left over.
    FileSizeLimit limit(sound.size() + 34 + 33 + 10);  // "five" and "six" whole, part of "seven"
    ASSERT_TRUE(limit.ok());
    shortBatch = file->flushAppends();
  }
  // One entry for each line taken, in order, with null for the one not written, so a caller can
  // match results to lines by position.
  ASSERT_EQ(shortBatch.size(), 3u);
  EXPECT_TRUE(shortBatch[0] && shortBatch[1]);
  EXPECT_FALSE(shortBatch[2]);
  EXPECT_EQ(scanTexts(*file), (std::vector<std::string>{"zero", "one", "two", "three", "four", "five", "six"}));
  EXPECT_EQ(readFile(file->filePath()).size(), sound.size() + 34 + 33);
  EXPECT_EQ(file->size(), static_cast<std::int64_t>(sound.size() + 34 + 33));
  EXPECT_TRUE(sink_->containsFragment("LogMonitor", "1 records not written")) << "the rest is reported";
  auto eight = file->writeLog("eight");
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->offset, sound.size() + 34 + 33 + 29);
}

TEST_F(ZRLogFileTest, NothingTouchesAFileBeforeItsTakenRecordsAreWritten) {
  auto file = uploadableFile("behavior");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->writeLog("zero"));
  ASSERT_TRUE(file->appendDeferred("one"));
  // A scan (any operation that takes the descriptor) writes them first.
  EXPECT_EQ(scanTexts(*file), (std::vector<std::string>{"zero", "one"}));
  EXPECT_FALSE(file->hasDeferredAppends());
  ASSERT_TRUE(file->appendDeferred("two"));
  // Writing directly while a record is held back must put the held one first, or the two would
  // swap places in the file.
  auto three = file->writeLog("three");
  ASSERT_TRUE(three);
  EXPECT_EQ(scanTexts(*file), (std::vector<std::string>{"zero", "one", "two", "three"}));
}

TEST_F(ZRLogFileTest, LineTooLongForTheLengthFieldIsRefused) {
  auto file = uploadableFile("behavior");
  ASSERT_TRUE(file);
  sink_->clear();
  // The length field has eight columns and counts the line feed, so 99999998 bytes of text give
  // 99999999, the largest number that fits.
  EXPECT_FALSE(file->writeLog(std::string(ZRLogFile::kMaxLineLength + 1, 'x')));
  EXPECT_EQ(readFile(file->filePath()), kHeader);
  // The header's 17 bytes are on disk, yet size() answers 0 while no record has been taken; after
  // a first record it counts the header in.
  EXPECT_EQ(file->size(), 0);
  const auto lines = sink_->texts("LogMonitor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("line of 99999999 bytes is longer than 99999998 bytes"), std::string::npos) << lines[0];
  EXPECT_TRUE(file->writeLog("next"));
}

#if defined(PLATFORM_DCHECK_IS_ON)
// No HoldForTesting here, so the test's thread does not pass for the executor. Built only where
// debug checks are on, since these calls end the process there.
TEST(ZRLogFileDeathTest, FileOperationsOffTheExecutorAreFatal) {
  // Runs the test binary afresh for each death check instead of going on in a bare fork, which is
  // unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::testing::TestClock clock(kStart);
  // Opening is allowed anywhere; reading and writing the file is not.
  auto file = ZRLogFile::logFileWithName("behavior");
  ASSERT_TRUE(file);
  // The statement runs in a child process, so the object here stays usable for the checks that
  // follow.
  EXPECT_DEATH(file->writeLog("x"), "executor confinement broken: writeLog");
  EXPECT_DEATH(file->makeUnSyncLogIndex(), "executor confinement broken: makeUnSyncLogIndex");
  ZRLogIndex index;
  // Points at where a first record's text would be, with the length of "x" and its line feed; the
  // thread check has to stop the call before it matters whether a record is there.
  index.offset = kHeader.size() + ZRLogFile::kRecordHeaderSize;
  index.length = 2;
  EXPECT_DEATH(file->markIndex(index), "executor confinement broken: markIndex");
  EXPECT_DEATH(file->isUsing(), "executor confinement broken: isUsing");
}
#endif

}  // namespace
