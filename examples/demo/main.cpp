// The end-to-end demo: a small host application that wires in its host
// services and records what an application records, through the class
// operations of ZRRemoteLogger, then checks that all of it reached the log
// gateway.
//
//   demo                          5,000 behavior records (and the rest) to a gateway of its own
//   demo --records 300            fewer behavior records
//   demo --log-gateway URL        a gateway started elsewhere (`gateway serve --port 8770`)
//   demo --home DIR               the application's home directory (default: a temporary one)
//   demo --json                   the result as one JSON object on standard output
//   demo --wait S                 wait at most S seconds (1 to 60, default 60) for delivery
//   demo --verbose                also show the library's diagnostic lines
//   demo --download URL           also download URL through the network library (repeatable);
//                                 "/files/sample.bin" is a 4 MiB file of the demo's own gateway,
//                                 whose first transfer is cut half-way
//   demo --download-retries N     ask again after a failed download up to N times (default 3)
//
// Progress goes to standard error, the result table (or JSON) to standard
// output. Exit status: 0 when every record written was delivered and every
// download completed with the right bytes, 1 when not, 2 when the demo could
// not run.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DemoDownloads.h"
#include "DemoHost.h"
#include "DemoLedger.h"
#include "DemoSealing.h"
#include "DemoTracking.h"
#include "gateway/Gateway.h"
#include "host/PageObject.h"
#include "host/View.h"
#include "host/testing/NavigationDriver.h"
#include "nembril/HttpClient/ZRDownloadManager.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Sandbox.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Value.h"
#include "trelwick/Auto/ZRLogTrackAgent.h"
#include "trelwick/Auto/ZRLogTrackContext.h"
#include "trelwick/Interface/ZRMonitorPointManager.h"
#include "trelwick/ZRLog/ZRLogDiagnose.h"
#include "trelwick/ZRLog/ZRLogEncoding.h"
#include "trelwick/ZRLog/ZRLogManager.h"
#include "trelwick/ZRLog/ZRLogSerialExecutor.h"
#include "trelwick/ZRLog/ZRLogTypes.h"
#include "trelwick/ZRLog/ZRRemoteLogger.h"

namespace demo {
namespace {

using trelwick::ZRRemoteLogger;

constexpr std::size_t kDefaultRecords = 5000;
constexpr std::size_t kMaxRecords = 1'000'000;
constexpr double kMaxWaitSeconds = 60;
// While waiting for the last records, the application asks for an upload again this often
// (and notices Ctrl-C).
constexpr double kUploadAgainAfter = 1;
// The file the demo's own gateway serves for downloads, and where its first transfer is cut.
constexpr std::string_view kSamplePath = "/files/sample.bin";
constexpr std::uint64_t kSampleBytes = 4 << 20;
constexpr int kDefaultDownloadRetries = 3;
constexpr int kMaxDownloadRetries = 100;

// --- Options -----------------------------------------------------------------------

struct Options {
  std::size_t records = kDefaultRecords;
  bool json = false;
  bool verbose = false;
  std::string logGateway;
  std::string home;
  double waitSeconds = kMaxWaitSeconds;
  std::vector<std::string> downloads;
  int downloadRetries = kDefaultDownloadRetries;
};

constexpr std::string_view kUsage =
    "usage: demo [--records N] [--log-gateway URL] [--home DIR] [--json] [--wait SECONDS] [--verbose]\n"
    "            [--download URL]... [--download-retries N]\n"
    "  --records N        behavior records to write (default 5000); the other kinds follow from it\n"
    "  --log-gateway URL  upload to this gateway instead of starting one\n"
    "  --home DIR         the application's home directory (default: a temporary one)\n"
    "  --json             print the result as one JSON object\n"
    "  --wait SECONDS     wait at most this long for delivery (1 to 60, default 60)\n"
    "  --verbose          show the library's diagnostic lines on standard error\n"
    "  --download URL     download URL through the download manager into the application's caches\n"
    "                     (repeatable); a path such as /files/sample.bin is a file of the demo's own\n"
    "                     gateway (sample.bin: 4 MiB, its first transfer cut half-way)\n"
    "  --download-retries N  after a failed download ask again up to N times, resuming (default 3)\n";

template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "http://" or "https://" (in any case) and a host.
bool isHTTPAddress(std::string_view text) {
  auto startsWith = [&](std::string_view scheme) {
    return text.size() > scheme.size() && std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  std::string_view rest;
  if (startsWith("http://")) {
    rest = text.substr(7);
  } else if (startsWith("https://")) {
    rest = text.substr(8);
  } else {
    return false;
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.front() != ':' && host.find_first_of(" \t\r\n") == std::string_view::npos;
}

// Nothing (and a message on standard error) when the arguments are not usable.
std::optional<Options> parseOptions(int argc, char** argv, bool& helpShown) {
  Options options;
  auto fail = [](std::string_view message) -> std::optional<Options> {
    std::fprintf(stderr, "demo: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      helpShown = true;
      return std::nullopt;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--records") {
      auto text = value();
      auto n = text ? parseNumber<std::size_t>(*text) : std::nullopt;
      if (!n || *n < 1 || *n > kMaxRecords) return fail("--records takes a number from 1 to 1000000");
      options.records = *n;
    } else if (arg == "--wait") {
      auto text = value();
      auto n = text ? parseNumber<int>(*text) : std::nullopt;
      if (!n || *n < 1 || *n > kMaxWaitSeconds) return fail("--wait takes a number of seconds from 1 to 60");
      options.waitSeconds = *n;
    } else if (arg == "--log-gateway") {
      auto text = value();
      if (!text || !isHTTPAddress(*text)) {
        return fail("--log-gateway takes an http:// or https:// address (http://127.0.0.1:8770/)");
      }
      options.logGateway = std::string(*text);
    } else if (arg == "--download") {
      auto text = value();
      if (!text || !(isHTTPAddress(*text) || (text->size() > 1 && text->front() == '/'))) {
        return fail("--download takes an http:// or https:// address, or a path of the demo's own gateway");
      }
      options.downloads.emplace_back(*text);
    } else if (arg == "--download-retries") {
      auto text = value();
      auto n = text ? parseNumber<int>(*text) : std::nullopt;
      if (!n || *n < 0 || *n > kMaxDownloadRetries) return fail("--download-retries takes a number from 0 to 100");
      options.downloadRetries = *n;
    } else if (arg == "--home") {
      auto text = value();
      if (!text || text->empty()) return fail("--home takes a directory");
      options.home = std::filesystem::absolute(std::string(*text)).string();
    } else {
      return fail("unknown argument " + std::string(arg));
    }
  }
  if (!options.logGateway.empty()) {
    for (const auto& download : options.downloads) {
      if (download.front() == '/') return fail("--download " + download + " needs the demo's own gateway");
    }
  }
  return options;
}

// --- Progress ----------------------------------------------------------------------

// Progress lines on standard error: one line rewritten in place on a terminal,
// separate lines otherwise.
class Progress {
 public:
  Progress() : terminal_(::isatty(STDERR_FILENO) == 1) {}

  /// A line that the next one replaces on a terminal; elsewhere only
  /// milestones are shown, each on a line of its own.
  void update(const std::string& text, bool milestone) {
    if (terminal_) {
      std::fprintf(stderr, "\r\033[K%s", text.c_str());
      open_ = true;
    } else if (milestone) {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }
  /// A line that stays.
  void note(const std::string& text) {
    if (open_) std::fputc('\n', stderr);
    open_ = false;
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void end() {
    if (open_) std::fputc('\n', stderr);
    open_ = false;
  }

 private:
  const bool terminal_;
  bool open_ = false;
};

template <class... Args>
std::string format(const char* pattern, Args... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

// --- Upload outcomes ---------------------------------------------------------------

// What the log manager reports of each batch (ZRLogManager::setUploadObserver).
class UploadWatch {
 public:
  struct Counts {
    std::size_t batches = 0;
    std::size_t accepted = 0;
    std::size_t recordsAccepted = 0;
    std::size_t backgroundBatches = 0;
    std::size_t backgroundRecords = 0;
  };

  UploadWatch() : state_(std::make_shared<State>()) {
    trelwick::ZRLogManager::sharedInstance().setUploadObserver(
        [state = state_](const trelwick::ZRLogUploadOutcome& outcome) {
          std::lock_guard lock(state->mutex);
          Counts& counts = state->counts;
          ++counts.batches;
          if (outcome.success) {
            ++counts.accepted;
            counts.recordsAccepted += outcome.recordCount;
          }
          if (outcome.event == trelwick::kLogUploadEventEnterBg) {
            ++counts.backgroundBatches;
            if (outcome.success) counts.backgroundRecords += outcome.recordCount;
          }
          state->changed.notifyAll();
        });
  }
  ~UploadWatch() { trelwick::ZRLogManager::sharedInstance().setUploadObserver({}); }
  UploadWatch(const UploadWatch&) = delete;
  UploadWatch& operator=(const UploadWatch&) = delete;

  Counts counts() const {
    std::lock_guard lock(state_->mutex);
    return state_->counts;
  }

  /// Waits until another batch has ended, at most `seconds`; answers whether one did.
  bool waitForChange(double seconds) {
    std::unique_lock lock(state_->mutex);
    const std::size_t seen = state_->counts.batches;
    return state_->changed.waitFor(lock, seconds, [&] { return state_->counts.batches != seen; });
  }

 private:
  struct State {
    std::mutex mutex;
    platform::ConditionVariable changed;
    Counts counts;  // under mutex
  };
  std::shared_ptr<State> state_;
};

// --- Application life cycle ----------------------------------------------------------

// Waits for one application notification. The platform delivers the
// transition's notifications from the main queue, which the main thread runs.
class NotificationWait {
 public:
  explicit NotificationWait(std::string_view name)
      : event_(std::make_shared<platform::Event>()),
        token_(platform::NotificationCenter::defaultCenter().addObserver(
            std::string(name), [event = event_](const platform::Notification&) { event->signal(); })) {}
  bool wait(double seconds) { return event_->waitFor(seconds); }

 private:
  std::shared_ptr<platform::Event> event_;
  platform::ObserverToken token_;
};

// --- The scratch directory -----------------------------------------------------------

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orsalo-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// --- What the application records ----------------------------------------------------

struct Rows {
  std::size_t behaviorDefault, behaviorU, behaviorOrder, behaviorSearch;
  std::size_t performance, homePage, monitor, crash, diagnose;
  std::size_t pageView, click;
};

Rows addRows(Ledger& ledger) {
  Rows rows{};
  rows.behaviorDefault = ledger.addRow("behavior", "", "behavior");
  rows.behaviorU = ledger.addRow("behavior", "u", "behavior");
  rows.behaviorOrder = ledger.addRow("behavior", "order", "order");
  rows.behaviorSearch = ledger.addRow("behavior", "search", "search");
  rows.performance = ledger.addRow("performance", "performance", "performance");
  rows.homePage = ledger.addRow("performance", "log type 13", "homePage");
  rows.monitor = ledger.addRow("monitor", "monitor", "monitor");
  rows.crash = ledger.addRow("crash", "crash", "crash");
  rows.diagnose = ledger.addRow("diagnose", "", "");
  rows.pageView = ledger.addRow("page view", "autotrack", "autotrack");
  rows.click = ledger.addRow("click", "autotrack", "autotrack");
  return rows;
}

platform::Value extension(std::initializer_list<std::string> values) {
  platform::Array array;
  for (const std::string& value : values) array.emplace_back(value);
  return platform::Value(std::move(array));
}

constexpr const char* kActions[] = {"tap", "scroll", "open", "share", "addToCart", "play"};

void writeBehavior(Ledger& ledger, const Rows& rows, std::size_t n) {
  const std::string action = kActions[n % std::size(kActions)];
  const std::string item = "item-" + std::to_string(n % 97);
  const std::string stay = std::to_string(200 + n % 1800);
  switch (n % 4) {
    case 0:  // the short form: business type "u"
      ZRRemoteLogger::writeLogWithActionId(action, extension({stay, item}), "demoApp",
                                           ledger.nextId(rows.behaviorDefault), "home.feed." + std::to_string(n % 12));
      break;
    case 1:
      ZRRemoteLogger::writeLogWithActionId(action, extension({stay, item, "banner", ""}), "demoApp",
                                           ledger.nextId(rows.behaviorU), "home.banner", "u");
      break;
    case 2:
      ZRRemoteLogger::writeLogWithActionId(action, extension({stay, item, "cart", "qty=1"}), "demoShop",
                                           ledger.nextId(rows.behaviorOrder), "cart.checkout", "order");
      break;
    default: {
      platform::Dictionary hints;
      hints.set(std::string(trelwick::kLogPageIdKey), platform::Value("search-results"));
      ZRRemoteLogger::writeLogWithActionId(action, extension({stay, "q=lamp", item, "page=1"}), "demoShop",
                                           ledger.nextId(rows.behaviorSearch), "search.list", "search",
                                           platform::Value(std::move(hints)));
      break;
    }
  }
}

// The user browses: from the home screen into `visits` item screens and back,
// tapping "add to cart" on each. The application's hooks (the navigation
// driver here) report every appearance and tap; the library writes a page
// view when a screen goes away and a click per tap. Each record carries its
// id as the entity it shows (position ids stay plain: a record also names
// the page it came from).
void browse(Ledger& ledger, const Rows& rows, std::size_t visits, const std::atomic<bool>& interrupted) {
  using Driver = host::testing::NavigationDriver<trelwick::ZRLogTrackAgent, trelwick::ZRLogTrackContext>;
  Driver driver;
  auto describe = [&](const std::shared_ptr<host::UIObject>& object, std::string spm, std::string xPath,
                      std::size_t row) {
    trelwick::ZRLogTrackContext context;
    context.spmId = std::move(spm);
    context.xPath = std::move(xPath);
    context.entityId = ledger.nextId(row);
    driver.describe(object, std::move(context));
  };
  auto home = std::make_shared<host::PageObject>("DemoHomePage");
  describe(home, "demo.home", "//Tabs/Home", rows.pageView);
  driver.push(home);
  for (std::size_t k = 0; k < visits && !interrupted.load(); ++k) {
    auto item = std::make_shared<host::PageObject>("DemoItemPage");
    auto root = std::make_shared<host::View>("DemoItemView");
    auto addToCart = std::make_shared<host::Control>("AddToCartButton");
    item->setView(root);
    addToCart->setSuperview(root);
    describe(item, "demo.item", "//Tabs/Home/Item", rows.pageView);
    describe(addToCart, "demo.item.add", "//Tabs/Home/Item/AddToCart", rows.click);
    driver.push(item);  // the home screen's view ends
    driver.tap(addToCart);
    describe(home, "demo.home", "//Tabs/Home", rows.pageView);  // its next appearance
    driver.pop();                                               // the item screen's view ends, home appears again
  }
  driver.pop();  // the last home view ends
}

void writePerformance(Ledger& ledger, const Rows& rows, std::size_t n) {
  const std::string ms = std::to_string(16 + n % 240);
  if (n % 2 == 0) {
    ZRRemoteLogger::writePerformanceLogWithBizType(
        "performance", "render", extension({ms, ledger.nextId(rows.performance), "", ""}), platform::Value(), 0);
  } else {
    // Log type 13: the business type "homePage".
    ZRRemoteLogger::writePerformanceLogWithType(13, "coldStart", extension({ms, ledger.nextId(rows.homePage)}));
  }
}

void writeMonitorPoint(Ledger& ledger, const Rows& rows, std::size_t n) {
  ZRRemoteLogger::SLWriteMonitorLog("resident=" + std::to_string(180 + n % 60) + "MB " + ledger.nextId(rows.monitor),
                                    "demoApp", "memory", "warning");
}

void writeDiagnose(Ledger& ledger, const Rows& rows, std::size_t n) {
  // Developer text that only the receiving side can read.
  trelwick::ZRLogPrintf("cart %@ recalculated in %d ms (%@)", "cart-" + std::to_string(n % 7),
                        static_cast<int>(3 + n % 40), ledger.nextId(rows.diagnose));
}

void writeCrashReport(Ledger& ledger, const Rows& rows) {
  const std::string id = ledger.nextId(rows.crash);
  const std::string stack = "Thread 0 Crashed (" + id +
                            "):\n"
                            "0   OrsaloDemo  0x00000001000a2f1c DemoCart::total() + 44\n"
                            "1   OrsaloDemo  0x00000001000a30b8 DemoCartView::refresh() + 120\n"
                            "2   OrsaloDemo  0x0000000100010c44 main + 88";
  ZRRemoteLogger::writeCrashLogVcStack(stack, "DemoHomeViewController>DemoCartViewController");
}

// --- The run -------------------------------------------------------------------------

std::string rowLabel(const std::string& text, const char* none) { return text.empty() ? none : text; }

// The business type column: what the application passed.
std::string bizTypeLabel(const Row& row) {
  if (!row.bizType.empty()) return row.bizType;
  return row.kind == "behavior" ? "(default)" : "(none)";
}

void printTable(const Ledger& ledger, const Delivery& delivery, bool ownGateway) {
  std::printf("\n%-12s %-14s %-12s %9s %10s %8s\n", "kind", "business type", "uploaded as", "written", "delivered",
              "pending");
  std::size_t written = 0;
  for (std::size_t i = 0; i < ledger.rows().size(); ++i) {
    const Row& row = ledger.rows()[i];
    const std::size_t delivered = delivery.delivered[i];
    written += row.written;
    std::printf("%-12s %-14s %-12s %9zu %10zu %8zu\n", row.kind.c_str(), bizTypeLabel(row).c_str(),
                rowLabel(row.uploadedAs, "(none)").c_str(), row.written, delivered, row.written - delivered);
  }
  std::printf("%-12s %-14s %-12s %9zu %10zu %8zu\n", "total", "", "", written, delivery.total(),
              written - delivery.total());
  std::printf("\ndelivered: %s\n",
              ownGateway
                  ? "records found in uploads that the gateway stored and answered {\"code\":200},\n"
                    "           matched by an id of this run in each record (sealed diagnose messages opened first)"
                  : "records of this run whose sent flag is set in the application's log files: the\n"
                    "           library took the gateway's answer to their batch for acceptance (sealed\n"
                    "           diagnose messages opened first)");
  std::printf("pending:   written but not delivered\n");
  if (delivery.duplicates > 0)
    std::printf("copies:    %zu records arrived more than once (counted once)\n", delivery.duplicates);
  if (!delivery.otherRecords.empty()) {
    std::printf(
        "also:      delivered records without an id of this run (the mark the library writes for a\n"
        "           crash report, reports of failed uploads, automatic events, earlier runs' records):");
    const char* separator = " ";
    for (const auto& [bizType, count] : delivery.otherRecords) {
      std::printf("%s%zu %s", separator, count, rowLabel(bizType, "(none)").c_str());
      separator = ", ";
    }
    std::printf("\n");
  }
}

// Three records as the gateway decoded them: a behavior, a performance and a sealed diagnose record.
std::vector<gateway::Record> sampleRecords(const gateway::Gateway& gw, const Ledger& ledger, ReceivingKey& key) {
  std::vector<gateway::Record> samples;
  for (const char* bizCode : {"order", "performance"}) {
    for (gateway::Record& record : gw.records({.bizCode = bizCode, .acceptedOnly = true})) {
      if (ledger.recordInLine(record.text, nullptr)) {
        samples.push_back(std::move(record));
        break;
      }
    }
  }
  for (gateway::Record& record : gw.records({.acceptedOnly = true})) {
    if (!record.bizCode && key.unsealInLine(record.text)) {
      samples.push_back(std::move(record));
      break;
    }
  }
  return samples;
}

void printSamples(const std::vector<gateway::Record>& samples, ReceivingKey& key) {
  std::printf("\nthree records as the gateway stored them (gunzipped, split on \"$$\"):\n");
  for (const gateway::Record& record : samples) {
    std::printf("\n  upload %lld, bizCode %s, event %s:\n  %s\n", static_cast<long long>(record.uploadId),
                record.bizCode ? record.bizCode->c_str() : "(none)", record.event ? record.event->c_str() : "(none)",
                record.text.c_str());
    if (auto message = key.unsealInLine(record.text)) {
      std::printf("  sealed message, opened with the demo's private key: \"%s\"\n", message->c_str());
    }
  }
}

nlohmann::json jsonResult(const Ledger& ledger, const Delivery& delivery, const std::string& gatewayURL,
                          bool ownGateway, const UploadWatch::Counts& counts,
                          const std::vector<gateway::Record>& samples, double seconds, bool ok) {
  nlohmann::json rows = nlohmann::json::array();
  for (std::size_t i = 0; i < ledger.rows().size(); ++i) {
    const Row& row = ledger.rows()[i];
    rows.push_back({{"kind", row.kind},
                    {"bizType", row.bizType},
                    {"uploadedAs", row.uploadedAs},
                    {"written", row.written},
                    {"delivered", delivery.delivered[i]},
                    {"pending", row.written - delivery.delivered[i]}});
  }
  nlohmann::json others = nlohmann::json::object();
  for (const auto& [bizType, count] : delivery.otherRecords) others[bizType] = count;
  nlohmann::json result = {
      {"ok", ok},
      {"gateway", {{"url", gatewayURL}, {"startedByDemo", ownGateway}}},
      {"deliveredMeasuredBy", ownGateway ? "gateway records" : "sent flags"},
      {"businessTypes", rows},
      {"total",
       {{"written", ledger.written()},
        {"delivered", delivery.total()},
        {"pending", ledger.written() - delivery.total()}}},
      {"duplicates", delivery.duplicates},
      {"libraryRecords", others},
      {"batches",
       {{"ended", counts.batches}, {"accepted", counts.accepted}, {"recordsAccepted", counts.recordsAccepted}}},
      {"backgroundFlush", {{"batches", counts.backgroundBatches}, {"records", counts.backgroundRecords}}},
      {"seconds", seconds},
  };
  if (ownGateway) {
    nlohmann::json list = nlohmann::json::array();
    for (const gateway::Record& record : samples) {
      list.push_back({{"uploadId", record.uploadId},
                      {"bizCode", record.bizCode ? nlohmann::json(*record.bizCode) : nlohmann::json(nullptr)},
                      {"event", record.event ? nlohmann::json(*record.event) : nlohmann::json(nullptr)},
                      {"text", record.text}});
    }
    result["samples"] = list;
  }
  return result;
}

// Why the application could not keep its files in `home` ("" when it can):
// the directory is made when missing, and a file is written and removed.
std::string unwritableHome(const std::string& home) {
  std::error_code error;
  std::filesystem::create_directories(home, error);
  if (error) return error.message();
  const std::string probe = home + "/.demo-write-check";
  std::FILE* file = std::fopen(probe.c_str(), "w");
  if (!file) return std::strerror(errno);
  const bool written = std::fputs("x", file) >= 0;
  const bool closed = std::fclose(file) == 0;
  std::filesystem::remove(probe, error);
  if (!written || !closed) return "a file written there did not reach the disk";
  return {};
}

// Set from the signal thread on Ctrl-C (or SIGTERM): the demo stops at its
// next step and cleans up.
std::atomic<bool> gInterrupted{false};

int runDemo(const Options& options) {
  Progress progress;
  const double started = platform::monotonicTime();
  auto elapsed = [&] { return platform::monotonicTime() - started; };

  // The application's home and the scratch space (gateway database, temporary home).
  ScratchDirectory scratch;
  if (scratch.path().empty()) {
    std::fprintf(stderr, "demo: cannot make a temporary directory: %s\n", std::strerror(errno));
    return 2;
  }
  const std::string home = options.home.empty() ? scratch.path() + "/home" : options.home;
  if (const std::string problem = unwritableHome(home); !problem.empty()) {
    std::fprintf(stderr, "demo: cannot write to the home directory %s: %s\n", home.c_str(), problem.c_str());
    return 2;
  }
  platform::setApplicationName("OrsaloDemo");
  platform::setHomeDirectory(home);
  installBundleInformation();

  // The receiving side's key pair: its certificate seals the diagnose messages.
  std::unique_ptr<ReceivingKey> receiver = ReceivingKey::create();
  if (!receiver) {
    std::fprintf(stderr, "demo: cannot make the receiving key pair\n");
    return 2;
  }

  // The log gateway: our own on 127.0.0.1, or the one named.
  std::unique_ptr<gateway::Gateway> ownGateway;
  std::string gatewayURL = options.logGateway;
  if (gatewayURL.empty()) {
    gateway::GatewayOptions gatewayOptions;
    gatewayOptions.databasePath = scratch.path() + "/gateway.db";
    gatewayOptions.filesDirectory = scratch.path() + "/files";
    std::error_code error;
    std::filesystem::create_directories(gatewayOptions.filesDirectory, error);
    if (!options.downloads.empty() &&
        !writeSampleFile(gatewayOptions.filesDirectory + "/" + std::string(kSamplePath.substr(7)), kSampleBytes)) {
      std::fprintf(stderr, "demo: cannot write the sample file for downloads\n");
      return 2;
    }
    ownGateway = std::make_unique<gateway::Gateway>(gatewayOptions);
    auto port = ownGateway->start();
    if (!port) {
      std::fprintf(stderr, "demo: the gateway did not start: %s\n", port.error().c_str());
      return 2;
    }
    gatewayURL = ownGateway->baseURL() + "/";
  }

  auto diagnostics = std::make_shared<DemoDiagnosticLog>(options.verbose);
  installDemoHostServices(diagnostics, gatewayURL);
  if (!trelwick::ZRLogSetSealingCertificate(receiver->certificatePem())) {
    std::fprintf(stderr, "demo: the sealing certificate was refused\n");
    return 2;
  }

  progress.note("demo: home " + home);
  progress.note("demo: log gateway " + gatewayURL +
                (ownGateway ? " (started by the demo, 127.0.0.1, ephemeral port)" : " (given with --log-gateway)"));

  UploadWatch watch;
  auto& application = platform::Application::shared();
  application.didFinishLaunching();
  // The user signs in: uploads carry the user id.
  trelwick::ZRMonitorPointManager::sharedInstance().setAuthenticated(true);
  trelwick::ZRMonitorPointManager::sharedInstance().setUserId("demo-user-1024");

  Ledger ledger;
  const Rows rows = addRows(ledger);
  const std::size_t n = options.records;
  const std::size_t visits = std::max<std::size_t>(3, n / 100);
  browse(ledger, rows, visits, gInterrupted);
  progress.note(format("browse    %zu page views and %zu taps, tracked automatically", 2 * visits + 1, visits));
  const std::map<std::string, std::size_t> tracking = runTracking(ledger, AutoRows{rows.pageView, rows.click});
  progress.note(format("tracking  three screens (automatic, page id, position id): %zu position-id records",
                       tracking.count(kTrackingBizType) ? tracking.at(kTrackingBizType) : std::size_t{0}));
  const std::size_t performanceCount = std::max<std::size_t>(4, n / 10);
  const std::size_t monitorCount = std::max<std::size_t>(3, n / 50);
  const std::size_t diagnoseCount = std::max<std::size_t>(3, n / 100);
  std::size_t performanceDone = 0, monitorDone = 0, diagnoseDone = 0;
  const std::size_t backgroundAt = n / 2;
  const std::size_t crashAt = n * 3 / 5;
  const std::size_t chunk = std::max<std::size_t>(1, n / 20);

  auto writingLine = [&](std::size_t done) {
    const UploadWatch::Counts counts = watch.counts();
    return format("writing   %zu/%zu behavior records, %zu records in all; %zu batches acknowledged (%zu records)",
                  done, n, ledger.written(), counts.accepted, counts.recordsAccepted);
  };

  for (std::size_t i = 0; i < n && !gInterrupted.load(); ++i) {
    writeBehavior(ledger, rows, i);
    // The other kinds spread evenly over the run.
    for (; performanceDone < (i + 1) * performanceCount / n; ++performanceDone)
      writePerformance(ledger, rows, performanceDone);
    for (; monitorDone < (i + 1) * monitorCount / n; ++monitorDone) writeMonitorPoint(ledger, rows, monitorDone);
    for (; diagnoseDone < (i + 1) * diagnoseCount / n; ++diagnoseDone) writeDiagnose(ledger, rows, diagnoseDone);

    if (i == crashAt) {
      writeCrashReport(ledger, rows);
      progress.note("crash     a crash report was written (synchronously; it flushes every pending list)");
    }
    if (i == backgroundAt) {
      // Home button and back: the log manager flushes in the background.
      progress.note("background the application moves to the background");
      const UploadWatch::Counts before = watch.counts();
      NotificationWait entered(platform::kApplicationDidEnterBackgroundNotification);
      application.enterBackground();
      const bool inBackground = entered.wait(10);
      // The flush's batches: wait for the first, then until no more end for a moment.
      const double until = platform::monotonicTime() + 5;
      while (inBackground && platform::monotonicTime() < until) {
        const bool changed = watch.waitForChange(0.3);
        if (!changed && watch.counts().backgroundBatches > before.backgroundBatches) break;
      }
      const UploadWatch::Counts after = watch.counts();
      NotificationWait active(platform::kApplicationDidBecomeActiveNotification);
      application.enterForeground();
      const bool backActive = active.wait(10);
      progress.note(format("background flush: %zu batches with event \"gotoBackground\" (%zu records accepted); %s",
                           after.backgroundBatches - before.backgroundBatches,
                           after.backgroundRecords - before.backgroundRecords,
                           backActive ? "the application is active again" : "it did not come back!"));
    }
    if ((i + 1) % chunk == 0 || i + 1 == n) {
      progress.update(writingLine(i + 1), (i + 1) % (chunk * 5) == 0 || i + 1 == n);
      // A moment between bursts, as an application's users take; the uploads go on meanwhile.
      watch.waitForChange(0.02);
    }
  }

  // What is left below the thresholds goes now.
  progress.note("upload    ZRRemoteLogger::upload(): sending what is left");
  ZRRemoteLogger::upload();

  auto measure = [&] {
    return ownGateway ? ledger.tally(deliveredAtGateway(*ownGateway), receiver.get())
                      : ledger.tally(deliveredInLogFiles(), receiver.get());
  };
  auto everything = [&](const Delivery& delivery) {
    for (std::size_t i = 0; i < ledger.rows().size(); ++i) {
      if (delivery.delivered[i] != ledger.rows()[i].written) return false;
    }
    return true;
  };

  // flushAndWait uploads what is pending again and waits for what was
  // written so far; between two calls the progress line is renewed.
  const double deadline = platform::monotonicTime() + options.waitSeconds;
  Delivery delivery = measure();
  for (bool first = true;; first = false) {
    const bool done = everything(delivery) || platform::monotonicTime() >= deadline || gInterrupted.load();
    progress.update(
        format("waiting   %zu/%zu records delivered, %llu not yet accepted (%.1f s)", delivery.total(),
               ledger.written(), static_cast<unsigned long long>(ZRRemoteLogger::pendingRecordCount()), elapsed()),
        first || done);
    if (done) break;
    const double slice = std::min(kUploadAgainAfter, std::max(0.0, deadline - platform::monotonicTime()));
    // All accepted but not all counted yet (the gateway's store lags its answer): a moment.
    if (ZRRemoteLogger::flushAndWait(slice)) watch.waitForChange(0.05);
    delivery = measure();
  }
  progress.end();
  if (gInterrupted.load()) {
    std::fprintf(stderr, "demo: interrupted; %zu of %zu records delivered\n", delivery.total(), ledger.written());
    // Nothing may write into the temporary home once it is being removed:
    // no new uploads, the gateway's answers in, and the writes queued so far done.
    ZRRemoteLogger::suspendLogUploadingForSeconds(60);
    if (ownGateway) ownGateway->stop();
    trelwick::ZRLogSerialExecutor::executeTaskSync([] {});
    trelwick::ZRLogManager::uploadQueue()->waitUntilAllOperationsAreFinished();
    trelwick::ZRLogSerialExecutor::executeTaskSync([] {});
    return 130;
  }
  // The downloads, each through the download manager; a path is a file of the demo's own gateway,
  // and the sample's first transfer is cut half-way, so it resumes on the next attempt.
  std::vector<DownloadPlan> plans;
  bool cutScripted = false;
  for (const auto& download : options.downloads) {
    DownloadPlan plan{download.front() == '/' ? ownGateway->url(download) : download, std::nullopt};
    if (ownGateway && plan.url == ownGateway->url(kSamplePath)) {
      plan.expectedMd5 = md5OfFile(ownGateway->options().filesDirectory + "/" + std::string(kSamplePath.substr(7)));
      if (!cutScripted) {
        gateway::ScriptedAnswer cut;
        cut.dropAfterBytes = kSampleBytes / 2;
        ownGateway->script(gateway::Endpoint::Files, cut);
        cutScripted = true;
        progress.note(format("download  the gateway will cut the first transfer of %s after %llu bytes",
                             std::string(kSamplePath).c_str(), static_cast<unsigned long long>(kSampleBytes / 2)));
      }
    }
    plans.push_back(std::move(plan));
  }
  DownloadReporter reporter{[&](const std::string& text, bool milestone) { progress.update(text, milestone); },
                            [&](const std::string& text) { progress.note(text); }};
  const std::vector<DownloadResult> downloads = runDownloads(plans, options.downloadRetries, reporter, gInterrupted);
  progress.end();
  const bool downloadsOk = downloads.size() == plans.size() &&
                           std::all_of(downloads.begin(), downloads.end(), [](const auto& d) { return d.ok; });

  const bool ok = everything(delivery) && downloadsOk;
  const UploadWatch::Counts counts = watch.counts();
  // Why nothing arrived, in one line: the last failed upload as the library reported it.
  std::string why;
  if (counts.accepted == 0) {
    const std::string failure = diagnostics->lastUploadFailure();
    why = failure.empty() ? "no upload was answered (" + std::to_string(counts.batches) + " batches ended)"
                          : "no batch was accepted; the last failure: " + failure;
  }

  std::vector<gateway::Record> samples;
  if (ownGateway) samples = sampleRecords(*ownGateway, ledger, *receiver);

  if (options.json) {
    nlohmann::json result =
        jsonResult(ledger, delivery, gatewayURL, ownGateway != nullptr, counts, samples, elapsed(), ok);
    if (!why.empty()) result["why"] = why;
    if (!options.downloads.empty()) {
      nlohmann::json list = nlohmann::json::array();
      for (const DownloadResult& download : downloads) {
        list.push_back({{"url", download.url},
                        {"ok", download.ok},
                        {"path", download.path},
                        {"bytes", download.bytes},
                        {"md5", download.md5},
                        {"attempts", download.attempts}});
      }
      result["downloads"] = list;
    }
    // The tracking run's records written, per business type.
    result["tracking"] = tracking;
    std::printf("%s\n", result.dump(2).c_str());
  } else {
    printTable(ledger, delivery, ownGateway != nullptr);
    std::printf("batches:   %zu ended, %zu accepted (%zu records), as the log manager reported them\n", counts.batches,
                counts.accepted, counts.recordsAccepted);
    if (ownGateway) printSamples(samples, *receiver);
    if (!downloads.empty()) {
      std::printf("\ndownloads (through the download manager, into %s):\n",
                  nembril::ZRDownloadManager::downloadDirectory().c_str());
      for (const DownloadResult& download : downloads) {
        std::printf("  %s  %s\n    %s, %llu bytes, md5 %s, %d attempt%s%s%s\n", download.ok ? "ok  " : "FAIL",
                    shownURL(download.url).c_str(), download.path.empty() ? "(no file)" : download.path.c_str(),
                    static_cast<unsigned long long>(download.bytes), download.md5.empty() ? "-" : download.md5.c_str(),
                    download.attempts, download.attempts == 1 ? "" : "s", download.error.empty() ? "" : ": ",
                    download.error.c_str());
      }
    }
    std::printf("\n%s: %zu of %zu records delivered in %.1f s\n", ok ? "ok" : "NOT DELIVERED", delivery.total(),
                ledger.written(), elapsed());
    if (!downloadsOk) std::printf("downloads: not every download completed with the right bytes\n");
    if (!why.empty()) std::printf("why: %s\n", why.c_str());
  }
  std::fflush(stdout);
  if (ownGateway) ownGateway->stop();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace demo

int main(int argc, char** argv) {
  bool helpShown = false;
  const std::optional<demo::Options> options = demo::parseOptions(argc, argv, helpShown);
  if (!options) return helpShown ? 0 : 2;

  // This thread is the application's main thread: it runs the main run loop,
  // which carries the life-cycle transitions; the application's work runs on
  // a thread of its own.
  // Ctrl-C and SIGTERM go to a thread of their own (every later thread
  // inherits the blocked mask): the first asks the demo to stop and clean up,
  // a second ends the process at once.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([stopSignals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&stopSignals, &signal) != 0) continue;
      if (demo::gInterrupted.exchange(true)) std::_Exit(130);
    }
  }).detach();

  platform::adoptCurrentThreadAsMainThread();
  int exitCode = 2;
  // Joined before the process exits, so its thread-local clean-up (OpenSSL's
  // included) is over before the libraries' exit handlers run.
  std::thread app([&exitCode, &options] {
    platform::Thread::current().setName("demo.app");
    exitCode = demo::runDemo(*options);
    auto loop = platform::RunLoop::main();
    loop->perform([loop] { loop->stop(); });
  });
  platform::RunLoop::main()->run();
  app.join();
  return exitCode;
}
