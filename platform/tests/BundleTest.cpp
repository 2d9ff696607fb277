/*
 * Checks how a bundle stores its info dictionary, loads it from a JSON file and finds resources on
 * disk. Info reaches a bundle through a direct set, a file, or for the main bundle an environment
 * variable, and each way in replaces the whole dictionary or, on failure, leaves the old one
 * standing. What goes in and what comes out are separate copies down to nested dictionaries.
 * Resource lookups must not leave the resource directory. The files are written into the temporary
 * home of the running test.
 */
#include "platform/Bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sandbox.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Replaces a file that is already there, and binary mode writes the bytes just as given.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Has six entries at the top level, the number the size checks below expect; the two inside
// "Tovra" are not counted.
constexpr std::string_view kInfoJson = R"({
  "Product ID": "IPHONE_1",
  "CFBundleShortVersionString": "2.1",
  "CFBundleVersion": "45",
  "CFBundleName": "OrsaloWallet",
  "Channels": "store",
  "Tovra": {"UniformGateway": "https://gw.example/mgw.htm", "x-app-key": "k1"}
})";

class BundleTest : public ::testing::Test {
 protected:
  // The listener creates the temporary home before the fixture is constructed, so this already
  // names the directory of the running test.
  std::string directory_ = homeDirectory();
};

TEST_F(BundleTest, SetInfoDictionaryAndLookUpEntries) {
  Bundle bundle;
  EXPECT_TRUE(bundle.infoDictionary().empty());
  EXPECT_TRUE(bundle.objectForInfoDictionaryKey("Product ID").isNothing());

  auto tovra = std::make_shared<Dictionary>(Dictionary{{"UniformGateway", "https://gw.example/mgw.htm"}});
  Dictionary info{{"Product ID", "IPHONE_1"}, {"Tovra", Value(tovra)}};
  bundle.setInfoDictionary(info);
  tovra->set("late", 1);  // the bundle holds its own copy

  EXPECT_EQ(bundle.objectForInfoDictionaryKey("Product ID"), Value("IPHONE_1"));
  auto headers = bundle.objectForInfoDictionaryKey("Tovra").asDictionary();
  ASSERT_TRUE(headers);
  // Changing tovra after the call has no effect, so the copy reaches into nested dictionaries;
  // copying the top level alone would let "late" show up here.
  EXPECT_EQ(headers->keys(), std::vector<std::string>{"UniformGateway"});
  headers->set("changed", 2);  // nor can a reader change it
  EXPECT_EQ(bundle.infoDictionary().get("Tovra").asDictionary()->size(), 1u);
}

TEST_F(BundleTest, LoadsTheInfoFileAndKeepsItWhenALaterFileIsBad) {
  Bundle bundle;
  std::string good = directory_ + "/Info.json";
  writeFile(good, kInfoJson);
  auto loaded = bundle.loadInfoDictionary(good);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded.value().size(), 6u);
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleVersion"), Value("45"));
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("Tovra").asDictionary()->get("x-app-key"), Value("k1"));

  // Three ways to fail: JSON that breaks off, valid JSON whose top level is not an object, and no
  // JSON at all. The broken one sets "Product ID" to "OTHER" before it stops, so a loader that
  // stored entries as it parsed would be caught by the check on that key after the loop.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"malformed", R"({"Product ID": "OTHER", )"},
      {"array", R"(["Product ID"])"},
      {"empty", ""},
  };
  for (const auto& [name, content] : bad) {
    std::string path = directory_ + "/" + name + ".json";
    writeFile(path, content);
    auto result = bundle.loadInfoDictionary(path);
    EXPECT_FALSE(result) << name;
    EXPECT_FALSE(result.error().empty()) << name;
  }
  EXPECT_FALSE(bundle.loadInfoDictionary(directory_ + "/missing.json"));
  EXPECT_FALSE(bundle.loadInfoDictionary(directory_));  // a directory
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("Product ID"), Value("IPHONE_1"));
  EXPECT_EQ(bundle.infoDictionary().size(), 6u);
}

// The main bundle reads ORSALO_BUNDLE_INFO when first asked and nothing was
// set; what the host sets afterwards replaces it. Other bundles ignore it.
TEST_F(BundleTest, MainBundleFallsBackToTheEnvironmentFile) {
  std::string path = directory_ + "/Info.json";
  writeFile(path, kInfoJson);
  ::setenv(std::string(kBundleInfoEnvironmentVariable).c_str(), path.c_str(), 1);

  EXPECT_TRUE(Bundle().infoDictionary().empty());
  EXPECT_EQ(&Bundle::main(), &Bundle::main());
  EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("CFBundleName"), Value("OrsaloWallet"));
  Bundle::main().setInfoDictionary({{"Product ID", "HOST"}});
  // One entry, not six or seven: setting replaces what came from the file and does not merge with
  // it.
  EXPECT_EQ(Bundle::main().infoDictionary().size(), 1u);
  ::unsetenv(std::string(kBundleInfoEnvironmentVariable).c_str());
}

TEST_F(BundleTest, ResourcesStayInsideTheResourceDirectory) {
  std::string resources = directory_ + "/App.app";
  fs::create_directories(resources + "/Settings.bundle");
  writeFile(resources + "/Info.json", "{}");
  // The file really exists next to the resource directory. A lookup that climbed out would find
  // it, so the empty answers below come from the refusal and not from a file that is not there.
  writeFile(directory_ + "/secret.txt", "outside");

  Bundle bundle;
  EXPECT_EQ(bundle.pathForResource("Settings", "bundle"), std::nullopt);  // no directory yet
  bundle.setResourcePath(resources + "/");
  // The trailing slash is dropped, which keeps a double slash out of the paths built from it.
  EXPECT_EQ(bundle.resourcePath(), resources);

  struct Case {
    std::string name;
    std::string type;
    std::optional<std::string> expected;
  };
  // A name and type are joined with a dot, so "Settings" and "bundle" give "Settings.bundle", and
  // a directory counts as a resource too. Separators and dot names are tried in both the name and
  // the type. The name with a null character is built with an explicit length: as a plain literal
  // it would end at "Info", which together with "json" does exist.
  const std::vector<Case> cases = {
      {"Settings", "bundle", resources + "/Settings.bundle"},
      {"Settings.bundle", "", resources + "/Settings.bundle"},
      {"Info", "json", resources + "/Info.json"},
      {"Missing", "bundle", std::nullopt},
      {"Settings", "plist", std::nullopt},
      {"../secret", "txt", std::nullopt},
      {"..", "", std::nullopt},
      {".", "", std::nullopt},
      {".", "bundle", std::nullopt},
      {"", "json", std::nullopt},
      {"App.app/Info", "json", std::nullopt},
      {"secret", "/../../secret.txt", std::nullopt},
      {"Settings", "../Settings.bundle", std::nullopt},
      {std::string("Info\0x", 6), "json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundle.pathForResource(c.name, c.type), c.expected) << c.name << " . " << c.type;
  }
}

TEST_F(BundleTest, IsSafeFromAnyThread) {
  Bundle bundle;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The bundle is
    // captured by reference, so the threads must be joined before it goes out of scope. Even
    // threads write and odd ones read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          bundle.setInfoDictionary({{"Product ID", i}, {"Tovra", Value::dictionary({{"n", i}})}});
          bundle.setResourcePath(directory_);
        } else {
          Value tovra = bundle.objectForInfoDictionaryKey("Tovra");
          // A reader may come before the first write and find nothing, hence the condition. Once
          // the entry is there, it must be complete.
          if (auto entries = tovra.asDictionary()) {
            EXPECT_TRUE(entries->get("n").isInteger());
          }
          (void)bundle.infoDictionary();
          (void)bundle.pathForResource("x", "y");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each write stores two entries, so the size is 2 whichever writer came last.
  EXPECT_EQ(bundle.infoDictionary().size(), 2u);
}

}  // namespace
}  // namespace platform
