#pragma once
// What the demo wrote and what arrived.
//
// Every record the demo writes carries an id of this run ("dm<8 hex>-<n>") in
// one of its free fields (for diagnose records inside the sealed message), so
// a delivered record can be told apart from the records of other runs and
// from the records the library writes on its own (the crash call mark, upload
// failure reports). A record delivered twice counts once.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {
class Gateway;
}

namespace demo {

class ReceivingKey;

/// One line of the table: the records of one kind and business type.
struct Row {
  /// "behavior", "performance", "monitor", "crash", "diagnose".
  std::string kind;
  /// The business type as the application passed it ("" for none).
  std::string bizType;
  /// The business type the records are filed and uploaded under ("" for none).
  std::string uploadedAs;
  std::size_t written = 0;
};

/// A record as one delivery source holds it.
struct DeliveredLine {
  /// The business type of its upload or file ("" for none).
  std::string bizType;
  std::string text;
};

struct Delivery {
  /// Delivered records per row of the ledger.
  std::vector<std::size_t> delivered;
  /// Copies of the demo's records beyond the first.
  std::size_t duplicates = 0;
  /// Delivered records without an id of this run, by business type.
  std::map<std::string, std::size_t> otherRecords;

  std::size_t total() const;
};

class Ledger {
 public:
  Ledger();

  /// Adds a row; answers its number.
  std::size_t addRow(std::string kind, std::string bizType, std::string uploadedAs);
  /// The id of the next record of `row`, counted as written.
  std::string nextId(std::size_t row);

  const std::vector<Row>& rows() const { return rows_; }
  std::size_t written() const { return rowOfRecord_.size(); }
  const std::string& runTag() const { return runTag_; }

  /// The record number of the id in `line` (opening a sealed message with
  /// `key` when the line carries no plain id); nothing for other lines.
  std::optional<std::size_t> recordInLine(std::string_view line, ReceivingKey* key) const;
  /// The row of record number `record`.
  std::size_t rowOfRecord(std::size_t record) const { return rowOfRecord_.at(record); }

  /// Counts what `lines` deliver.
  Delivery tally(const std::vector<DeliveredLine>& lines, ReceivingKey* key) const;

 private:
  std::string runTag_;
  std::vector<Row> rows_;
  std::vector<std::size_t> rowOfRecord_;
};

/// The records of accepted uploads stored by `gateway`.
std::vector<DeliveredLine> deliveredAtGateway(const gateway::Gateway& gateway);

/// The records of the log directory's files whose sent flag is set. Reads
/// the files on the log pipeline's executor, so no write is under way.
std::vector<DeliveredLine> deliveredInLogFiles();

}  // namespace demo
