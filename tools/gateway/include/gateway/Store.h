#pragma once
// The gateway's SQLite database: uploads and their records, profile queries,
// RPC calls and file requests. One connection in WAL mode, guarded by a
// mutex; every statement is prepared and takes its values as bound
// parameters. Readers (the `records` command) may open the same file while a
// gateway writes to it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/Records.h"
#include "platform/Result.h"

struct sqlite3;

namespace gateway {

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

  /// Removes everything stored.
  platform::Result<bool> clear();

 private:
  explicit Store(sqlite3* db) : db_(db) {}

  std::mutex mutex_;
  sqlite3* db_;
};

}  // namespace gateway
