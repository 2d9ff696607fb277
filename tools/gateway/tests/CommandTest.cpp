// The `gateway` program itself: serve on port 0, then `records` over the
// database it left.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gateway/Codec.h"
#include "gateway/Gateway.h"
#include "host/OpenWardexManager.h"
#include "platform/Sandbox.h"
#include "platform/Value.h"

// POSIX leaves it to the program to declare this. Handing it to posix_spawn gives the child the
// test's environment, including a COLUMNS set just before.
extern char** environ;

namespace gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A child process running the gateway program, its standard output on a pipe.
class Program {
 public:
  /// With `withErrors` standard error goes to the same pipe.
  explicit Program(std::vector<std::string> arguments, bool withErrors = false) {
    // The program's path goes first because it serves both as argv[0] and as the file to run;
    // posix_spawn does not search PATH.
    arguments.insert(arguments.begin(), GATEWAY_EXECUTABLE);
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of this child and of later ones; the
    // copies made by dup2 below do not inherit the flag. A write end left open in another child
    // would keep readAll from seeing the end of the output. If the pipe fails, pid_ stays -1 and
    // started() answers false.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (withErrors) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // These pointers lead into the strings of `arguments`, which must not change until the spawn
    // is done. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // After a failed spawn the content of pid_ is unspecified, so it is set back to the value that
    // started() and the destructor test for.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed, only the child holds one, so reading ends when the child
    // exits.
    out_ = fds[0];
  }
  // A test that stops at a failed assertion leaves its child running; it is killed and reaped
  // here. After finish() pid_ is -1, so a reaped process id, which the system may have given away
  // again, is never signalled.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }

  /// The next line of output, without its line feed; empty at the end.
  std::string readLine() {
    // One byte per read takes nothing past the line feed, so a later readLine or readAll goes on
    // exactly at the next line.
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Blocks until the child closes its output, so call it on a program that ends by itself or has
  // already ended. For long output call it before finish(): a child stuck on a full pipe would
  // never exit.
  std::string readAll() {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(out_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

  /// Sends `signal` (if any) and answers the exit status; -1 when it did not exit normally.
  int finish(int signal = 0) {
    if (signal) ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal has no exit status and gives -1, so a crash cannot pass for an
    // expected code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // -1 means not started or already reaped.
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(GatewayCommandTest, ServesOnTheBoundPortThenRecordsPrintsWhatItStored) {
  const std::string db = platform::homeDirectory() + "/cli.db";
  {
    Program serve({"serve", "--port", "0", "--db", db});
    ASSERT_TRUE(serve.started());
    // Reading this line is also the wait for the start: port 0 lets the system choose, and the
    // test learns the port only from here.
    const std::string first = serve.readLine();
    ASSERT_THAT(first, MatchesRegex("listening on http://127\\.0\\.0\\.1:[0-9]+"));
    const int port = std::stoi(first.substr(first.rfind(':') + 1));
    ASSERT_GT(port, 0);

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    client.set_keep_alive(true);
    auto status = client.Get("/__control/status");
    ASSERT_TRUE(status);
    EXPECT_THAT(status->body, HasSubstr("\"port\":" + std::to_string(port)));
    // The tab inside the first record is there for the table below, which must print it escaped to
    // keep one record on one row.
    auto upload = client.Post("/loggw/logUpload.do", {{"bizCode", "behavior"}, {"event", "default"}},
                              gzip("1,page\tone$$2,page two$$"), "text/xml");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 200);
    ASSERT_TRUE(client.Post("/loggw/logUpload.do", {{"bizCode", "crash"}}, gzip("boom$$"), "text/xml"));
    // The client keeps its connection open: the gateway ends it on the way out.
    EXPECT_EQ(serve.finish(SIGTERM), 0) << "a clean exit on SIGTERM";
  }

  Program table({"records", "--db", db});
  const std::string text = table.readAll();
  EXPECT_EQ(table.finish(), 0);
  // Record ids run on across uploads: two records from upload 1, then "boom" as record 3 from
  // upload 2. A header the upload did not carry shows as "-", and the four backslashes match one
  // printed backslash before the t.
  EXPECT_THAT(text, MatchesRegex("ID +UPLOAD +TIME \\(UTC\\) +BIZ +EVENT +USER +COMPLETE +TEXT\n"
                                 "1 +1 +[-0-9T:.]+Z +behavior +default +- +yes +1,page\\\\tone\n"
                                 "2 +1 +[-0-9T:.]+Z +behavior +default +- +yes +2,page two\n"
                                 "3 +2 +[-0-9T:.]+Z +crash +- +- +yes +boom\n"
                                 "3 records\n"));

  Program lines({"records", "--db", db, "--biz", "crash", "--json"});
  const std::string jsonText = lines.readAll();
  EXPECT_EQ(lines.finish(), 0);
  auto record = platform::Value::fromJson(jsonText.substr(0, jsonText.find('\n')));
  ASSERT_TRUE(record) << jsonText;
  EXPECT_EQ(record.value().asDictionary()->get("text").stringValue(), "boom");
  // One line feed means one record: --biz left out the two behavior records.
  EXPECT_EQ(std::count(jsonText.begin(), jsonText.end(), '\n'), 1);

  // Reading a database that does not exist fails with status 1 rather than showing an empty table.
  Program missing({"records", "--db", platform::homeDirectory() + "/none.db"});
  EXPECT_EQ(missing.finish(), 1);
}

TEST(GatewayCommandTest, ServesHttpsChecksSignaturesAndPrintsTheRpcCalls) {
  const std::string db = platform::homeDirectory() + "/rpc.db";
  {
    // Standard error joins the pipe so that the search for the secret further down covers both
    // streams.
    Program serve({"serve", "--db", db, "--tls", "--tls-name", "gw.test", "--sign-secret", "APP=s3cret"}, true);
    ASSERT_TRUE(serve.started());
    const std::string first = serve.readLine();
    ASSERT_THAT(first, MatchesRegex("listening on https://127\\.0\\.0\\.1:[0-9]+"));
    const int port = std::stoi(first.substr(first.rfind(':') + 1));
    EXPECT_EQ(serve.readLine(), "certificate authority " + db + ".ca.pem");

    httplib::SSLClient client("127.0.0.1", port);
    // The client trusts only the authority file the gateway wrote next to its database, so an
    // answer proves that the served certificate chains to it.
    client.set_ca_cert_path((db + ".ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(10);
    // The signature is computed over the decoded parameters, while the body carries them escaped:
    // "[]" is signed but "%5B%5D" is sent. The gateway has to decode the form before it checks.
    const std::string text = "operationType=op.cli&requestData=[]&ts=1";
    const std::string body = "operationType=op.cli&requestData=%5B%5D&ts=1&sign=" +
                             host::ReferenceSignatureComp::commonSignature(text, "s3cret");
    auto answer = client.Post("/mgw.htm", {{"AppId", "APP"}}, body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->body, R"({"resultStatus":1000,"result":[]})");
    EXPECT_EQ(serve.finish(SIGTERM), 0);
    // The pipe keeps unread output after the child has exited, so everything printed after the
    // first two lines is searched here.
    EXPECT_THAT(serve.readAll(), ::testing::Not(HasSubstr("s3cret")));
  }

  Program table({"rpc-calls", "--db", db});
  const std::string text = table.readAll();
  EXPECT_EQ(table.finish(), 0);
  // The name in brackets is the AppId header of the call, which is also the name the secret was
  // given under on the command line.
  EXPECT_THAT(text, MatchesRegex("ID +TIME \\(UTC\\) +SHAPE +OPERATION +CHECKS +SIGNATURE +STATUS\n"
                                 "1 +[-0-9T:.]+Z +form +op.cli +content-length=passed form=passed signature=passed +"
                                 "good \\(APP\\) +200\n"
                                 "1 call\n"));
  Program lines({"rpc-calls", "--db", db, "--json"});
  const std::string json = lines.readAll();
  EXPECT_EQ(lines.finish(), 0);
  auto call = platform::Value::fromJson(json.substr(0, json.find('\n')));
  ASSERT_TRUE(call) << json;
  EXPECT_EQ(call.value().asDictionary()->get("signature").stringValue(), "good");
  EXPECT_EQ(call.value().asDictionary()->get("operationType").stringValue(), "op.cli");
  EXPECT_THAT(json, ::testing::Not(HasSubstr("s3cret")));
}

// The exit codes in the cases fall into three groups: 0 for success and help, 1 when a port or
// database cannot be used, 2 for a wrong argument value. Placeholders are filled in firstLine as
// well.
struct CommandCase {
  std::vector<std::string> arguments;  // "{db}", "{port}" and "{home}" are filled in
  int exitCode;
  std::string firstLine;
};

TEST(GatewayCommandTest, ArgumentsAtTheEdges) {
  // A gateway program that holds a port (and a database with the gateway's tables): the
  // second must not bind beside it, as it could if both asked for a shared port.
  const std::string home = platform::homeDirectory();
  const std::string db = home + "/held.db";
  Program held({"serve", "--port", "0", "--db", db});
  ASSERT_TRUE(held.started());
  const std::string listening = held.readLine();
  ASSERT_THAT(listening, MatchesRegex("listening on http://127\\.0\\.0\\.1:[0-9]+"));
  const std::string port = listening.substr(listening.rfind(':') + 1);
  // Another program's database.
  const std::string other = home + "/other.db";
  sqlite3* otherDb = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &otherDb), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(otherDb, "CREATE TABLE notes (text TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(otherDb);
  // Upload ids start at 1, so "0" is refused like "abc". In the last case the database holds no
  // records, so the columns are just as wide as their titles.
  const std::vector<CommandCase> cases = {
      {{"serve", "--port", "{port}", "--db", "{home}/second.db"},
       1,
       "gateway: cannot bind 127.0.0.1:{port}: address in use"},
      {{"serve", "--port", "0", "--db", "{home}/other.db"}, 1, "gateway: {home}/other.db is not a gateway database"},
      {{"records", "--db", "{home}/other.db"}, 1, "gateway: {home}/other.db is not a gateway database"},
      {{"serve", "--help"}, 0, "usage:"},
      {{"records", "--help"}, 0, "usage:"},
      {{"records", "--db", "{db}", "--upload", "abc"}, 2, "gateway: --upload takes an upload id (a number from 1)"},
      {{"records", "--db", "{db}", "--upload", "0"}, 2, "gateway: --upload takes an upload id (a number from 1)"},
      {{"records", "--db", "{db}"}, 0, "ID  UPLOAD  TIME (UTC)  BIZ  EVENT  USER  COMPLETE  TEXT"},
  };
  auto fill = [&](std::string text) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{db}", db}, {"{port}", port}, {"{home}", home}}) {
      // Repeats until the key is gone, which ends only because no value contains its own key.
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
  };
  for (const CommandCase& c : cases) {
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) arguments.push_back(fill(argument));
    // Error messages and usage text may go to different streams; with both on one pipe the first
    // line is found either way.
    Program program(arguments, true);
    ASSERT_TRUE(program.started());
    const std::string first = program.readLine();
    // A serve that did start would never end by itself.
    const bool serving = first.starts_with("listening on");
    // Draining lets the child write everything and exit. For a serving program this would block
    // forever, so it gets SIGTERM instead and fails the comparison of the exit code.
    if (!serving) program.readAll();
    EXPECT_EQ(program.finish(serving ? SIGTERM : 0), c.exitCode) << c.arguments[0] << " " << c.arguments[1];
    EXPECT_EQ(first, fill(c.firstLine)) << c.arguments[0] << " " << c.arguments[1];
  }
  // Nothing was added to the other program's database.
  ASSERT_EQ(sqlite3_open(other.c_str(), &otherDb), SQLITE_OK);
  // sqlite_master has one row per table or index, so the lone "notes" table gives 1; tables of the
  // gateway would raise the count.
  int tables = -1;
  sqlite3_exec(
      otherDb, "SELECT count(*) FROM sqlite_master",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        // A nonzero return would make sqlite3_exec abort the query.
        return 0;
      },
      &tables, nullptr);
  sqlite3_close(otherDb);
  EXPECT_EQ(tables, 1);
}

TEST(GatewayCommandTest, AMissingFilesDirectoryIsMade) {
  // Neither "served" nor "files" exists yet, so the program has to make both levels.
  const std::string files = platform::homeDirectory() + "/served/files";
  Program program({"serve", "--port", "0", "--db", platform::homeDirectory() + "/gw.db", "--files", files});
  ASSERT_TRUE(program.started());
  EXPECT_THAT(program.readLine(), MatchesRegex("listening on http://127\\.0\\.0\\.1:[0-9]+"));
  // Checked only after the listening line was read, when the start is known to have got that far.
  EXPECT_TRUE(std::filesystem::is_directory(files));
  EXPECT_EQ(program.finish(SIGTERM), 0);
}

TEST(GatewayCommandTest, TheTextColumnIsCutToTheWidthUnlessWide) {
  GatewayOptions options;
  options.databasePath = platform::homeDirectory() + "/wide.db";
  Gateway gw(options);
  ASSERT_TRUE(gw.start());
  httplib::Client client("127.0.0.1", gw.port());
  const std::string text(300, 'w');
  ASSERT_TRUE(client.Post("/loggw/logUpload.do", {{"bizCode", "wide"}}, gzip(text + "$$"), "text/xml"));
  // The gateway is stopped before other processes open its database file.
  gw.stop();
  ::setenv("COLUMNS", "80", 1);
  // The child inherits COLUMNS at the spawn, so it has to be set before this line. Its output is a
  // pipe, which has no width of its own.
  Program cut({"records", "--db", options.databasePath});
  cut.readLine();
  const std::string row = cut.readLine();
  cut.finish();
  // The limit covers the whole row, dots included: the 300 letters are cut so that the other
  // columns, the text and "..." make 80.
  EXPECT_EQ(row.size(), 80u) << row;
  EXPECT_TRUE(row.ends_with("w...")) << row;
  // COLUMNS is still 80 here, so the full text shows that --wide overrides it.
  Program wide({"records", "--db", options.databasePath, "--wide"});
  wide.readLine();
  EXPECT_TRUE(wide.readLine().ends_with(text));
  wide.finish();
}

}  // namespace
}  // namespace gateway
