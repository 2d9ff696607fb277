// The web view's JSON routes and page, in-process on ephemeral ports, read
// with a plain HTTP client: records decoded by kind, paging newest first with
// a cursor, the filters, a record's detail with its upload, the other lists
// and RPC bodies decoded for people. The page in a browser is
// tests/browser/web_view.py.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "gateway/Codec.h"
#include "gateway/Gateway.h"
#include "gateway/RecordFormats.h"
#include "platform/Value.h"

namespace gateway {
namespace {

using platform::Value;

// A line of `count` fields: `header`, then "v1", "v2", ...
std::string lineOf(std::size_t count, const std::string& header) {
  // The header is itself the first field, so counting starts at 1 and the last value is count - 1:
  // lineOf(3, "DF") gives "DF,v1,v2".
  std::string line = header;
  for (std::size_t i = 1; i < count; ++i) line += ",v" + std::to_string(i);
  return line;
}

TEST(RecordFormatsTest, DecodesEachKindByItsFieldCountAndFixedHeader) {
  struct Case {
    std::string text;
    const char* kind;  // nullptr: matches none
  };
  // The header "e" appears with 46 fields and with 37, and only the count tells behavior from
  // crash. Behavior and performance are each tried with two headers, while 37 fields with "D-VM"
  // or 14 with "D-EM" match nothing. 45 fields is one short of behavior and matches nothing
  // either.
  const std::vector<Case> cases = {
      {lineOf(46, "D-VM"), "behavior"},
      {lineOf(46, "e"), "behavior"},  // an "exception" behavior record shares the crash header
      {lineOf(34, "D-MM"), "performance"},
      {lineOf(34, "-"), "performance"},
      {lineOf(37, "e"), "crash"},
      {lineOf(16, "D-DM"), "diagnose"},
      {lineOf(23, "D-EM"), "monitor"},
      {lineOf(14, "DF"), "netflow"},
      {lineOf(37, "D-VM"), nullptr},  // a crash record's count with another header
      {lineOf(14, "D-EM"), nullptr},
      {lineOf(45, "D-VM"), nullptr},
      {"", nullptr},
      {"plain text", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    const DecodedRecord decoded = decodeRecord(c.text);
    // A line that matches no kind still gives a result: a null format, and a problem text that
    // says why.
    if (!c.kind) {
      EXPECT_EQ(decoded.format, nullptr);
      EXPECT_FALSE(decoded.problem.empty());
      continue;
    }
    // Fatal, because the format is dereferenced right after this.
    ASSERT_NE(decoded.format, nullptr) << decoded.problem;
    EXPECT_EQ(decoded.format->name, c.kind);
    ASSERT_EQ(decoded.values.size(), decoded.format->fields.size());
    // The last value shows that no field was lost or shifted: for 46 fields it is "v45".
    EXPECT_EQ(decoded.values.back(), "v" + std::to_string(decoded.values.size() - 1));
  }
  // Empty fields stay as they stand; the kinds' field counts are all different.
  EXPECT_EQ(decodeRecord(lineOf(13, "DF") + ",").values.back(), "");
  // With six different counts, a field count points to one kind at most. The order matters too:
  // the formats route test below takes entry 5 as netflow, the kind with 14 fields.
  std::vector<std::size_t> counts;
  for (const RecordFormat& format : recordFormats()) counts.push_back(format.fields.size());
  EXPECT_THAT(counts, ::testing::ElementsAre(46, 34, 37, 16, 23, 14));
}

// Runs one gateway per test with two clients: log_ sends requests to the gateway's main port and
// web_ reads the result from the web view's port. The tests expect literal ids, so they rely on
// numbering that starts at 1 for each new gateway.
class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GatewayOptions options;
    // Port 0 asks for a free port, and webPort() tells which one it became. Leaving the option
    // unset is different: then there is no web view at all, as the last test shows.
    options.webPort = 0;
    gateway_ = std::make_unique<Gateway>(options);
    auto port = gateway_->start();
    ASSERT_TRUE(port) << port.error();
    ASSERT_NE(gateway_->webPort(), 0);
    ASSERT_NE(gateway_->webPort(), gateway_->port());
    // The clients can be made only after start(), since both port numbers are unknown until then.
    web_ = std::make_unique<httplib::Client>("127.0.0.1", gateway_->webPort());
    log_ = std::make_unique<httplib::Client>("127.0.0.1", gateway_->port());
  }

  void upload(const std::vector<std::string>& lines, const std::string& biz, const std::string& event,
              int status = 200) {
    // The mark "$$" ends each record, the last one too: the lines "a" and "b" are sent as
    // "a$$b$$".
    std::string text;
    for (const auto& line : lines) text += line + "$$";
    // The business type, event and user travel as request headers, and only the records are in the
    // gzipped body.
    auto answer = log_->Post("/loggw/logUpload.do", {{"bizCode", biz}, {"event", event}, {"userId", "u-1"}}, gzip(text),
                             "text/xml");
    // Without an answer there is nothing to dereference below. A fatal assertion leaves only this
    // helper, so the calling test still goes on after it.
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, status) << answer->body;
  }

  // GET of the web view, as JSON; `status` is the expected answer status.
  Value get(const std::string& path, int status = 200) {
    auto answer = web_->Get(path);
    // Fatal assertions need a function that returns void. This one returns a Value, so it records
    // the failure and hands back an empty Value.
    EXPECT_TRUE(answer) << path;
    if (!answer) return {};
    EXPECT_EQ(answer->status, status) << path << ": " << answer->body;
    // Checked whatever the status is, so the 400 and 404 answers fetched through this helper must
    // be JSON as well.
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
    auto value = Value::fromJson(answer->body);
    EXPECT_TRUE(value) << answer->body;
    return value ? value.value() : Value();
  }

  // Returns the ids in page order. The key is a parameter because the routes name their lists
  // differently: records, uploads, queries, requests, calls.
  static std::vector<std::int64_t> ids(const Value& page, const char* key = "records") {
    std::vector<std::int64_t> out;
    for (const auto& item : *page.asDictionary()->get(key).asArray()) {
      // An id that is missing or not an integer becomes -1, which shows up as a mismatch in the
      // caller's comparison.
      out.push_back(item.asDictionary()->get("id").asInteger().value_or(-1));
    }
    return out;
  }

  // Members are destroyed in reverse order of declaration, so with the gateway first both clients
  // are gone before it is.
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<httplib::Client> web_;
  std::unique_ptr<httplib::Client> log_;
};

TEST_F(WebViewTest, ListsRecordsNewestFirstDecodedWithTheFieldNamesOfTheFormatsRoute) {
  // The records get ids 1, 2 and 3 in the order sent, so the broken line is the newest and comes
  // first in the list.
  upload({lineOf(46, "D-VM"), lineOf(14, "DF"), "broken,line"}, "behavior", "maxLogCount");

  const Value formats = get("/api/formats");
  const auto list = formats.asDictionary()->get("formats").asArray();
  ASSERT_EQ(list->size(), recordFormats().size());
  const auto netflow = (*list)[5].asDictionary();
  EXPECT_EQ(netflow->get("name").stringValue(), "netflow");
  EXPECT_EQ(netflow->get("header").stringValue(), "DF");
  EXPECT_EQ(netflow->get("fields").asArray()->size(), 14u);
  // Names and values are matched by position: this is the name at index 7, and the netflow record
  // below holds "v7" at the same index.
  EXPECT_EQ((*netflow->get("fields").asArray())[7].stringValue(), "DataFlowType");
  // Behavior comes first in the list and has no fixed header, which the route gives as null.
  EXPECT_TRUE((*list)[0].asDictionary()->get("header").isNull());

  const Value page = get("/api/records");
  EXPECT_THAT(ids(page), ::testing::ElementsAre(3, 2, 1));
  EXPECT_EQ(page.asDictionary()->get("latestId").asInteger(), 3);
  EXPECT_EQ(page.asDictionary()->get("more").asBool(), false);
  const auto& rows = *page.asDictionary()->get("records").asArray();
  // A line that cannot be decoded is still listed with its full text. Its kind and fields are
  // null, and the problem names the count found, 2 for "broken,line".
  const auto broken = rows[0].asDictionary();
  EXPECT_TRUE(broken->get("logType").isNull());
  EXPECT_TRUE(broken->get("fields").isNull());
  EXPECT_THAT(broken->get("problem").stringValue(), ::testing::HasSubstr("2 fields"));
  EXPECT_EQ(broken->get("text").stringValue(), "broken,line");
  const auto net = rows[1].asDictionary();
  EXPECT_EQ(net->get("logType").stringValue(), "netflow");
  EXPECT_EQ((*net->get("fields").asArray())[7].stringValue(), "v7");
  EXPECT_EQ(rows[2].asDictionary()->get("logType").stringValue(), "behavior");
  // The business type is what the upload's header said, while logType comes from decoding the
  // line. They are equal here only because the test sent "behavior" as the type.
  EXPECT_EQ(rows[2].asDictionary()->get("bizCode").stringValue(), "behavior");
}

TEST_F(WebViewTest, PagesWithACursorAndFilters) {
  upload({lineOf(46, "D-VM"), lineOf(34, "D-MM"), lineOf(46, "D-VM")}, "behavior", "first");
  // The scripted answer is used up by one upload: the next one gets the 500, and the third,
  // further down, expects 200 again.
  log_->Post("/__control/script", R"({"endpoint":"log","answer":{"status":500,"body":"{\"code\":500}"}})",
             "application/json");
  upload({lineOf(46, "Needle"), lineOf(16, "D-DM")}, "perf", "second", 500);  // scripted 500: stored, not accepted
  ASSERT_EQ(gateway_->records().size(), 5u);

  // Paging: a page of two, the next below it, then what came after a cursor.
  const Value first = get("/api/records?limit=2");
  // Five records are stored and the page takes two, so three older ones remain and "more" is true.
  EXPECT_THAT(ids(first), ::testing::ElementsAre(5, 4));
  EXPECT_EQ(first.asDictionary()->get("more").asBool(), true);
  // Both cursors leave out the id they name: before=4 begins at 3, and after=5 gives nothing until
  // record 6 exists.
  EXPECT_THAT(ids(get("/api/records?before=4&limit=2")), ::testing::ElementsAre(3, 2));
  // Only record 1 lies below 2, so this page reaches the end.
  EXPECT_EQ(get("/api/records?before=2").asDictionary()->get("more").asBool(), false);
  EXPECT_THAT(ids(get("/api/records?after=5")), ::testing::IsEmpty());
  upload({lineOf(23, "D-EM")}, "monitor", "third");
  const Value later = get("/api/records?after=5");
  EXPECT_THAT(ids(later), ::testing::ElementsAre(6));
  EXPECT_EQ(later.asDictionary()->get("latestId").asInteger(), 6);
  // The cursor moves on even when a filter leaves nothing new.
  EXPECT_EQ(get("/api/records?after=5&biz=nothing").asDictionary()->get("latestId").asInteger(), 6);

  struct Case {
    std::string query;
    std::vector<std::int64_t> expected;
  };
  // Records 1 to 3 are behavior, performance, behavior from the first upload; 4 and 5 are behavior
  // and diagnose from the refused one; 6 is monitor. The limit counts matches, not rows looked at:
  // logType=behavior with limit=2 passes over 6 and 5 and gives 4 and 3. In the last case 3 is cut
  // off by the cursor and 2 is performance, which leaves 1.
  const std::vector<Case> cases = {
      {"biz=perf", {5, 4}},
      {"event=first", {3, 2, 1}},
      {"upload=2", {5, 4}},
      {"accepted=1", {6, 3, 2, 1}},
      {"accepted=0", {5, 4}},
      {"logType=behavior", {4, 3, 1}},
      {"logType=diagnose", {5}},
      {"logType=unmatched", {}},
      {"q=needle", {4}},  // letters in any case
      {"q=NEEDLE&logType=performance", {}},
      {"logType=behavior&limit=2", {4, 3}},
      {"biz=behavior&logType=behavior&before=3", {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(get("/api/records?" + c.query)), c.expected) << c.query;
  }
  // A value that cannot be read is refused with 400 and not ignored, even an empty limit.
  // "unmatched" above is a known logType that happens to find nothing, while "other" is not known
  // at all.
  for (const char* bad : {"after=x", "limit=", "before=1.5", "upload=one", "accepted=yes", "logType=other"}) {
    get(std::string("/api/records?") + bad, 400);
  }
}

TEST_F(WebViewTest, ARecordsDetailCarriesItsUploadWithTheHeadersAsSent) {
  upload({lineOf(37, "e")}, "crash", "crash");
  const Value detail = get("/api/records/1");
  const auto record = detail.asDictionary()->get("record").asDictionary();
  EXPECT_EQ(record->get("logType").stringValue(), "crash");
  const auto upload = detail.asDictionary()->get("upload").asDictionary();
  EXPECT_EQ(upload->get("id").asInteger(), 1);
  EXPECT_EQ(upload->get("accepted").asBool(), true);
  // The HTTP client adds headers of its own, so the pair is searched for and not expected at a
  // fixed place. Each header is an array of name and value.
  bool sawBizCode = false;
  for (const auto& pair : *upload->get("headers").asArray()) {
    sawBizCode |= (*pair.asArray())[0].stringValue() == "bizCode" && (*pair.asArray())[1].stringValue() == "crash";
  }
  EXPECT_TRUE(sawBizCode);
  get("/api/records/2", 404);
  // The upload can also be fetched by its own id, and its record count agrees with the single line
  // sent.
  EXPECT_EQ(get("/api/uploads/1").asDictionary()->get("upload").asDictionary()->get("recordCount").asInteger(), 1);
  get("/api/uploads/9", 404);
}

TEST_F(WebViewTest, ListsTheOtherRequestsNewestFirstAndDecodesRpcBodies) {
  // The answers to these two requests are not looked at; what counts is that each request turns up
  // in its own list below.
  log_->Get("/loggw/logConfig.do?userId=u-1&productId=P");
  log_->Get("/files/missing.bin", {{"Range", "bytes=0-9"}});
  struct Call {
    std::string body;
    std::string contentType;
    httplib::Headers headers;
    std::string kind;
    std::string shows;  // a piece of the decoded text
  };
  // The form case has an empty last column, which any text contains, because its decoded
  // parameters are checked separately at the end. The JSON cases look for the spacing of indented
  // output, which the compact bodies sent do not have. The byte 0xff cannot occur in UTF-8, so the
  // protobuf body has to be shown as hex.
  const std::vector<Call> calls = {
      {"operationType=alipay.test&requestData=%5B%7B%7D%5D", "application/x-www-form-urlencoded", {}, "form", ""},
      {R"({"a":[1,2],"b":"<b>x</b>"})", "application/json", {}, "json", "  \"a\" : ["},
      {gzip(R"({"zipped":true})"), "application/json", {}, "json", "\"zipped\" : true"},
      {std::string("\x0a\x03\x61\x62\x63\xff", 6), "application/protobuf", {}, "hex", "0a 03 61 62 63 ff"},
      {"just words", "text/plain", {}, "text", "just words"},
  };
  // The calls are posted one after another, so ids 1 to 5 follow the order of the vector.
  for (const Call& call : calls) log_->Post("/mgw.htm", call.headers, call.body, call.contentType);

  // Each kind of request is numbered by itself: the first config query and the first file request
  // both have id 1.
  EXPECT_THAT(ids(get("/api/config-queries"), "queries"), ::testing::ElementsAre(1));
  const Value files = get("/api/file-requests");
  EXPECT_THAT(ids(files, "requests"), ::testing::ElementsAre(1));
  EXPECT_EQ((*files.asDictionary()->get("requests").asArray())[0].asDictionary()->get("range").stringValue(),
            "bytes=0-9");
  // No log was uploaded in this test, so requests of the other kinds must not show up as uploads.
  EXPECT_THAT(ids(get("/api/uploads"), "uploads"), ::testing::IsEmpty());

  const Value rpc = get("/api/rpc-calls");
  EXPECT_THAT(ids(rpc, "calls"), ::testing::ElementsAre(5, 4, 3, 2, 1));
  EXPECT_THAT(ids(get("/api/rpc-calls?after=3"), "calls"), ::testing::ElementsAre(5, 4));
  EXPECT_THAT(ids(get("/api/rpc-calls?limit=1"), "calls"), ::testing::ElementsAre(5));
  const auto& rows = *rpc.asDictionary()->get("calls").asArray();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].kind);
    // The rows are newest first and the calls oldest first, so the index is mirrored: with five
    // calls, call 0 is in row 4.
    const auto view = rows[calls.size() - 1 - i].asDictionary()->get("bodyView").asDictionary();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->get("kind").stringValue(), calls[i].kind);
    EXPECT_THAT(view->get("text").stringValue(), ::testing::HasSubstr(calls[i].shows));
  }
  // Row 4 is the form call. Its second parameter was sent percent-encoded as %5B%7B%7D%5D and must
  // read as [{}].
  const auto form = rows[4].asDictionary()->get("bodyView").asDictionary()->get("params").asArray();
  ASSERT_EQ(form->size(), 2u);
  EXPECT_EQ((*(*form)[1].asArray())[1].stringValue(), "[{}]");
  // Row 2 is the gzipped call. The test adds no header that says so, yet the view reports the body
  // as inflated.
  EXPECT_EQ(rows[2].asDictionary()->get("bodyView").asDictionary()->get("inflated").asBool(), true);
}

TEST_F(WebViewTest, ServesThePageWithAPolicyThatLoadsNothingFromElsewhere) {
  auto page = web_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // With default-src 'none' the browser loads only what another directive of the policy allows by
  // name.
  EXPECT_THAT(page->get_header_value("Content-Security-Policy"), ::testing::HasSubstr("default-src 'none'"));
  EXPECT_THAT(page->body, ::testing::HasSubstr(R"(<script src="/app.js")"));
  // A plain text search: any "http" in the page fails it, be it an outside address or an attribute
  // such as http-equiv.
  EXPECT_THAT(page->body, ::testing::Not(::testing::HasSubstr("http")));
  auto script = web_->Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  // Elements are made from text only: no markup from a string anywhere.
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("}) {
    // This too searches the bare text, so even a comment in the script that mentions one of these
    // names would fail the test.
    EXPECT_THAT(script->body, ::testing::Not(::testing::HasSubstr(sink))) << sink;
  }
  auto missing = web_->Get("/api/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(WebViewOptionsTest, IsServedOnlyWhenAskedAndAPortInUseFailsTheStart) {
  Gateway plain;
  ASSERT_TRUE(plain.start());
  // Without the option the port stays 0 and the URL is empty, even though the gateway itself is
  // running.
  EXPECT_EQ(plain.webPort(), 0);
  EXPECT_EQ(plain.webURL(), "");

  GatewayOptions clash;
  // The first gateway is still running and holds this port, so the second cannot bind its web view
  // to it.
  clash.webPort = plain.port();
  Gateway second(clash);
  auto started = second.start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), ::testing::HasSubstr("address in use"));
  // A web view that cannot start fails the whole start: the second gateway must not be left
  // running with only its main port.
  EXPECT_FALSE(second.isRunning());
}

}  // namespace
}  // namespace gateway
