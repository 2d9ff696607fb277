#pragma once
// The gateway's SQLite database: uploads and their records, profile queries,
// RPC calls and file requests. One connection in WAL mode, guarded by a
// mutex; every statement is prepared and takes its values as bound
// parameters. Readers (the `records` command) may open the same file while a
// gateway writes to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/Records.h"
#include "platform/Result.h"

struct sqlite3;

namespace gateway {

/// A stretch of the records, for paging through them newest first.
struct RecordWindow {
  /// Only records with a larger id.
  std::int64_t afterId = 0;
  /// Only records with a smaller id.
  std::optional<std::int64_t> beforeId;
  /// Only records of uploads that were (true) or were not (false) accepted.
  std::optional<bool> accepted;
  /// Only records whose text holds this (ASCII letters in any case).
  std::string search;
};

class Store {
 public:
  /// Opens (and, unless read-only, creates) the database at `path`.
  static platform::Result<std::unique_ptr<Store>> open(const std::string& path, bool readOnly = false);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Stores an upload with its records in one transaction; answers its id.
  /// `rawPrefix`: the first bytes of a rejected body, kept for inspection.
  platform::Result<std::int64_t> addUpload(const Upload& upload, const std::vector<SplitRecord>& records,
                                           std::string_view rawPrefix = {});
  platform::Result<std::int64_t> addConfigQuery(const ConfigQuery& query);
  platform::Result<std::int64_t> addRpcCall(const RpcCall& call);
  platform::Result<std::int64_t> addFileRequest(const FileRequest& request);

  /// In the order received.
  std::vector<Upload> uploads(const RecordFilter& filter = {});
  std::vector<Record> records(const RecordFilter& filter = {});
  std::vector<ConfigQuery> configQueries();
  std::vector<RpcCall> rpcCalls();
  std::vector<FileRequest> fileRequests();
  /// The records matching `filter` and `window`, newest first, each handed to
  /// `visit` until it answers false.
  void visitRecordsNewestFirst(const RecordFilter& filter, const RecordWindow& window,
                               const std::function<bool(const Record&)>& visit);

  /// Removes everything stored.
  platform::Result<bool> clear();

 private:
  explicit Store(sqlite3* db) : db_(db) {}

  std::mutex mutex_;
  sqlite3* db_;
};

}  // namespace gateway
