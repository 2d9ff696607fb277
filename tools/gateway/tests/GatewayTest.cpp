// The gateway in-process on an ephemeral port, spoken to over 127.0.0.1 with
// a plain HTTP client.

#include "gateway/Gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "gateway/Codec.h"
#include "platform/Sandbox.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Value.h"
#include "platform/testing/TestClock.h"

namespace gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::Optional;

// The expected Content-Length and Content-Range values below spell out 5000, so they have to
// change with this size.
constexpr std::size_t kFileSize = 5000;
// This is 1048576 bytes, the number in the expected reasons below. It bounds the body as sent and
// also the inflated text.
constexpr std::size_t kMaxBody = 1u << 20;

std::string fileBytes() {
  std::string bytes(kFileSize, '\0');
  // The values run 3, 10, 17 and so on, and since 251 is prime they repeat only after 251 bytes. A
  // range served from a slightly wrong offset therefore differs from the expected bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the gateway can be asked for it.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::unique_ptr<httplib::Client> clientFor(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  // The time limits turn a gateway that hangs into a failed request instead of a test that never
  // ends.
  client->set_connection_timeout(10);
  client->set_read_timeout(10);
  client->set_write_timeout(10);
  client->set_keep_alive(true);
  return client;
}

// Sends `request` as it stands over a new connection and reads the answer
// until the gateway closes it (send "Connection: close").
std::string rawExchange(int port, const std::string& request) {
  // A bare socket sends heads that an HTTP client would correct or refuse to build, such as a
  // negative length or a path with dots.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the gateway keeps the connection open, recv gives up after 10 seconds without data and the
  // loop ends with what has arrived so far.
  timeval timeout{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  // MSG_NOSIGNAL makes a connection closed early an error here instead of a SIGPIPE that would end
  // the test program. When connecting or sending fails, the answer stays empty and the caller's
  // comparison fails.
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(sock, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(sock);
  return answer;
}

// Text that does not parse marks the test as failed but does not stop it; the caller goes on with
// a default Value.
platform::Value json(const std::string& text) {
  auto value = platform::Value::fromJson(text);
  EXPECT_TRUE(value) << value.error() << ": " << text;
  return value ? value.value() : platform::Value();
}

// Every test gets a gateway of its own, started in SetUp, and talks to it over one kept
// connection. Requests through client_ run one after the other, so the lists the gateway answers
// can be compared by index.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path home = platform::homeDirectory();
    writeFile(home / "files" / "blob.bin", fileBytes());
    writeFile(home / "secret.txt", "not for download");
    // The link lies inside the served directory but leads outside it, for the test of refused
    // paths. create_symlink throws if the link is already there, so each test needs a fresh home
    // directory.
    std::filesystem::create_symlink(home / "secret.txt", home / "files" / "link.txt");
    GatewayOptions options;
    options.filesDirectory = (home / "files").string();
    options.maxBodyBytes = kMaxBody;
    gateway_ = std::make_unique<Gateway>(options);
    auto port = gateway_->start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // started gateway.
    ASSERT_TRUE(port) << port.error();
    client_ = clientFor(port.value());
  }

  httplib::Result postLog(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    return client_->Post(path, headers, body, "text/xml");
  }

  // Declared before client_ so that it is destroyed after it: the client closes its connection
  // while the gateway still exists.
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(GatewayTest, StoresAGzipUploadRecordByRecordWithItsHeaders) {
  // "partial" has no terminator. It is stored all the same, marked as not complete, so a cut
  // upload loses no text.
  auto answer = postLog("/prefix/loggw/logUpload.do", gzip("first,a$$second,b$$partial"),
                        {{"bizCode", "behavior"},
                         {"event", "maxLogCount"},
                         {"userId", "u-1"},
                         {"productId", "P_1"},
                         {"AppId", "app"},
                         {"WorkspaceId", "ws"}});
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"code":200})");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");

  const auto records = gateway_->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "first,a");
  EXPECT_EQ(records[1].text, "second,b");
  EXPECT_EQ(records[2].text, "partial");
  EXPECT_TRUE(records[1].complete);
  EXPECT_FALSE(records[2].complete);
  // The endpoint is recognised behind any leading path, here "/prefix", and the record keeps the
  // path as it was requested.
  EXPECT_EQ(records[0].path, "/prefix/loggw/logUpload.do");
  EXPECT_THAT(records[0].bizCode, Optional(std::string("behavior")));
  EXPECT_THAT(records[0].event, Optional(std::string("maxLogCount")));
  EXPECT_THAT(records[0].userId, Optional(std::string("u-1")));
  EXPECT_THAT(records[0].productId, Optional(std::string("P_1")));
  EXPECT_THAT(records[0].appId, Optional(std::string("app")));
  EXPECT_THAT(records[0].workspaceId, Optional(std::string("ws")));

  // Without a business type the client sends none of the business headers.
  ASSERT_TRUE(postLog("/loggw/log.do", gzip("old$$")));
  const auto uploads = gateway_->uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].bizCode, std::nullopt);
  EXPECT_EQ(uploads[1].recordCount, 1u);
  EXPECT_TRUE(uploads[1].accepted);
  // The second upload has no bizCode, so the filter leaves it out and counts the three records of
  // the first.
  EXPECT_EQ(gateway_->records({.bizCode = "behavior"}).size(), 3u);
  EXPECT_EQ(gateway_->records({.uploadId = uploads[1].id}).size(), 1u);
}

TEST_F(GatewayTest, RejectsMalformedBodiesAndKeepsServing) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* reason;
  };
  const std::string packed = gzip("a$$b$$");
  // The two 413 cases meet the limit at different points: the bomb is small when sent and passes
  // it only while inflating, whereas the last body is one byte too long as sent. That last body is
  // not gzip either, yet the reason names its size, so the length is checked first.
  const Case cases[] = {
      {"plain text", "a$$b$$", 400, "body is not gzip data"},
      {"empty", "", 400, "empty body"},
      {"truncated gzip", packed.substr(0, packed.size() / 2), 400, "truncated gzip data"},
      {"zip bomb", gzip(std::string(64u << 20, 'x')), 413, "inflated body exceeds 1048576 bytes"},
      {"too large on the wire", std::string(kMaxBody + 1, 'x'), 413, "body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto answer = postLog("/loggw/logUpload.do", c.body, {{"bizCode", "behavior"}});
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    const auto code = json(answer->body).asDictionary();
    ASSERT_TRUE(code) << c.name;
    // The JSON code repeats the HTTP status, 400 or 413.
    EXPECT_EQ(code->get("code"), platform::Value(c.status)) << c.name;
  }
  // A refused upload is still listed with its reason and answer, but none of its text becomes a
  // record, not even from the truncated body.
  EXPECT_TRUE(gateway_->records().empty());
  const auto uploads = gateway_->uploads();
  // The sizes must agree before the loop, since it uses one index for both lists.
  ASSERT_EQ(uploads.size(), std::size(cases));
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_TRUE(uploads[i].rejected) << cases[i].name;
    EXPECT_FALSE(uploads[i].accepted) << cases[i].name;
    EXPECT_EQ(uploads[i].reason, cases[i].reason) << cases[i].name;
    EXPECT_EQ(uploads[i].answer.status, cases[i].status) << cases[i].name;
  }
  auto after = postLog("/loggw/logUpload.do", packed, {{"bizCode", "behavior"}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(gateway_->records().size(), 2u);
}

TEST_F(GatewayTest, RequestHeadsAtTheEdgesAreAnsweredAndGoodUploadsGoOn) {
  // "Connection: close" is needed because rawExchange reads until the gateway ends the connection.
  const std::string post = "POST /loggw/logUpload.do HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  std::string manyLines = post;
  for (int i = 0; i < 150; ++i) manyLines += "X-Line-" + std::to_string(i) + ": y\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"negative length", post + "Content-Length: -1\r\n\r\nabc"},
      {"length past 2^64", post + "Content-Length: 18446744073709551616\r\n\r\nabc"},
      {"length with letters", post + "Content-Length: 12x\r\n\r\nabc"},
      {"150 header lines", manyLines + "Content-Length: 0\r\n\r\n"},
      {"a 70 KB header", post + "X-Big: " + std::string(70 * 1024, 'b') + "\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = rawExchange(gateway_->port(), c.request);
    // Only the status line is compared; the rest of the answer is left open.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request") << c.name;
  }
  // This goes through the fixture's own client, so it shows that the refused heads did not stop
  // the gateway from serving others.
  auto good = postLog("/loggw/logUpload.do", gzip("fine$$"), {{"bizCode", "behavior"}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(gateway_->records({.bizCode = "behavior"}).size(), 1u);
}

TEST_F(GatewayTest, AnswersTheProfileAndRecordsTheQuery) {
  auto answer = client_->Get("/loggw/logConfig.do?userId=u%201&productId=P_1&productVersion=10.1.0&extra=x");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, kDefaultProfile);

  const std::string profile =
      R"({"code":"200","content":{"config":{"g":{"behavior":{"write":"yes","send":["WIFI"]}}}}})";
  ASSERT_TRUE(gateway_->setProfile(profile));
  // The refused text must leave the earlier profile in place, which the next request confirms.
  EXPECT_FALSE(gateway_->setProfile("[1]")) << "a profile is a JSON object";
  answer = client_->Get("/other/loggw/logConfig.do?productId=P_2");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, profile);

  const auto queries = gateway_->configQueries();
  ASSERT_EQ(queries.size(), 2u);
  // The list holds every parameter, decoded and in the order sent, including "extra", which has no
  // field of its own. The known names are also copied to fields, and one that is not sent stays
  // empty, like userId in the second query.
  EXPECT_THAT(queries[0].params, ElementsAre(FieldsAre("userId", "u 1"), FieldsAre("productId", "P_1"),
                                             FieldsAre("productVersion", "10.1.0"), FieldsAre("extra", "x")));
  EXPECT_THAT(queries[0].userId, Optional(std::string("u 1")));
  EXPECT_THAT(queries[0].productVersion, Optional(std::string("10.1.0")));
  EXPECT_EQ(queries[1].path, "/other/loggw/logConfig.do");
  EXPECT_EQ(queries[1].userId, std::nullopt);
  EXPECT_THAT(queries[1].productId, Optional(std::string("P_2")));

  gateway_->reset();
  EXPECT_TRUE(gateway_->configQueries().empty());
  EXPECT_EQ(gateway_->profile(), kDefaultProfile) << "reset goes back to the starting profile";
}

TEST_F(GatewayTest, ServesFullAndRangedDownloads) {
  const std::string bytes = fileBytes();
  auto full = client_->Get("/files/blob.bin");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->get_header_value("Content-Length"), "5000");
  EXPECT_EQ(full->body, bytes);

  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    std::size_t first, length;
  };
  // Both ends of a range count: 1000-4999 is 4999 - 1000 + 1 = 4000 bytes, and 4990-9999 is cut to
  // the last 10. A 416 answer puts "*" in place of the range and still tells the size.
  const Case cases[] = {
      {"bytes=1000-", 206, "bytes 1000-4999/5000", 1000, 4000},
      {"bytes=10-19", 206, "bytes 10-19/5000", 10, 10},
      {"bytes=4990-9999", 206, "bytes 4990-4999/5000", 4990, 10},
      {"bytes=5000-", 416, "bytes */5000", 0, 0},
      {"bytes=5-2", 416, "bytes */5000", 0, 0},
  };
  for (const auto& c : cases) {
    auto answer = client_->Get("/files/blob.bin", {{"Range", c.range}});
    ASSERT_TRUE(answer) << c.range;
    EXPECT_EQ(answer->status, c.status) << c.range;
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(c.length)) << c.range;
      EXPECT_EQ(answer->body, bytes.substr(c.first, c.length)) << c.range;
    }
  }
  const auto requests = gateway_->fileRequests();
  // One full download and five ranged ones. The 416 answers are listed too, so index 5 is
  // "bytes=5-2".
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].range, std::nullopt);
  EXPECT_THAT(requests[1].range, Optional(std::string("bytes=1000-")));
  EXPECT_EQ(requests[1].answer.status, 206);
  EXPECT_EQ(requests[5].answer.status, 416);
}

TEST_F(GatewayTest, NeverServesOutsideTheFilesDirectory) {
  // Raw requests: a client would clean up the dots itself.
  for (const char* target : {"/files/../secret.txt", "/files/%2e%2e/secret.txt", "/files/a/../../secret.txt",
                             "/files/link.txt", "/files//etc/passwd"}) {
    const std::string answer = rawExchange(
        gateway_->port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 403 ")) << target;
    EXPECT_EQ(answer.find("not for download"), std::string::npos) << target;
  }
  auto missing = client_->Get("/files/none.bin");
  ASSERT_TRUE(missing);
  // A missing file inside the directory gives 404, which keeps it apart from the 403 for a path
  // that leads out.
  EXPECT_EQ(missing->status, 404);
}

TEST_F(GatewayTest, FollowsItsScriptThenAnswersAsBefore) {
  // Scripted answers form a queue for each endpoint: every request takes the first one, and once
  // the queue is empty the normal answer returns.
  gateway_->script(Endpoint::Log,
                   {ScriptedAnswer::reply(500, R"({"code":500})"), ScriptedAnswer::reply(200, R"({"code":"200"})"),
                    ScriptedAnswer::reply(200, "not json")});
  // Only headers are set here, so this entry answers with the usual status and body. That is why
  // the fourth and fifth answers look alike and only the `scripted` flag tells them apart.
  ScriptedAnswer withHeader;
  withHeader.headers = {{"Retry-After", "1"}};
  gateway_->script(Endpoint::Log, withHeader);

  const std::pair<int, std::string> expected[] = {{500, R"({"code":500})"},
                                                  {200, R"({"code":"200"})"},
                                                  {200, "not json"},
                                                  {200, R"({"code":200})"},
                                                  {200, R"({"code":200})"}};
  for (const auto& [status, body] : expected) {
    auto answer = postLog("/loggw/logUpload.do", gzip("r$$"), {{"bizCode", "behavior"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, body);
  }
  const auto uploads = gateway_->uploads();
  // A refused delivery still stores its upload, so all five are listed whatever was answered.
  ASSERT_EQ(uploads.size(), 5u);
  // Only a numeric "code" of 200 is what the log client takes for delivery.
  EXPECT_THAT((std::vector<bool>{uploads[0].accepted, uploads[1].accepted, uploads[2].accepted, uploads[3].accepted,
                                 uploads[4].accepted}),
              ElementsAre(false, false, false, true, true));
  EXPECT_TRUE(uploads[3].answer.scripted);
  EXPECT_FALSE(uploads[4].answer.scripted);
  // Each upload carried one record and only the last two were accepted, which gives 2.
  EXPECT_EQ(gateway_->records({.acceptedOnly = true}).size(), 2u);
  EXPECT_TRUE(gateway_->pendingScript(Endpoint::Log).empty());
}

TEST_F(GatewayTest, DroppedConnectionsLeaveTheClientWithAnError) {
  gateway_->script(Endpoint::Rpc, ScriptedAnswer::dropConnection());
  // The head still announces 5000 bytes, so after 1000 the client can tell that the body is
  // incomplete and reports an error instead of a short file.
  ScriptedAnswer cut;
  cut.dropAfterBytes = 1000;
  gateway_->script(Endpoint::Files, cut);

  auto dropped = client_->Post("/mgw.htm", "operationType=x", "application/x-www-form-urlencoded");
  EXPECT_FALSE(dropped);
  auto partial = client_->Get("/files/blob.bin");
  EXPECT_FALSE(partial) << "the body stops after 1000 of 5000 bytes";

  // The script is used up after one drop, so the client can connect again and gets a normal
  // answer.
  auto next = client_->Post("/mgw.htm", "operationType=y", "application/x-www-form-urlencoded");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  const auto calls = gateway_->rpcCalls();
  // The dropped call is recorded too. Its status is 0 because no answer was sent.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].answer.dropped);
  EXPECT_EQ(calls[0].answer.status, 0);
  EXPECT_TRUE(gateway_->fileRequests().at(0).answer.dropped);
}

TEST_F(GatewayTest, StoresRpcCallsAsReceived) {
  httplib::Headers headers = {{"Operation-Type", "com.orsalo.test"}, {"Content-Encoding", "gzip"}, {"Ts", "123"}};
  // The call is kept in two forms: rawBody has the gzip bytes as received, body the inflated text.
  // The answer returns the inflated form.
  const std::string zipped = gzip(R"([{"x":1}])");
  auto answer = client_->Post("/gw/mgw.htm?a=1", headers, zipped, "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // Unscripted, a direct call gets its request data back with result status 1000.
  EXPECT_EQ(answer->get_header_value("Result-Status"), "1000");
  EXPECT_EQ(answer->body, R"([{"x":1}])");

  const auto calls = gateway_->rpcCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/gw/mgw.htm");
  // The query is stored without its question mark and apart from the path.
  EXPECT_EQ(calls[0].query, "a=1");
  EXPECT_TRUE(calls[0].gzip);
  EXPECT_EQ(calls[0].rawBody, zipped);
  EXPECT_EQ(calls[0].body, R"([{"x":1}])");
  EXPECT_THAT(findHeader(calls[0].headers, "operation-type"), Optional(std::string("com.orsalo.test")));

  // Header names and order as on the wire; a body that is not UTF-8 is kept byte for byte.
  const std::string binary("\xff\x00\x01", 3);
  const std::string answerText =
      rawExchange(gateway_->port(),
                  "POST /mgw.htm HTTP/1.1\r\nzulu: 1\r\nHost: x\r\nAlpha: 2\r\nContent-Length: 3\r\n"
                  "Connection: close\r\n\r\n" +
                      binary);
  EXPECT_THAT(answerText, ::testing::StartsWith("HTTP/1.1 200 "));
  const RpcCall call = gateway_->rpcCalls().at(1);
  EXPECT_EQ(call.body, binary);
  // A body of no known form is no error: the call is answered with 200 and stored as Unknown.
  EXPECT_EQ(call.shape, RpcShape::Unknown);
  // The whole list is compared, so a header that was added, sorted or changed in case would fail
  // here.
  EXPECT_THAT(call.headers, ElementsAre(FieldsAre("zulu", "1"), FieldsAre("Host", "x"), FieldsAre("Alpha", "2"),
                                        FieldsAre("Content-Length", "3"), FieldsAre("Connection", "close")));
  auto stored = client_->Get("/__control/rpc-calls");
  ASSERT_TRUE(stored);
  // JSON strings cannot carry these bytes, so they go out as base64: ff 00 01 splits into the
  // 6-bit values 63, 48, 0 and 1, which are "/", "w", "A" and "B".
  EXPECT_NE(stored->body.find(R"("rawBodyEncoding":"base64","rawBody":"/wAB")"), std::string::npos) << stored->body;
}

TEST_F(GatewayTest, ControlApiScriptsReadsBackAndResets) {
  auto scripted = client_->Post("/__control/script",
                                R"({"endpoint":"config","answers":[{"status":503,"body":{"code":"500"},"times":2}]})",
                                "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 200);
  // "times" puts the same answer in the queue twice, as two entries.
  EXPECT_EQ(gateway_->pendingScript(Endpoint::Config).size(), 2u);
  auto bad = client_->Post("/__control/script", R"({"endpoint":"nope","answer":{}})", "application/json");
  ASSERT_TRUE(bad);
  // An unknown endpoint name is refused with 400 instead of being ignored.
  EXPECT_EQ(bad->status, 400);

  auto answer = client_->Get("/loggw/logConfig.do?userId=u");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  // The body was given as a JSON object, not as a string, and is sent as compact JSON text.
  EXPECT_EQ(answer->body, R"({"code":"500"})");

  ASSERT_TRUE(postLog("/loggw/logUpload.do", gzip("x$$y$$"), {{"bizCode", "crash"}}));
  auto records = client_->Get("/__control/records?biz=crash");
  ASSERT_TRUE(records);
  const auto list = json(records->body).asDictionary()->get("records").asArray();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].asDictionary()->get("text").stringValue(), "y");
  auto queries = client_->Get("/__control/config-queries");
  ASSERT_TRUE(queries);
  EXPECT_EQ(json(queries->body).asDictionary()->get("queries").asArray()->size(), 1u);

  auto profile = client_->Post("/__control/profile", R"({"code":"200","content":{}})", "application/json");
  ASSERT_TRUE(profile);
  EXPECT_EQ(gateway_->profile(), R"({"code":"200","content":{}})");

  // One of the two scripted answers is still waiting here, so the reset has something to clear in
  // the script as well as in the records and counts.
  ASSERT_TRUE(client_->Post("/__control/reset", "", "application/json"));
  EXPECT_TRUE(gateway_->records().empty());
  EXPECT_TRUE(gateway_->pendingScript(Endpoint::Config).empty());
  EXPECT_EQ(gateway_->requestCount(Endpoint::Log), 0u);
}

// A scripted delay waits on the platform clock: with the test clock the
// delayed answer comes only when the test moves time on, after a later
// request that had no delay.
TEST(GatewayDelayTest, ADelayedAnswerComesAfterALaterOne) {
  // Declared before the gateway, so the test clock is in place when the gateway starts and
  // outlives it.
  platform::testing::TestClock clock;
  Gateway gateway;
  ASSERT_TRUE(gateway.start());
  gateway.script(Endpoint::Rpc, ScriptedAnswer::delayed(500));

  // Guards `order`, which the slow client's thread and the test both append to.
  std::mutex mutex;
  std::vector<std::string> order;
  platform::Event slowDone;
  // The slow request needs a thread of its own because its call does not return until the clock
  // has been moved.
  platform::Thread::start("slow client", [&] {
    auto client = clientFor(gateway.port());
    auto answer = client->Post("/mgw.htm", "slow", "text/plain");
    std::lock_guard lock(mutex);
    order.push_back(answer ? "slow " + std::to_string(answer->status) : "slow failed");
    slowDone.signal();
  });
  // Waiting until the gateway has counted the slow request makes sure it took the scripted delay.
  // Otherwise the fast request could arrive first and be the one held back.
  ASSERT_TRUE(gateway.waitForRequests(Endpoint::Rpc, 1, 60));

  // A client of its own means a second connection, so this request does not queue behind the slow
  // one.
  auto fast = clientFor(gateway.port())->Post("/mgw.htm", "fast", "text/plain");
  {
    std::lock_guard lock(mutex);
    order.push_back(fast ? "fast " + std::to_string(fast->status) : "fast failed");
  }
  // The clock has not moved yet, so the slow answer cannot have come, however long the fast
  // request took.
  EXPECT_FALSE(slowDone.isSignaled());
  // The clock counts in seconds and the script in milliseconds: 0.5 is exactly the scripted 500.
  clock.advance(0.5);
  slowDone.wait();
  EXPECT_THAT(order, ElementsAre("fast 200", "slow 200"));
}

}  // namespace
}  // namespace gateway
