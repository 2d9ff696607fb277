/*
 * Issues record ids, finds them again in delivered text and counts the matches per row. A record's
 * number is its index in rowOfRecord_, which ties an id back to its row. The two collecting
 * functions turn gateway uploads or log files into the same line type, so one tally serves both
 * sources.
 */
#include "DemoLedger.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "DemoSealing.h"
#include "gateway/Gateway.h"
#include "platform/Random.h"
#include "trelwick/ZRLog/ZRLogFile.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"

namespace demo {

std::size_t Delivery::total() const {
  std::size_t sum = 0;
  for (std::size_t n : delivered) sum += n;
  return sum;
}

Ledger::Ledger() {
  static constexpr char kHex[] = "0123456789abcdef";
  const platform::Bytes random = platform::secureRandomBytes(4);
  runTag_ = "dm";
  // Each byte gives two digits, high half first: 0x3f becomes "3f", so four bytes make eight
  // digits.
  for (std::uint8_t byte : random) {
    runTag_.push_back(kHex[byte >> 4]);
    runTag_.push_back(kHex[byte & 15]);
  }
}

std::size_t Ledger::addRow(std::string kind, std::string bizType, std::string uploadedAs) {
  rows_.push_back({std::move(kind), std::move(bizType), std::move(uploadedAs), 0});
  return rows_.size() - 1;
}

// An unknown row makes at() throw before anything is counted. Numbers start at 0 and run across
// all rows, so the first id ends in "-0" whichever row it belongs to.
std::string Ledger::nextId(std::size_t row) {
  ++rows_.at(row).written;
  rowOfRecord_.push_back(row);
  return runTag_ + "-" + std::to_string(rowOfRecord_.size() - 1);
}

std::optional<std::size_t> Ledger::recordInLine(std::string_view line, ReceivingKey* key) const {
  const std::string prefix = runTag_ + "-";
  const std::size_t at = line.find(prefix);
  if (at == std::string_view::npos) {
    if (!key || line.find('@') == std::string_view::npos) return std::nullopt;
    const std::optional<std::string> message = key->unsealInLine(line);
    if (!message || message->find(prefix) == std::string::npos) return std::nullopt;
    // The null key limits this to one level: an opened message is searched for a plain id only.
    return recordInLine(*message, nullptr);
  }
  std::size_t record = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + prefix.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
    record = record * 10 + static_cast<std::size_t>(line[i] - '0');
    // Rejects numbers never issued and stops the value from growing until it overflows. With 12
    // records issued, "-12" reads 1, then 12, and fails, while "-7," gives 7.
    if (record >= rowOfRecord_.size()) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return record;
}

Delivery Ledger::tally(const std::vector<DeliveredLine>& lines, ReceivingKey* key) const {
  Delivery delivery;
  delivery.delivered.assign(rows_.size(), 0);
  std::vector<bool> seen(rowOfRecord_.size(), false);
  for (const DeliveredLine& line : lines) {
    // The number found is below rowOfRecord_.size(), so it can index seen and rowOfRecord_
    // directly. Lines for records 0, 0 and 1 give two delivered and one duplicate.
    const std::optional<std::size_t> record = recordInLine(line.text, key);
    if (!record) {
      ++delivery.otherRecords[line.bizType];
      continue;
    }
    if (seen[*record]) {
      ++delivery.duplicates;
      continue;
    }
    seen[*record] = true;
    ++delivery.delivered[rowOfRecord_[*record]];
  }
  return delivery;
}

std::vector<DeliveredLine> deliveredAtGateway(const gateway::Gateway& gateway) {
  std::vector<DeliveredLine> lines;
  for (gateway::Record& record : gateway.records({.acceptedOnly = true})) {
    if (!record.complete) continue;
    lines.push_back({record.bizCode.value_or(std::string()), std::move(record.text)});
  }
  return lines;
}

std::vector<DeliveredLine> deliveredInLogFiles() {
  std::vector<DeliveredLine> lines;
  trelwick::ZRLogSerialExecutor::executeTaskSync([&lines] {
    std::error_code error;
    // With the error code, a directory that cannot be opened yields no entries, and the result is
    // empty.
    for (const auto& entry : std::filesystem::directory_iterator(trelwick::ZRLogDir(), error)) {
      const std::string fileName = entry.path().filename().string();
      if (entry.path().extension() != ".log") continue;
      auto file = trelwick::ZRLogFile::logFileWithExistingFileName(entry.path().stem().string());
      if (!file) continue;
      const std::string bizType = trelwick::ZRLogFile::nameForFileName(fileName);
      // Record after record: each one's text ends its length field after its offset.
      std::uint64_t start = trelwick::ZRLogFile::kFileHeaderSize;
      while (auto index = file->indexFromOffset(start)) {
        if (index->flag == '1') {
          if (auto text = file->dataForIndex(*index)) {
            lines.push_back({bizType, std::string(text->begin(), text->end())});
          }
        }
        // Runs for skipped records too, so the walk moves on past them: offset 100 with length 40
        // continues at 140.
        start = index->offset + index->length;
      }
    }
  });
  return lines;
}

}  // namespace demo
