// Runs the demo program as a user would and reads what it prints: against a
// gateway of its own (the table), against a gateway started here (the JSON
// form, measured from the log files' sent flags), and against a gateway that
// refuses every upload (the exit status must say so).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/Gateway.h"
#include "platform/Sandbox.h"

namespace {

struct DemoRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

DemoRun runDemo(const std::string& arguments) {
  const std::string dir = platform::homeDirectory();
  const std::string command =
      std::string(DEMO_EXECUTABLE) + " " + arguments + " >" + dir + "/out.txt 2>" + dir + "/err.txt </dev/null";
  const int status = std::system(command.c_str());
  DemoRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFile(dir + "/out.txt");
  run.err = readFile(dir + "/err.txt");
  return run;
}

gateway::GatewayOptions gatewayOptions() {
  gateway::GatewayOptions options;
  options.databasePath = platform::homeDirectory() + "/gateway.db";
  return options;
}

TEST(Demo, OwnGatewayDeliversEverythingAndPrintsTheTable) {
  const DemoRun run = runDemo("--records 300");
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  // One line per kind and business type, each fully delivered: "written delivered 0".
  for (const char* row :
       {R"(behavior\s+\(default\)\s+behavior)", R"(behavior\s+u\s+behavior)", R"(behavior\s+order\s+order)",
        R"(behavior\s+search\s+search)", R"(performance\s+performance\s+performance)",
        R"(performance\s+log type 13\s+homePage)", R"(monitor\s+monitor\s+monitor)", R"(crash\s+crash\s+crash)",
        R"(diagnose\s+\(none\)\s+\(none\))", R"(page view\s+autotrack\s+autotrack)", R"(click\s+autotrack\s+autotrack)",
        R"(spm page\s+spmdemo\s+spmdemo)", R"(spm click\s+spmdemo\s+spmdemo)", R"(exposure\s+spmdemo\s+spmdemo)",
        R"(slide\s+spmdemo\s+spmdemo)"}) {
    const std::regex line(std::string(row) + R"(\s+(\d+)\s+(\d+)\s+0\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, line)) << row << "\n" << run.out;
    EXPECT_EQ(match[1], match[2]) << row;
    EXPECT_NE(match[1], "0") << row;
  }
  std::smatch total;
  ASSERT_TRUE(std::regex_search(run.out, total, std::regex(R"(\ntotal\s+(\d+)\s+(\d+)\s+0\n)"))) << run.out;
  EXPECT_EQ(total[1], total[2]);
  // 300 behavior, 30 performance, 6 monitor, 1 crash, 3 diagnose, 10 page views, 4 clicks, and the
  // tracking run's position-id records: a page, 2 clicks, 2 merged exposures (16 shown, 4 of them
  // again), a slide.
  EXPECT_EQ(total[1], "360");

  // Three stored records, the sealed one opened again.
  const std::regex upload(R"(\n  upload \d+, bizCode \S+, event \S+:\n  \S)");
  EXPECT_EQ(std::distance(std::sregex_iterator(run.out.begin(), run.out.end(), upload), std::sregex_iterator()), 3)
      << run.out;
  EXPECT_NE(run.out.find("opened with the demo's private key: \"cart "), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("background flush:"), std::string::npos) << run.err;
}

TEST(Demo, GivenGatewayAndHomeMeasuredFromSentFlags) {
  gateway::Gateway gw(gatewayOptions());
  ASSERT_TRUE(gw.start());
  const std::string home = platform::homeDirectory() + "/app";

  const DemoRun run = runDemo("--records 300 --json --home " + home + " --log-gateway " + gw.baseURL());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const nlohmann::json result = nlohmann::json::parse(run.out);
  EXPECT_TRUE(result["ok"].get<bool>());
  EXPECT_FALSE(result["gateway"]["startedByDemo"].get<bool>());
  EXPECT_EQ(result["deliveredMeasuredBy"], "sent flags");
  EXPECT_FALSE(result.contains("samples"));
  // The tracking run's records per business type: 3 page views and a tap tracked automatically,
  // 6 position-id records.
  EXPECT_EQ(result["tracking"], (nlohmann::json{{"autotrack", 4}, {"spmdemo", 6}})) << result.dump();

  std::size_t written = 0;
  for (const auto& row : result["businessTypes"]) {
    EXPECT_EQ(row["delivered"], row["written"]) << row.dump();
    EXPECT_EQ(row["pending"], 0) << row.dump();
    written += row["written"].get<std::size_t>();
  }
  EXPECT_EQ(result["total"]["written"], written);
  EXPECT_EQ(result["total"]["delivered"], written);

  // What the flags say arrived did arrive here, and the application's files stayed in its home.
  EXPECT_GE(gw.records({.acceptedOnly = true}).size(), written);
  EXPECT_FALSE(gw.records({.bizCode = "order", .acceptedOnly = true}).empty());
  std::size_t logFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home + "/Library/log")) {
    logFiles += entry.path().extension() == ".log" ? 1 : 0;
  }
  EXPECT_GT(logFiles, 0u);
}

TEST(Demo, RefusedUploadsAreReportedPendingWithExitStatusOne) {
  gateway::Gateway gw(gatewayOptions());
  ASSERT_TRUE(gw.start());
  // An HTTP error: records without business type count as delivered on any 2xx answer.
  gw.script(gateway::Endpoint::Log, gateway::ScriptedAnswer::reply(500, R"({"code":500})"), 10'000);

  const DemoRun run = runDemo("--records 100 --json --wait 2 --log-gateway " + gw.baseURL());
  ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
  const nlohmann::json result = nlohmann::json::parse(run.out);
  EXPECT_FALSE(result["ok"].get<bool>());
  EXPECT_EQ(result["total"]["delivered"], 0);
  EXPECT_EQ(result["total"]["pending"], result["total"]["written"]);
  EXPECT_GT(gw.uploads().size(), 0u);  // it did try
}

// The sample file's first transfer is cut half-way: the demo asks again and the download resumes
// from its temporary file; without a retry the run fails.
TEST(Demo, ADownloadCutHalfWayResumesOnTheNextAttempt) {
  const DemoRun run = runDemo("--records 40 --json --download /files/sample.bin");
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const nlohmann::json result = nlohmann::json::parse(run.out);
  EXPECT_TRUE(result["ok"].get<bool>());
  ASSERT_EQ(result["downloads"].size(), 1u);
  const auto& download = result["downloads"][0];
  EXPECT_TRUE(download["ok"].get<bool>());
  EXPECT_EQ(download["attempts"], 2);
  EXPECT_EQ(download["bytes"], 4 << 20);
  EXPECT_TRUE(std::regex_match(download["md5"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << download.dump();
  EXPECT_NE(download["url"].get<std::string>().find("/files/sample.bin"), std::string::npos);
  EXPECT_NE(download["path"].get<std::string>().find("/Library/Caches/com.orsalo.downloads/"), std::string::npos);
  EXPECT_NE(run.err.find("asking again"), std::string::npos) << run.err;

  const DemoRun once = runDemo("--records 40 --json --download /files/sample.bin --download-retries 0");
  ASSERT_EQ(once.exitCode, 1) << once.out << once.err;
  const nlohmann::json failed = nlohmann::json::parse(once.out);
  EXPECT_FALSE(failed["ok"].get<bool>());
  EXPECT_FALSE(failed["downloads"][0]["ok"].get<bool>());
  EXPECT_EQ(failed["downloads"][0]["attempts"], 1);
  EXPECT_EQ(failed["downloads"][0]["path"], "");
}

}  // namespace

namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

struct ArgumentCase {
  const char* arguments;  // "{home}" stands for the test's home directory
  int exitCode;
  const char* firstLine;  // of standard error, or of standard output with exit status 0
};

TEST(Demo, ArgumentsAtTheEdgesStopAtStart) {
  const std::string home = platform::homeDirectory();
  std::ofstream(home + "/plain-file") << "x";
  const std::vector<ArgumentCase> cases = {
      {"--log-gateway 127.0.0.1:8775", 2,
       "demo: --log-gateway takes an http:// or https:// address (http://127.0.0.1:8770/)"},
      {"--log-gateway ftp://127.0.0.1:8775/", 2,
       "demo: --log-gateway takes an http:// or https:// address (http://127.0.0.1:8770/)"},
      {"--log-gateway http://", 2, "demo: --log-gateway takes an http:// or https:// address (http://127.0.0.1:8770/)"},
      {"--home {home}/plain-file/app", 2,
       "demo: cannot write to the home directory {home}/plain-file/app: Not a directory"},
      {"--wait 0", 2, "demo: --wait takes a number of seconds from 1 to 60"},
      {"--records many", 2, "demo: --records takes a number from 1 to 1000000"},
      {"--colour", 2, "demo: unknown argument --colour"},
      {"--download ftp://127.0.0.1/a", 2,
       "demo: --download takes an http:// or https:// address, or a path of the demo's own gateway"},
      {"--download /files/sample.bin --log-gateway http://127.0.0.1:8775/", 2,
       "demo: --download /files/sample.bin needs the demo's own gateway"},
      {"--download-retries -1", 2, "demo: --download-retries takes a number from 0 to 100"},
      {"--help", 0, "usage: demo [--records N] [--log-gateway URL] [--home DIR] [--json] [--wait SECONDS] [--verbose]"},
  };
  auto expand = [&](std::string text) {
    for (std::size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home);
    return text;
  };
  for (const ArgumentCase& c : cases) {
    const DemoRun run = runDemo(expand(c.arguments));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.err;
    EXPECT_EQ(firstLine(c.exitCode == 0 ? run.out : run.err), expand(c.firstLine)) << c.arguments;
  }
}

TEST(Demo, WithoutAnyAcceptedBatchTheResultSaysWhy) {
  gateway::Gateway closed(gatewayOptions());
  ASSERT_TRUE(closed.start());
  const std::string url = closed.baseURL() + "/";
  closed.stop();
  const DemoRun run = runDemo("--records 40 --wait 2 --log-gateway " + url);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const std::regex why(
      R"(\nwhy: no batch was accepted; the last failure: LogUpload,failed,.*httpCode=unknown.*Could not connect to the server[^\n]*\n$)");
  EXPECT_TRUE(std::regex_search(run.out, why)) << run.out;
}

// Ctrl-C while the demo waits for delivery: it ends at once with 130 and
// leaves no temporary directory behind.
TEST(Demo, InterruptEndsCleanlyAndRemovesTheTemporaryDirectory) {
  const std::string tmp = platform::homeDirectory() + "/tmp";
  std::filesystem::create_directories(tmp);
  int errPipe[2];
  ASSERT_EQ(::pipe(errPipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(errPipe[1], STDERR_FILENO);
    ::close(errPipe[0]);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl(DEMO_EXECUTABLE, DEMO_EXECUTABLE, "--records", "1000000", "--json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(errPipe[1]);
  // Interrupt once the demo has its home and gateway, in the middle of writing.
  std::string err;
  char buffer[256];
  while (err.find("demo: log gateway") == std::string::npos) {
    const ssize_t n = ::read(errPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    err.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(std::filesystem::is_directory(tmp) && !std::filesystem::is_empty(tmp)) << "the demo's scratch space";
  ::kill(pid, SIGINT);
  for (ssize_t n; (n = ::read(errPipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
  ::close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 130) << err;
  EXPECT_NE(err.find("demo: interrupted;"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "left behind: " << std::filesystem::directory_iterator(tmp)->path();
}

}  // namespace
