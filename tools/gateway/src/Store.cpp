/*
 * Keeps the requests the gateway received, and its answers to them, in an SQLite database and
 * reads them back. Store::open checks the file and brings its tables up to date; the add methods
 * then bind one struct to an INSERT and return the new row id. Reading goes the other way:
 * readRows builds a SELECT from a column list whose entries each fill one field. After opening,
 * the methods hold the Store's mutex, because the connection's last row id and error text are
 * shared state. Header lists and checks are stored as JSON text, enums by name.
 */
#include "gateway/Store.h"

#include <sqlite3.h>

#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "gateway/Json.h"
#include "platform/Diagnostics.h"

namespace gateway {

namespace {

// 2: the RPC call's shape, operation type, raw and decoded body, checks and answer headers.
constexpr int kSchemaVersion = 2;

// Columns added to rpc_calls in version 2 (a database of version 1 gets them on open).
constexpr const char* kRpcColumnsV2[] = {
    "shape TEXT NOT NULL DEFAULT 'unknown'", "operation_type TEXT NOT NULL DEFAULT ''",
    "raw_body BLOB NOT NULL DEFAULT x''",    "decoded TEXT NOT NULL DEFAULT ''",
    "checks TEXT NOT NULL DEFAULT '[]'",     "signature TEXT NOT NULL DEFAULT 'unchecked'",
    "sign_app_key TEXT NOT NULL DEFAULT ''", "sign_kind TEXT NOT NULL DEFAULT ''",
    "sign_text TEXT NOT NULL DEFAULT ''",    "answer_headers TEXT NOT NULL DEFAULT '[]'",
};

// Runs on every writable open, so each statement must tolerate existing objects. A column added
// here does not reach a table that already exists. That is why rpc_calls shows only its first
// columns: the rest come from kRpcColumnsV2, for new databases too.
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
  // A failed prepare leaves a null statement, which callers detect with ok() before they bind or
  // read.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  // Finalising null does nothing, so a failed prepare needs no special case. The destructor also
  // ends a read that was not stepped to its end.
  ~Statement() { sqlite3_finalize(statement_); }
  // A copy would finalise the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  // The text belongs to the connection, not to this statement. Fetch it before another call on the
  // same connection, such as a ROLLBACK, replaces it.
  std::string error() const { return sqlite3_errmsg(db_); }

  // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as the result of
  // headersText() may be gone before step(). Callers convert strings to string_view explicitly
  // because a std::string would fit the optional overload equally well.
  Statement& bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // An absent value becomes NULL and an empty string stays an empty string, so optionalText() can
  // tell them apart on reading.
  Statement& bind(int index, const std::optional<std::string>& text) {
    if (text) return bind(index, std::string_view(*text));
    sqlite3_bind_null(statement_, index);
    return *this;
  }
  // For bytes that need not be text; the length is passed along, so zero bytes inside are kept.
  Statement& bindBlob(int index, std::string_view bytes) {
    sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
  }
  // Bools, ints and sizes are cast to int64 by the callers, since they would convert to this
  // overload and to the double one equally well.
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
  // A stepped statement must be reset before it takes new values. Clearing the bindings sets them
  // to NULL, so no value of the previous row carries over.
  void reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

  // Result columns count from 0, whereas the parameters of bind() count from 1.
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  double real(int column) const { return sqlite3_column_double(statement_, column); }
  bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  // Read as a blob with its byte count, which serves TEXT and BLOB columns alike and keeps
  // embedded zero bytes. SQLite's pointer is valid only until the next step, hence the copy. NULL
  // gives an empty string; use optionalText() where the difference matters.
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
  // Borrowed; the Store closes it, after its statements are gone.
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Runs one or more statements and stops at the first that fails. SQLite allocates the message, so
// it is copied out and freed here. Callers that can do nothing about a failure, such as those
// rolling back, leave error out.
bool exec(sqlite3* db, const char* sql, std::string* error = nullptr) {
  char* message = nullptr;
  const int status = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (status != SQLITE_OK && error) *error = message ? message : sqlite3_errstr(status);
  sqlite3_free(message);
  return status == SQLITE_OK;
}

std::string headersText(const HeaderList& headers) { return jsonText(toValue(headers)); }

// Text that is not JSON reads as an empty list, so one bad cell does not cost the whole row.
HeaderList headersFromText(const std::string& text) {
  auto value = platform::Value::fromJson(text);
  return value ? headerListFromValue(value.value()) : HeaderList();
}

// Fills four consecutive parameters from first on. With first = 18 it takes 18 to 21, and the
// caller goes on at 22. The order must match the answer columns in the INSERT and in readAnswer().
void bindAnswer(Statement& statement, int first, const AnswerInfo& answer) {
  statement.bind(first, static_cast<std::int64_t>(answer.status))
      .bind(first + 1, std::string_view(answer.body))
      .bind(first + 2, static_cast<std::int64_t>(answer.scripted))
      .bind(first + 3, static_cast<std::int64_t>(answer.dropped));
}

// The counterpart of bindAnswer(), but first is a result column here and counts from 0.
AnswerInfo readAnswer(const Statement& statement, int first) {
  AnswerInfo answer;
  answer.status = static_cast<int>(statement.integer(first));
  answer.body = statement.text(first + 1);
  answer.scripted = statement.integer(first + 2) != 0;
  answer.dropped = statement.integer(first + 3) != 0;
  return answer;
}

// Also reports a failed prepare, so the add methods merely skip their binding and still end here.
// Call it with the Store's mutex held: the last row id belongs to the connection, and another
// insert in between would change it.
platform::Result<std::int64_t> finishInsert(sqlite3* db, Statement& statement) {
  if (!statement.ok()) return platform::Result<std::int64_t>::failure(statement.error());
  if (statement.step() != SQLITE_DONE) return platform::Result<std::int64_t>::failure(statement.error());
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
}

// Appends the WHERE clause of a record filter over `uploads u`, binding from `first`.
std::string filterClause(const RecordFilter& filter) {
  // The constant condition lets each real one start with AND, whichever are present. Parameter
  // numbers are fixed: a filter on the event alone gives " WHERE 1 AND u.event = ?2" and leaves
  // number 1 unused.
  std::string clause = " WHERE 1";
  if (filter.bizCode) clause += " AND u.biz_code = ?1";
  if (filter.event) clause += " AND u.event = ?2";
  if (filter.uploadId) clause += " AND u.id = ?3";
  if (filter.acceptedOnly) clause += " AND u.accepted = 1";
  return clause;
}

// Must test the same fields and use the same numbers as filterClause(). acceptedOnly is a literal
// in the clause and needs no value.
void bindFilter(Statement& statement, const RecordFilter& filter) {
  if (filter.bizCode) statement.bind(1, std::string_view(*filter.bizCode));
  if (filter.event) statement.bind(2, std::string_view(*filter.event));
  if (filter.uploadId) statement.bind(3, *filter.uploadId);
}

// --- Reading tables -------------------------------------------------------------
// Every table is read by one reader: a list of columns, each an SQL expression
// and the field of the row it fills, in the order they are selected.

void readField(const Statement& row, int& column, std::string& out) { out = row.text(column++); }
// Like the other readers it advances column past what it consumed, so the next field finds its
// place. NULL becomes nullopt.
void readField(const Statement& row, int& column, std::optional<std::string>& out) { out = row.optionalText(column++); }
void readField(const Statement& row, int& column, double& out) { out = row.real(column++); }
void readField(const Statement& row, int& column, bool& out) { out = row.integer(column++) != 0; }
// Covers the integer types of the row structs. A bool is integral too, but the plain overload
// above wins over a template for it.
template <class Number>
requires std::is_integral_v<Number>
void readField(const Statement& row, int& column, Number& out) { out = static_cast<Number>(row.integer(column++)); }
void readField(const Statement& row, int& column, HeaderList& out) { out = headersFromText(row.text(column++)); }
// A name other than the two tested, such as the column's default 'unknown', reads as Unknown.
void readField(const Statement& row, int& column, RpcShape& out) {
  const std::string name = row.text(column++);
  out = name == "form" ? RpcShape::Form : name == "direct" ? RpcShape::Direct : RpcShape::Unknown;
}
// Compares with the names that addRpcCall() writes, so the spelling is kept in one place.
// Unchecked is both the start value and the result for a name that matches none of the four. A new
// verdict must join this list, or stored rows would read back as Unchecked.
void readField(const Statement& row, int& column, SignatureVerdict& out) {
  const std::string name = row.text(column++);
  out = SignatureVerdict::Unchecked;
  for (auto verdict :
       {SignatureVerdict::Unsigned, SignatureVerdict::Good, SignatureVerdict::Wrong, SignatureVerdict::UnknownKey}) {
    if (signatureVerdictName(verdict) == name) out = verdict;
  }
}
// As with headers, text that is not JSON gives an empty list and the rest of the row is still
// read.
void readField(const Statement& row, int& column, std::vector<RpcCheck>& out) {
  auto value = platform::Value::fromJson(row.text(column++));
  out = value ? rpcChecksFromValue(value.value()) : std::vector<RpcCheck>();
}
/// The four answer columns (status, body, scripted, dropped).
void readField(const Statement& row, int& column, AnswerInfo& out) {
  // readAnswer() takes the position by value, so it is moved on by hand past the four columns.
  out = readAnswer(row, column);
  column += 4;
}

// Ties a piece of the SELECT list to the code that reads it. The number of expressions in sql must
// equal the number of columns read consumes; otherwise every later field of the row is filled from
// the wrong column.
template <class Row>
struct Column {
  /// One expression, or (for an answer) its four, separated by commas.
  const char* sql;
  void (*read)(const Statement& row, int& column, Row& out);
};

// Declared only. The specialisation below takes a pointer to a data member apart into row type and
// field type; any other argument does not compile.
template <auto Field>
struct FieldOf;
template <class Row, class Type, Type Row::*Field>
struct FieldOf<Field> {
  // The type of the field picks the readField overload, so a field of a new type needs an overload
  // and no change here.
  static void read(const Statement& row, int& column, Row& out) { readField(row, column, out.*Field); }
};
/// The reader of the member `Field`, for a column list.
template <auto Field>
constexpr auto kRead = &FieldOf<Field>::read;

// clang-format off
constexpr Column<Upload> kUploadColumns[] = {
    {"u.id",            kRead<&Upload::id>},
    {"u.received_at",   kRead<&Upload::receivedAt>},
    {"u.path",          kRead<&Upload::path>},
    {"u.query",         kRead<&Upload::query>},
    {"u.headers",       kRead<&Upload::headers>},
    {"u.biz_code",      kRead<&Upload::bizCode>},
    {"u.event",         kRead<&Upload::event>},
    {"u.user_id",       kRead<&Upload::userId>},
    {"u.product_id",    kRead<&Upload::productId>},
    {"u.app_id",        kRead<&Upload::appId>},
    {"u.workspace_id",  kRead<&Upload::workspaceId>},
    {"u.content_type",  kRead<&Upload::contentType>},
    {"u.body_size",     kRead<&Upload::bodySize>},
    {"u.inflated_size", kRead<&Upload::inflatedSize>},
    {"u.record_count",  kRead<&Upload::recordCount>},
    {"u.rejected",      kRead<&Upload::rejected>},
    {"u.reason",        kRead<&Upload::reason>},
    {"u.answer_status, u.answer_body, u.answer_scripted, u.answer_dropped", kRead<&Upload::answer>},
    {"u.accepted",      kRead<&Upload::accepted>},
};

// Needs both aliases of the join in Store::records(). Each record carries fields of the upload it
// came in, repeated for every record of that upload.
constexpr Column<Record> kRecordColumns[] = {
    {"r.id",            kRead<&Record::id>},
    {"r.upload_id",     kRead<&Record::uploadId>},
    {"r.seq",           kRead<&Record::index>},
    {"r.text",          kRead<&Record::text>},
    {"r.complete",      kRead<&Record::complete>},
    {"u.received_at",   kRead<&Record::receivedAt>},
    {"u.path",          kRead<&Record::path>},
    {"u.biz_code",      kRead<&Record::bizCode>},
    {"u.event",         kRead<&Record::event>},
    {"u.user_id",       kRead<&Record::userId>},
    {"u.product_id",    kRead<&Record::productId>},
    {"u.app_id",        kRead<&Record::appId>},
    {"u.workspace_id",  kRead<&Record::workspaceId>},
    {"u.accepted",      kRead<&Record::accepted>},
};

// The names carry no alias because this table is read alone and without a filter; the filter's
// conditions refer to u.
constexpr Column<ConfigQuery> kConfigQueryColumns[] = {
    {"id",              kRead<&ConfigQuery::id>},
    {"received_at",     kRead<&ConfigQuery::receivedAt>},
    {"path",            kRead<&ConfigQuery::path>},
    {"query",           kRead<&ConfigQuery::query>},
    {"params",          kRead<&ConfigQuery::params>},
    {"user_id",         kRead<&ConfigQuery::userId>},
    {"product_id",      kRead<&ConfigQuery::productId>},
    {"product_version", kRead<&ConfigQuery::productVersion>},
    {"headers",         kRead<&ConfigQuery::headers>},
    {"answer_status, answer_body, answer_scripted, answer_dropped", kRead<&ConfigQuery::answer>},
};

// Columns are selected by name, so this order need not follow the table, where an upgrade appends
// new columns at the end. The answer entry covers four result columns: reason is column 9, the
// answer takes 10 to 13, and shape is 14.
constexpr Column<RpcCall> kRpcCallColumns[] = {
    {"id",              kRead<&RpcCall::id>},
    {"received_at",     kRead<&RpcCall::receivedAt>},
    {"method",          kRead<&RpcCall::method>},
    {"path",            kRead<&RpcCall::path>},
    {"query",           kRead<&RpcCall::query>},
    {"headers",         kRead<&RpcCall::headers>},
    {"body",            kRead<&RpcCall::body>},
    {"gzip",            kRead<&RpcCall::gzip>},
    {"rejected",        kRead<&RpcCall::rejected>},
    {"reason",          kRead<&RpcCall::reason>},
    {"answer_status, answer_body, answer_scripted, answer_dropped", kRead<&RpcCall::answer>},
    {"shape",           kRead<&RpcCall::shape>},
    {"operation_type",  kRead<&RpcCall::operationType>},
    {"raw_body",        kRead<&RpcCall::rawBody>},
    {"decoded",         kRead<&RpcCall::decodedJson>},
    {"checks",          kRead<&RpcCall::checks>},
    {"signature",       kRead<&RpcCall::signature>},
    {"sign_app_key",    kRead<&RpcCall::signAppKey>},
    {"sign_kind",       kRead<&RpcCall::signKind>},
    {"sign_text",       kRead<&RpcCall::signText>},
    {"answer_headers",  kRead<&RpcCall::answerHeaders>},
};

// range is optional: NULL says that the request had no such value, which is not the same as an
// empty one.
constexpr Column<FileRequest> kFileRequestColumns[] = {
    {"id",              kRead<&FileRequest::id>},
    {"received_at",     kRead<&FileRequest::receivedAt>},
    {"method",          kRead<&FileRequest::method>},
    {"path",            kRead<&FileRequest::path>},
    {"range",           kRead<&FileRequest::range>},
    {"headers",         kRead<&FileRequest::headers>},
    {"first",           kRead<&FileRequest::first>},
    {"last",            kRead<&FileRequest::last>},
    {"total",           kRead<&FileRequest::total>},
    {"answer_status, answer_body, answer_scripted, answer_dropped", kRead<&FileRequest::answer>},
};
// clang-format on

/// Every row of `from` (a table, or a join with uploads `u` when `filter` is
/// given), ordered by `order`. A query that cannot be prepared is reported
/// and reads as no rows.
template <class Row>
std::vector<Row> readRows(sqlite3* db, std::span<const Column<Row>> columns, std::string_view from,
                          const RecordFilter* filter, std::string_view order) {
  // Column names, tables and order come from literals in this source. The values of the filter are
  // not written into the text but bound below.
  std::string sql = "SELECT ";
  for (const Column<Row>& column : columns) {
    // The address tells the first column from the others, so no comma precedes it.
    if (&column != columns.data()) sql += ", ";
    sql += column.sql;
  }
  sql.append(" FROM ").append(from);
  if (filter) sql += filterClause(*filter);
  sql.append(" ORDER BY ").append(order);
  Statement select(db, sql.c_str());
  std::vector<Row> rows;
  if (!select.ok()) {
    platform::reportDiagnostic("gateway", std::string(from) + " query failed: " + select.error());
    return rows;
  }
  // filterClause() and bindFilter() go together: a clause without its values would compare with
  // NULL and match nothing.
  if (filter) bindFilter(select, *filter);
  // An error code ends the loop just as SQLITE_DONE does, and the rows read up to then are
  // returned.
  while (select.step() == SQLITE_ROW) {
    Row row;
    // The position starts again at 0 for each row, and the readers advance it in the order of the
    // SELECT list.
    int at = 0;
    for (const Column<Row>& column : columns) column.read(select, at, row);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Opens the file and, unless readOnly, creates or upgrades the tables. A read-only open changes
// nothing and therefore accepts only a database that already has the records table.
platform::Result<std::unique_ptr<Store>> Store::open(const std::string& path, bool readOnly) {
  using R = platform::Result<std::unique_ptr<Store>>;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a read-only open of a missing file fails instead of leaving an
  // empty one behind. FULLMUTEX lets several threads use the one connection.
  const int flags =
      (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
  const int status = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite usually hands out a connection even when opening fails. It holds the error text, so
  // that is copied first, and it must still be closed; closing null does nothing.
  if (status != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(status);
    sqlite3_close(db);
    return R::failure("cannot open " + path + ": " + message);
  }
  // From here on the Store owns the connection, so each early return below closes it through the
  // destructor.
  std::unique_ptr<Store> store(new Store(db));
  // Waits up to five seconds for a lock held by another connection before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  std::string error;
  // SQLite keeps this setting per connection, usually off, so it has to be set on each open for
  // the reference from records to uploads to be enforced.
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
    // Counts the tables and those named records. A new file gives 0 and NULL, which reads as 0,
    // and passes because the first count is 0. Another program's file with three tables gives 3
    // and 0 and is refused. A complete gateway database gives 5 and 1.
    Statement tables(db,
                     "SELECT count(*), sum(name = 'records') FROM sqlite_master WHERE type = 'table' AND name NOT "
                     "LIKE 'sqlite_%'");
    if (!tables.ok() || tables.step() != SQLITE_ROW) return R::failure("cannot read " + path + ": " + tables.error());
    if (tables.integer(0) > 0 && tables.integer(1) == 0) return R::failure(path + " is not a gateway database");
  }  // the statement ends here: the set-up below must not run inside its read
  // Comes after the ownership check because WAL mode is recorded in the file itself. WAL lets
  // other connections read during a write. With synchronous NORMAL a power failure may cost the
  // latest commits but does not damage the database.
  if (!exec(db, "PRAGMA journal_mode = WAL", &error) || !exec(db, "PRAGMA synchronous = NORMAL", &error) ||
      !exec(db, kSchema, &error)) {
    return R::failure("cannot set up " + path + ": " + error);
  }
  // rpc_calls of an earlier version gets the columns it lacks.
  for (const char* column : kRpcColumnsV2) {
    // The column's name is everything before the first space: "shape TEXT NOT NULL ..." gives
    // "shape". Each entry of the list must therefore contain a space, and since SQLite adds a NOT
    // NULL column only with a default other than NULL, each needs a default too.
    const std::string name(column, std::strchr(column, ' '));
    Statement has(db, "SELECT count(*) FROM pragma_table_info('rpc_calls') WHERE name = ?1");
    if (!has.ok()) return R::failure("cannot read " + path + ": " + has.error());
    has.bind(1, std::string_view(name));
    // Only a missing column is added, so opening an up-to-date database alters nothing and an
    // upgrade that was interrupted is completed by the next open.
    if (has.step() == SQLITE_ROW && has.integer(0) == 0 &&
        !exec(db, (std::string("ALTER TABLE rpc_calls ADD COLUMN ") + column).c_str(), &error)) {
      return R::failure("cannot set up " + path + ": " + error);
    }
  }
  // Written for information: the upgrade above goes by the columns it finds and not by this
  // number, so a failure to write it is ignored.
  exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  return R(std::move(store));
}

// sqlite3_close refuses while statements are open. Those of the methods are locals and are
// finalised before the methods return.
Store::~Store() { sqlite3_close(db_); }

// Stores the upload and its records in one transaction, so a reader sees both or neither. Returns
// the upload's id; on failure nothing of it stays in the database.
platform::Result<std::int64_t> Store::addUpload(const Upload& upload, const std::vector<SplitRecord>& records,
                                                std::string_view rawPrefix) {
  using R = platform::Result<std::int64_t>;
  std::lock_guard lock(mutex_);
  std::string error;
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not between the inserts.
  if (!exec(db_, "BEGIN IMMEDIATE", &error)) return R::failure(error);
  Statement insert(db_,
                   "INSERT INTO uploads (received_at, path, query, headers, biz_code, event, user_id, product_id, "
                   "app_id, workspace_id, content_type, body_size, inflated_size, record_count, rejected, reason, "
                   "raw_prefix, answer_status, answer_body, answer_scripted, answer_dropped, accepted) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
                   "?22)");
  if (insert.ok()) {
    // record_count is taken from the records passed in, not from upload.recordCount, so it agrees
    // with the rows written below.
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
  // The failure already carries a copy of the error text, so the rollback cannot overwrite it.
  auto id = finishInsert(db_, insert);
  if (!id) {
    exec(db_, "ROLLBACK");
    return id;
  }
  Statement record(db_, "INSERT INTO records (upload_id, seq, text, complete) VALUES (?1, ?2, ?3, ?4)");
  if (!record.ok()) {
    // Saved before the ROLLBACK, which replaces the connection's error text.
    error = record.error();
    exec(db_, "ROLLBACK");
    return R::failure(error);
  }
  // One prepared statement serves all records. seq is the position in the upload, counted from 0;
  // with no records the loop is skipped and the upload is stored alone.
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
    // Without this the next round could not bind its values to the statement.
    record.reset();
  }
  // A COMMIT that fails, for instance as busy, can leave the transaction open. The rollback ends
  // it; otherwise the next BEGIN on this connection would fail.
  if (!exec(db_, "COMMIT", &error)) {
    exec(db_, "ROLLBACK");
    return R::failure(error);
  }
  return id;
}

// A single INSERT is a transaction of its own, so no BEGIN is needed here or in the two methods
// below.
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
    // Takes parameters 9 to 12, the last four of the statement.
    bindAnswer(insert, 9, query.answer);
  }
  return finishInsert(db_, insert);
}

// Stores both forms of the body: body and raw_body are bound as blobs because neither has to be
// valid text.
platform::Result<std::int64_t> Store::addRpcCall(const RpcCall& call) {
  std::lock_guard lock(mutex_);
  Statement insert(db_,
                   "INSERT INTO rpc_calls (received_at, method, path, query, headers, body, gzip, rejected, reason, "
                   "answer_status, answer_body, answer_scripted, answer_dropped, shape, operation_type, raw_body, "
                   "decoded, checks, signature, sign_app_key, sign_kind, sign_text, answer_headers) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
                   "?22, ?23)");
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
    // Takes parameters 10 to 13, so the binding goes on at 14 with the columns added in version 2.
    bindAnswer(insert, 10, call.answer);
    // Shape and signature are stored by name, so reordering the enums does not change the meaning
    // of stored rows. The readField overloads turn the names back.
    insert.bind(14, rpcShapeName(call.shape))
        .bind(15, std::string_view(call.operationType))
        .bindBlob(16, call.rawBody)
        .bind(17, std::string_view(call.decodedJson))
        .bind(18, std::string_view(jsonText(toValue(call.checks))))
        .bind(19, signatureVerdictName(call.signature))
        .bind(20, std::string_view(call.signAppKey))
        .bind(21, std::string_view(call.signKind))
        .bind(22, std::string_view(call.signText))
        .bind(23, std::string_view(headersText(call.answerHeaders)));
  }
  return finishInsert(db_, insert);
}

// An absent range is stored as NULL. The three positions are cast to the signed 64-bit integers
// SQLite stores.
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
    // Takes parameters 9 to 12, after the eight request fields.
    bindAnswer(insert, 9, request.answer);
  }
  return finishInsert(db_, insert);
}

// The table must be called u here, as both the column list and the filter's clause use that alias.
// Sorting by id gives the order in which the uploads were stored.
std::vector<Upload> Store::uploads(const RecordFilter& filter) {
  std::lock_guard lock(mutex_);
  return readRows<Upload>(db_, kUploadColumns, "uploads u", &filter, "u.id");
}

// The filter applies to the upload, so it selects all records of a matching upload or none. An
// upload without records does not appear, because the join needs a row on both sides.
std::vector<Record> Store::records(const RecordFilter& filter) {
  std::lock_guard lock(mutex_);
  return readRows<Record>(db_, kRecordColumns, "records r JOIN uploads u ON u.id = r.upload_id", &filter, "r.id");
}

// Takes no filter, as the filter's conditions exist only for uploads; the same holds for the two
// methods below.
std::vector<ConfigQuery> Store::configQueries() {
  std::lock_guard lock(mutex_);
  return readRows<ConfigQuery>(db_, kConfigQueryColumns, "config_queries", nullptr, "id");
}

std::vector<RpcCall> Store::rpcCalls() {
  std::lock_guard lock(mutex_);
  return readRows<RpcCall>(db_, kRpcCallColumns, "rpc_calls", nullptr, "id");
}

std::vector<FileRequest> Store::fileRequests() {
  std::lock_guard lock(mutex_);
  return readRows<FileRequest>(db_, kFileRequestColumns, "file_requests", nullptr, "id");
}

// Empties the five tables in one transaction and keeps the schema. Records go before the uploads
// they refer to, so no row is left pointing at a deleted one. The ids are not AUTOINCREMENT, so
// numbering starts at 1 again and an id noted earlier may come to mean another row.
platform::Result<bool> Store::clear() {
  std::lock_guard lock(mutex_);
  std::string error;
  if (!exec(db_,
            "BEGIN IMMEDIATE; DELETE FROM records; DELETE FROM uploads; DELETE FROM config_queries; "
            "DELETE FROM rpc_calls; DELETE FROM file_requests; COMMIT;",
            &error)) {
    // The script stops at the statement that failed and may leave its transaction open. If BEGIN
    // itself failed, there is nothing to roll back and the result of this call does not matter.
    exec(db_, "ROLLBACK");
    return platform::Result<bool>::failure(error);
  }
  return true;
}

}  // namespace gateway
