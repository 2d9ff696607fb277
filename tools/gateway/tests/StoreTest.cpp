// The gateway's database on its own: every row it stores reads back field for
// field, in the order stored, from a real SQLite file in the test's home.

#include "gateway/Store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "gateway/Json.h"
#include "platform/Sandbox.h"

namespace gateway {
namespace {

// Puts hand-built rows into a store through its add calls and compares what its list calls give
// back, partly as JSON text and partly field by field. A fixture opens one store per test; the
// upgrade test instead builds an older database with plain SQLite calls and then lets Store::open
// take it over. Ids come from the store, so a test copies the returned id into its own row before
// comparing the two. The exact row counts hold only when the database starts without rows. The
// small helper here just builds the answer part shared by the four kinds of request.
AnswerInfo answer(int status, std::string body, bool scripted, bool dropped) {
  return AnswerInfo{status, std::move(body), scripted, dropped};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(platform::homeDirectory() + "/store.db");
    // A fatal failure in SetUp keeps the test body from running, so the tests use store_ without
    // checking it for null.
    ASSERT_TRUE(opened) << opened.error();
    // The store is held by a unique_ptr, which cannot be copied, so it has to be moved out of the
    // result.
    store_ = std::move(opened).value();
  }

  // Googletest builds a new fixture object for each test, so no open store is carried from one
  // test to the next.
  std::unique_ptr<Store> store_;
};

// No field is left at its default, and neighbouring fields of one type differ,
// so a column read into the wrong field shows.
TEST_F(StoreTest, EveryTableReadsBackWhatWasStored) {
  Upload upload;
  // The fractions used for the times here (.25, .5, .75, .125) are sums of powers of two, which a
  // double holds exactly. The times can therefore be compared for equality, with no tolerance.
  upload.receivedAt = 1700000000.25;
  upload.path = "/loggw/logUpload.do";
  upload.query = "a=1";
  upload.headers = {{"bizCode", "pay"}, {"X-Two", "2"}};
  upload.bizCode = "pay";
  upload.event = "historyCheck";
  upload.userId = "2088";
  upload.productId = "PROD";
  // An absent value has to come back as absent and not as an empty string. The optional itself is
  // compared further down, on the records.
  upload.appId = std::nullopt;
  upload.workspaceId = "ws";
  upload.contentType = "application/x-www-form-urlencoded";
  upload.bodySize = 11;
  upload.inflatedSize = 22;
  upload.recordCount = 2;
  upload.rejected = true;
  upload.reason = "why";
  // The four answers in this test run through the four pairs of scripted and dropped: true/false
  // here, then false/true, true/true and false/false. Two flags swapped on reading would show in
  // the first two.
  upload.answer = answer(201, R"({"code":200})", true, false);
  upload.accepted = true;
  // One record is complete and one is not, so a flag that always read back the same would fail for
  // one of them.
  const std::vector<SplitRecord> records = {{"first", true}, {"tail", false}};
  auto uploadId = store_->addUpload(upload, records);
  ASSERT_TRUE(uploadId) << uploadId.error();
  // The id exists only once the row is stored. The expected row needs it for the JSON comparison
  // and for the uploadId of its records.
  upload.id = uploadId.value();

  ConfigQuery query;
  query.receivedAt = 1700000001.5;
  query.path = "/loggw/logConfig.do";
  query.query = "userId=u&productId=p";
  query.params = {{"userId", "u"}, {"productId", "p"}};
  query.userId = "u";
  query.productId = "p";
  query.productVersion = std::nullopt;
  query.headers = {{"Host", "127.0.0.1"}};
  query.answer = answer(200, "{}", false, true);
  query.id = store_->addConfigQuery(query).value();

  RpcCall call;
  call.receivedAt = 1700000002.75;
  call.method = "POST";
  call.path = "/gw/mgw.htm";
  call.query = "q=1";
  call.headers = {{"Operation-Type", "op"}};
  // The length is given because the text holds a zero byte: built from the literal alone, the
  // string would stop after "bin". The 7 is three letters, the zero and three more letters.
  call.body = std::string("bin\0ary", 7);
  call.gzip = true;
  call.rejected = false;
  call.reason = "none";
  call.answer = answer(500, "oops", true, true);
  call.shape = RpcShape::Direct;
  call.operationType = "op.type";
  // This one ends in a zero byte, so a column read as a C string would come back with 3 bytes in
  // place of 4.
  call.rawBody = std::string("raw\0", 4);
  call.decodedJson = R"({"json":[1]})";
  // Three checks with three different verdicts, so both the verdicts and the order of the list
  // have to survive storage.
  call.checks = {{"gzip", RpcCheck::Verdict::Passed, "ok"},
                 {"form", RpcCheck::Verdict::Failed, "bad"},
                 {"signature", RpcCheck::Verdict::Skipped, "unsigned"}};
  call.signature = SignatureVerdict::UnknownKey;
  call.signAppKey = "APP";
  call.signKind = "atlas";
  call.signText = "Operation-Type=op.type";
  call.answerHeaders = {{"Result-Status", "1000"}, {"Set-Cookie", "a=1"}};
  call.id = store_->addRpcCall(call).value();

  FileRequest request;
  request.receivedAt = 1700000003.125;
  request.method = "HEAD";
  request.path = "/files/blob.bin";
  request.range = "bytes=1-2";
  request.headers = {{"Range", "bytes=1-2"}};
  request.first = 1;
  request.last = 2;
  request.total = 5000;
  request.answer = answer(206, "", false, false);
  request.id = store_->addFileRequest(request).value();

  const auto uploads = store_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // Comparing the JSON of both rows covers whatever toValue writes, in one step. A field that
  // toValue leaves out needs its own comparison, as the call bodies have below.
  EXPECT_EQ(jsonText(toValue(uploads[0])), jsonText(toValue(upload)));

  const auto stored = store_->records();
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].uploadId, upload.id);
    // The index counts from 0 within the upload and follows the order of the vector passed to
    // addUpload.
    EXPECT_EQ(stored[i].index, static_cast<int>(i));
    EXPECT_EQ(stored[i].text, records[i].text);
    EXPECT_EQ(stored[i].complete, records[i].complete);
    // From here on the values belong to the upload. The records were handed over with just a text
    // and a flag, yet each comes back carrying its upload's fields.
    EXPECT_EQ(stored[i].receivedAt, upload.receivedAt);
    EXPECT_EQ(stored[i].path, upload.path);
    EXPECT_EQ(stored[i].bizCode, upload.bizCode);
    EXPECT_EQ(stored[i].event, upload.event);
    EXPECT_EQ(stored[i].userId, upload.userId);
    EXPECT_EQ(stored[i].productId, upload.productId);
    EXPECT_EQ(stored[i].appId, upload.appId);
    EXPECT_EQ(stored[i].workspaceId, upload.workspaceId);
    EXPECT_EQ(stored[i].accepted, upload.accepted);
  }
  EXPECT_LT(stored[0].id, stored[1].id);

  const auto queries = store_->configQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(jsonText(toValue(queries[0])), jsonText(toValue(query)));
  const auto calls = store_->rpcCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The bodies are also compared as raw bytes, so the check does not depend on how zero bytes are
  // written in JSON.
  EXPECT_EQ(calls[0].body, call.body);
  EXPECT_EQ(calls[0].rawBody, call.rawBody);
  EXPECT_EQ(calls[0].shape, RpcShape::Direct);
  EXPECT_EQ(calls[0].signature, SignatureVerdict::UnknownKey);
  EXPECT_EQ(jsonText(toValue(calls[0])), jsonText(toValue(call)));
  const auto requests = store_->fileRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(jsonText(toValue(requests[0])), jsonText(toValue(request)));
}

TEST_F(StoreTest, FiltersSelectTheUploadsAndRecordsTheyName) {
  Upload accepted;
  accepted.bizCode = "pay";
  accepted.event = "e1";
  accepted.accepted = true;
  // The copy keeps the business type "pay" and differs only in event and acceptance, so one filter
  // can take both uploads and another can tell them apart.
  Upload refused = accepted;
  refused.event = "e2";
  refused.accepted = false;
  const auto first = store_->addUpload(accepted, {{"a", true}}).value();
  const auto second = store_->addUpload(refused, {{"b", true}, {"c", true}}).value();
  // An upload left at its defaults: its record "d" turns up only when no filter is set.
  store_->addUpload(Upload{}, {{"d", true}}).value();

  struct Case {
    const char* name;
    RecordFilter filter;
    std::vector<std::string> texts;
    std::size_t uploads;
  };
  // Conditions set together must all hold. In the last case the second upload does have "pay", but
  // it was not accepted, so nothing is left. Designated initializers must follow the order in
  // which RecordFilter declares its fields.
  const std::vector<Case> cases = {
      {"none", {}, {"a", "b", "c", "d"}, 3},
      {"business type", {.bizCode = "pay"}, {"a", "b", "c"}, 2},
      {"and event", {.bizCode = "pay", .event = "e2"}, {"b", "c"}, 1},
      {"upload", {.uploadId = first}, {"a"}, 1},
      {"accepted only", {.acceptedOnly = true}, {"a"}, 1},
      {"nothing matches", {.bizCode = "pay", .uploadId = second, .acceptedOnly = true}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    // The texts are compared in order, so this also checks that filtered records still come oldest
    // first.
    for (const Record& record : store_->records(c.filter)) texts.push_back(record.text);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(store_->uploads(c.filter).size(), c.uploads);
  }
}

TEST(StoreUpgradeTest, AnEarlierRpcTableGetsTheNewColumns) {
  const std::string path = platform::homeDirectory() + "/old.db";
  {
    // SQLite is used directly because the old layout has to exist before Store sees the file. The
    // handle is closed at the end of this block, ahead of Store::open.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // In this layout rpc_calls stops at answer_dropped and has no column for the shape or the
    // operation type. The INSERT names no columns, so its 14 values must stay in the order of the
    // table's 14 columns.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE records (id INTEGER PRIMARY KEY, upload_id INTEGER, seq INTEGER, text TEXT, "
                           "complete INTEGER);"
                           "CREATE TABLE rpc_calls (id INTEGER PRIMARY KEY, received_at REAL NOT NULL, method TEXT NOT "
                           "NULL, path TEXT NOT NULL, query TEXT NOT NULL, headers TEXT NOT NULL, body BLOB NOT NULL, "
                           "gzip INTEGER NOT NULL, rejected INTEGER NOT NULL, reason TEXT NOT NULL, answer_status "
                           "INTEGER NOT NULL, answer_body TEXT NOT NULL, answer_scripted INTEGER NOT NULL, "
                           "answer_dropped INTEGER NOT NULL);"
                           "INSERT INTO rpc_calls VALUES (1, 1.0, 'POST', '/mgw.htm', '', '[]', 'old', 0, 0, '', 200, "
                           "'', 0, 0);"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error();
  RpcCall call;
  call.operationType = "new";
  // The operation type of this call needs a column the old table did not have, so reading "new"
  // back shows that opening the file added it.
  ASSERT_TRUE(store.value()->addRpcCall(call));
  const auto calls = store.value()->rpcCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The old row keeps its content and comes first. It was written without a shape, which reads
  // back as Unknown.
  EXPECT_EQ(calls[0].body, "old");
  EXPECT_EQ(calls[0].shape, RpcShape::Unknown);
  EXPECT_EQ(calls[1].operationType, "new");
}

}  // namespace
}  // namespace gateway
