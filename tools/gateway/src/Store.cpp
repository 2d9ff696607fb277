#include "gateway/Store.h"

#include <sqlite3.h>

#include <utility>

#include "gateway/Json.h"
#include "platform/Diagnostics.h"

namespace gateway {

namespace {

constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS uploads (
  id INTEGER PRIMARY KEY,
  received_at REAL NOT NULL,
  path TEXT NOT NULL,
  query TEXT NOT NULL,
  headers TEXT NOT NULL,
  biz_code TEXT, event TEXT, user_id TEXT, product_id TEXT, app_id TEXT, workspace_id TEXT,
  content_type TEXT NOT NULL,
  body_size INTEGER NOT NULL,
  inflated_size INTEGER NOT NULL,
  record_count INTEGER NOT NULL,
  rejected INTEGER NOT NULL,
  reason TEXT NOT NULL,
  raw_prefix BLOB,
  answer_status INTEGER NOT NULL,
  answer_body TEXT NOT NULL,
  answer_scripted INTEGER NOT NULL,
  answer_dropped INTEGER NOT NULL,
  accepted INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS records (
  id INTEGER PRIMARY KEY,
  upload_id INTEGER NOT NULL REFERENCES uploads(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  text TEXT NOT NULL,
  complete INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS records_upload ON records(upload_id);
CREATE INDEX IF NOT EXISTS uploads_biz ON uploads(biz_code);
CREATE TABLE IF NOT EXISTS config_queries (
  id INTEGER PRIMARY KEY,
  received_at REAL NOT NULL,
  path TEXT NOT NULL,
  query TEXT NOT NULL,
  params TEXT NOT NULL,
  user_id TEXT, product_id TEXT, product_version TEXT,
  headers TEXT NOT NULL,
  answer_status INTEGER NOT NULL,
  answer_body TEXT NOT NULL,
  answer_scripted INTEGER NOT NULL,
  answer_dropped INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS rpc_calls (
  id INTEGER PRIMARY KEY,
  received_at REAL NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  query TEXT NOT NULL,
  headers TEXT NOT NULL,
  body BLOB NOT NULL,
  gzip INTEGER NOT NULL,
  rejected INTEGER NOT NULL,
  reason TEXT NOT NULL,
  answer_status INTEGER NOT NULL,
  answer_body TEXT NOT NULL,
  answer_scripted INTEGER NOT NULL,
  answer_dropped INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS file_requests (
  id INTEGER PRIMARY KEY,
  received_at REAL NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  range TEXT,
  headers TEXT NOT NULL,
  first INTEGER NOT NULL,
  last INTEGER NOT NULL,
  total INTEGER NOT NULL,
  answer_status INTEGER NOT NULL,
  answer_body TEXT NOT NULL,
  answer_scripted INTEGER NOT NULL,
  answer_dropped INTEGER NOT NULL
);
)sql";

// A prepared statement with bound parameters; finalised on destruction.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  std::string error() const { return sqlite3_errmsg(db_); }

  Statement& bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, const std::optional<std::string>& text) {
    if (text) return bind(index, std::string_view(*text));
    sqlite3_bind_null(statement_, index);
    return *this;
  }
  Statement& bindBlob(int index, std::string_view bytes) {
    sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, std::int64_t number) {
    sqlite3_bind_int64(statement_, index, number);
    return *this;
  }
  Statement& bind(int index, double number) {
    sqlite3_bind_double(statement_, index, number);
    return *this;
  }

  /// SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(statement_); }
  void reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  double real(int column) const { return sqlite3_column_double(statement_, column); }
  bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string text(int column) const {
    const auto* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
  }
  std::optional<std::string> optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

bool exec(sqlite3* db, const char* sql, std::string* error = nullptr) {
  char* message = nullptr;
  const int status = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (status != SQLITE_OK && error) *error = message ? message : sqlite3_errstr(status);
  sqlite3_free(message);
  return status == SQLITE_OK;
}

std::string headersText(const HeaderList& headers) { return jsonText(toValue(headers)); }

HeaderList headersFromText(const std::string& text) {
  auto value = platform::Value::fromJson(text);
  return value ? headerListFromValue(value.value()) : HeaderList();
}

void bindAnswer(Statement& statement, int first, const AnswerInfo& answer) {
  statement.bind(first, static_cast<std::int64_t>(answer.status))
      .bind(first + 1, std::string_view(answer.body))
      .bind(first + 2, static_cast<std::int64_t>(answer.scripted))
      .bind(first + 3, static_cast<std::int64_t>(answer.dropped));
}

AnswerInfo readAnswer(const Statement& statement, int first) {
  AnswerInfo answer;
  answer.status = static_cast<int>(statement.integer(first));
  answer.body = statement.text(first + 1);
  answer.scripted = statement.integer(first + 2) != 0;
  answer.dropped = statement.integer(first + 3) != 0;
  return answer;
}

platform::Result<std::int64_t> finishInsert(sqlite3* db, Statement& statement) {
  if (!statement.ok()) return platform::Result<std::int64_t>::failure(statement.error());
  if (statement.step() != SQLITE_DONE) return platform::Result<std::int64_t>::failure(statement.error());
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
}

// Appends the WHERE clause of a record filter over `uploads u`, binding from `first`.
std::string filterClause(const RecordFilter& filter) {
  std::string clause = " WHERE 1";
  if (filter.bizCode) clause += " AND u.biz_code = ?1";
  if (filter.event) clause += " AND u.event = ?2";
  if (filter.uploadId) clause += " AND u.id = ?3";
  if (filter.acceptedOnly) clause += " AND u.accepted = 1";
  return clause;
}

void bindFilter(Statement& statement, const RecordFilter& filter) {
  if (filter.bizCode) statement.bind(1, std::string_view(*filter.bizCode));
  if (filter.event) statement.bind(2, std::string_view(*filter.event));
  if (filter.uploadId) statement.bind(3, *filter.uploadId);
}

}  // namespace

platform::Result<std::unique_ptr<Store>> Store::open(const std::string& path, bool readOnly) {
  using R = platform::Result<std::unique_ptr<Store>>;
  sqlite3* db = nullptr;
  const int flags =
      (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
  const int status = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (status != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(status);
    sqlite3_close(db);
    return R::failure("cannot open " + path + ": " + message);
  }
  std::unique_ptr<Store> store(new Store(db));
  sqlite3_busy_timeout(db, 5000);
  std::string error;
  if (!exec(db, "PRAGMA foreign_keys = ON", &error)) return R::failure(error);
  if (readOnly) {
    Statement check(db, "SELECT count(*) FROM sqlite_master WHERE name = 'records'");
    if (!check.ok() || check.step() != SQLITE_ROW || check.integer(0) == 0) {
      return R::failure(path + " is not a gateway database");
    }
    return R(std::move(store));
  }
  // A database of another program is left as it is: nothing is added to a
  // file that holds tables but not the gateway's.
  {
    Statement tables(db,
                     "SELECT count(*), sum(name = 'records') FROM sqlite_master WHERE type = 'table' AND name NOT "
                     "LIKE 'sqlite_%'");
    if (!tables.ok() || tables.step() != SQLITE_ROW) return R::failure("cannot read " + path + ": " + tables.error());
    if (tables.integer(0) > 0 && tables.integer(1) == 0) return R::failure(path + " is not a gateway database");
  }  // the statement ends here: the set-up below must not run inside its read
  if (!exec(db, "PRAGMA journal_mode = WAL", &error) || !exec(db, "PRAGMA synchronous = NORMAL", &error) ||
      !exec(db, kSchema, &error)) {
    return R::failure("cannot set up " + path + ": " + error);
  }
  Statement version(db, "PRAGMA user_version");
  if (version.ok() && version.step() == SQLITE_ROW && version.integer(0) == 0) {
    exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  }
  return R(std::move(store));
}

Store::~Store() { sqlite3_close(db_); }

platform::Result<std::int64_t> Store::addUpload(const Upload& upload, const std::vector<SplitRecord>& records,
                                                std::string_view rawPrefix) {
  using R = platform::Result<std::int64_t>;
  std::lock_guard lock(mutex_);
  std::string error;
  if (!exec(db_, "BEGIN IMMEDIATE", &error)) return R::failure(error);
  Statement insert(db_,
                   "INSERT INTO uploads (received_at, path, query, headers, biz_code, event, user_id, product_id, "
                   "app_id, workspace_id, content_type, body_size, inflated_size, record_count, rejected, reason, "
                   "raw_prefix, answer_status, answer_body, answer_scripted, answer_dropped, accepted) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
                   "?22)");
  if (insert.ok()) {
    insert.bind(1, upload.receivedAt)
        .bind(2, std::string_view(upload.path))
        .bind(3, std::string_view(upload.query))
        .bind(4, std::string_view(headersText(upload.headers)))
        .bind(5, upload.bizCode)
        .bind(6, upload.event)
        .bind(7, upload.userId)
        .bind(8, upload.productId)
        .bind(9, upload.appId)
        .bind(10, upload.workspaceId)
        .bind(11, std::string_view(upload.contentType))
        .bind(12, static_cast<std::int64_t>(upload.bodySize))
        .bind(13, static_cast<std::int64_t>(upload.inflatedSize))
        .bind(14, static_cast<std::int64_t>(records.size()))
        .bind(15, static_cast<std::int64_t>(upload.rejected))
        .bind(16, std::string_view(upload.reason))
        .bindBlob(17, rawPrefix);
    bindAnswer(insert, 18, upload.answer);
    insert.bind(22, static_cast<std::int64_t>(upload.accepted));
  }
  auto id = finishInsert(db_, insert);
  if (!id) {
    exec(db_, "ROLLBACK");
    return id;
  }
  Statement record(db_, "INSERT INTO records (upload_id, seq, text, complete) VALUES (?1, ?2, ?3, ?4)");
  if (!record.ok()) {
    error = record.error();
    exec(db_, "ROLLBACK");
    return R::failure(error);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    record.bind(1, id.value())
        .bind(2, static_cast<std::int64_t>(i))
        .bind(3, std::string_view(records[i].text))
        .bind(4, static_cast<std::int64_t>(records[i].complete));
    if (record.step() != SQLITE_DONE) {
      error = record.error();
      exec(db_, "ROLLBACK");
      return R::failure(error);
    }
    record.reset();
  }
  if (!exec(db_, "COMMIT", &error)) {
    exec(db_, "ROLLBACK");
    return R::failure(error);
  }
  return id;
}

platform::Result<std::int64_t> Store::addConfigQuery(const ConfigQuery& query) {
  std::lock_guard lock(mutex_);
  Statement insert(db_,
                   "INSERT INTO config_queries (received_at, path, query, params, user_id, product_id, "
                   "product_version, headers, answer_status, answer_body, answer_scripted, answer_dropped) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (insert.ok()) {
    insert.bind(1, query.receivedAt)
        .bind(2, std::string_view(query.path))
        .bind(3, std::string_view(query.query))
        .bind(4, std::string_view(headersText(query.params)))
        .bind(5, query.userId)
        .bind(6, query.productId)
        .bind(7, query.productVersion)
        .bind(8, std::string_view(headersText(query.headers)));
    bindAnswer(insert, 9, query.answer);
  }
  return finishInsert(db_, insert);
}

platform::Result<std::int64_t> Store::addRpcCall(const RpcCall& call) {
  std::lock_guard lock(mutex_);
  Statement insert(db_,
                   "INSERT INTO rpc_calls (received_at, method, path, query, headers, body, gzip, rejected, reason, "
                   "answer_status, answer_body, answer_scripted, answer_dropped) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (insert.ok()) {
    insert.bind(1, call.receivedAt)
        .bind(2, std::string_view(call.method))
        .bind(3, std::string_view(call.path))
        .bind(4, std::string_view(call.query))
        .bind(5, std::string_view(headersText(call.headers)))
        .bindBlob(6, call.body)
        .bind(7, static_cast<std::int64_t>(call.gzip))
        .bind(8, static_cast<std::int64_t>(call.rejected))
        .bind(9, std::string_view(call.reason));
    bindAnswer(insert, 10, call.answer);
  }
  return finishInsert(db_, insert);
}

platform::Result<std::int64_t> Store::addFileRequest(const FileRequest& request) {
  std::lock_guard lock(mutex_);
  Statement insert(db_,
                   "INSERT INTO file_requests (received_at, method, path, range, headers, first, last, total, "
                   "answer_status, answer_body, answer_scripted, answer_dropped) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (insert.ok()) {
    insert.bind(1, request.receivedAt)
        .bind(2, std::string_view(request.method))
        .bind(3, std::string_view(request.path))
        .bind(4, request.range)
        .bind(5, std::string_view(headersText(request.headers)))
        .bind(6, static_cast<std::int64_t>(request.first))
        .bind(7, static_cast<std::int64_t>(request.last))
        .bind(8, static_cast<std::int64_t>(request.total));
    bindAnswer(insert, 9, request.answer);
  }
  return finishInsert(db_, insert);
}

std::vector<Upload> Store::uploads(const RecordFilter& filter) {
  std::lock_guard lock(mutex_);
  const std::string sql =
      "SELECT u.id, u.received_at, u.path, u.query, u.headers, u.biz_code, u.event, u.user_id, u.product_id, "
      "u.app_id, u.workspace_id, u.content_type, u.body_size, u.inflated_size, u.record_count, u.rejected, "
      "u.reason, u.answer_status, u.answer_body, u.answer_scripted, u.answer_dropped, u.accepted FROM uploads u" +
      filterClause(filter) + " ORDER BY u.id";
  Statement select(db_, sql.c_str());
  std::vector<Upload> uploads;
  if (!select.ok()) {
    platform::reportDiagnostic("gateway", "uploads query failed: " + select.error());
    return uploads;
  }
  bindFilter(select, filter);
  while (select.step() == SQLITE_ROW) {
    Upload upload;
    upload.id = select.integer(0);
    upload.receivedAt = select.real(1);
    upload.path = select.text(2);
    upload.query = select.text(3);
    upload.headers = headersFromText(select.text(4));
    upload.bizCode = select.optionalText(5);
    upload.event = select.optionalText(6);
    upload.userId = select.optionalText(7);
    upload.productId = select.optionalText(8);
    upload.appId = select.optionalText(9);
    upload.workspaceId = select.optionalText(10);
    upload.contentType = select.text(11);
    upload.bodySize = static_cast<std::size_t>(select.integer(12));
    upload.inflatedSize = static_cast<std::size_t>(select.integer(13));
    upload.recordCount = static_cast<std::size_t>(select.integer(14));
    upload.rejected = select.integer(15) != 0;
    upload.reason = select.text(16);
    upload.answer = readAnswer(select, 17);
    upload.accepted = select.integer(21) != 0;
    uploads.push_back(std::move(upload));
  }
  return uploads;
}

std::vector<Record> Store::records(const RecordFilter& filter) {
  std::lock_guard lock(mutex_);
  const std::string sql =
      "SELECT r.id, r.upload_id, r.seq, r.text, r.complete, u.received_at, u.path, u.biz_code, u.event, u.user_id, "
      "u.product_id, u.app_id, u.workspace_id, u.accepted FROM records r JOIN uploads u ON u.id = r.upload_id" +
      filterClause(filter) + " ORDER BY r.id";
  Statement select(db_, sql.c_str());
  std::vector<Record> records;
  if (!select.ok()) {
    platform::reportDiagnostic("gateway", "records query failed: " + select.error());
    return records;
  }
  bindFilter(select, filter);
  while (select.step() == SQLITE_ROW) {
    Record record;
    record.id = select.integer(0);
    record.uploadId = select.integer(1);
    record.index = static_cast<int>(select.integer(2));
    record.text = select.text(3);
    record.complete = select.integer(4) != 0;
    record.receivedAt = select.real(5);
    record.path = select.text(6);
    record.bizCode = select.optionalText(7);
    record.event = select.optionalText(8);
    record.userId = select.optionalText(9);
    record.productId = select.optionalText(10);
    record.appId = select.optionalText(11);
    record.workspaceId = select.optionalText(12);
    record.accepted = select.integer(13) != 0;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<ConfigQuery> Store::configQueries() {
  std::lock_guard lock(mutex_);
  Statement select(db_,
                   "SELECT id, received_at, path, query, params, user_id, product_id, product_version, headers, "
                   "answer_status, answer_body, answer_scripted, answer_dropped FROM config_queries ORDER BY id");
  std::vector<ConfigQuery> queries;
  while (select.ok() && select.step() == SQLITE_ROW) {
    ConfigQuery query;
    query.id = select.integer(0);
    query.receivedAt = select.real(1);
    query.path = select.text(2);
    query.query = select.text(3);
    query.params = headersFromText(select.text(4));
    query.userId = select.optionalText(5);
    query.productId = select.optionalText(6);
    query.productVersion = select.optionalText(7);
    query.headers = headersFromText(select.text(8));
    query.answer = readAnswer(select, 9);
    queries.push_back(std::move(query));
  }
  return queries;
}

std::vector<RpcCall> Store::rpcCalls() {
  std::lock_guard lock(mutex_);
  Statement select(db_,
                   "SELECT id, received_at, method, path, query, headers, body, gzip, rejected, reason, answer_status, "
                   "answer_body, answer_scripted, answer_dropped FROM rpc_calls ORDER BY id");
  std::vector<RpcCall> calls;
  while (select.ok() && select.step() == SQLITE_ROW) {
    RpcCall call;
    call.id = select.integer(0);
    call.receivedAt = select.real(1);
    call.method = select.text(2);
    call.path = select.text(3);
    call.query = select.text(4);
    call.headers = headersFromText(select.text(5));
    call.body = select.text(6);
    call.gzip = select.integer(7) != 0;
    call.rejected = select.integer(8) != 0;
    call.reason = select.text(9);
    call.answer = readAnswer(select, 10);
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<FileRequest> Store::fileRequests() {
  std::lock_guard lock(mutex_);
  Statement select(db_,
                   "SELECT id, received_at, method, path, range, headers, first, last, total, answer_status, "
                   "answer_body, answer_scripted, answer_dropped FROM file_requests ORDER BY id");
  std::vector<FileRequest> requests;
  while (select.ok() && select.step() == SQLITE_ROW) {
    FileRequest request;
    request.id = select.integer(0);
    request.receivedAt = select.real(1);
    request.method = select.text(2);
    request.path = select.text(3);
    request.range = select.optionalText(4);
    request.headers = headersFromText(select.text(5));
    request.first = static_cast<std::uint64_t>(select.integer(6));
    request.last = static_cast<std::uint64_t>(select.integer(7));
    request.total = static_cast<std::uint64_t>(select.integer(8));
    request.answer = readAnswer(select, 9);
    requests.push_back(std::move(request));
  }
  return requests;
}

platform::Result<bool> Store::clear() {
  std::lock_guard lock(mutex_);
  std::string error;
  if (!exec(db_,
            "BEGIN IMMEDIATE; DELETE FROM records; DELETE FROM uploads; DELETE FROM config_queries; "
            "DELETE FROM rpc_calls; DELETE FROM file_requests; COMMIT;",
            &error)) {
    exec(db_, "ROLLBACK");
    return platform::Result<bool>::failure(error);
  }
  return true;
}

}  // namespace gateway
