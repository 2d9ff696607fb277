// gateway: the reference gateway as a program.
//
//   gateway serve [--host 127.0.0.1] [--port P] [--db FILE] [--files DIR] [--profile FILE] [--reset]
//                 [--sign-secret APPKEY=SECRET]... [--tls [--tls-name NAME]... [--ca-file FILE]]
//   gateway records [--db FILE] [--biz BIZ] [--event EVENT] [--upload ID] [--accepted] [--json]
//   gateway rpc-calls [--db FILE] [--json]

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gateway/Gateway.h"
#include "gateway/Json.h"
#include "gateway/Store.h"

namespace {

constexpr const char* kDefaultDatabase = "gateway.db";

#define GATEWAY_SERVE_USAGE                                                                                         \
  "  gateway serve [--host 127.0.0.1] [--port P] [--db FILE] [--files DIR] [--profile FILE] [--reset]\n"            \
  "                [--sign-secret APPKEY=SECRET]... [--tls [--tls-name NAME]... [--ca-file FILE]] [--web-port P]\n" \
  "      serves until SIGINT or SIGTERM; the first line printed is \"listening on http://HOST:PORT\"\n"             \
  "      (--port 0 or no --port: an ephemeral port). Database: ./gateway.db unless --db. A --files\n"               \
  "      directory that does not exist is made. RPC signatures are checked with the --sign-secret\n"                \
  "      secrets. --tls serves https with a certificate authority made at start-up: the next line\n"                \
  "      printed is \"certificate authority FILE\" (its PEM; default the database path + .ca.pem); the\n"           \
  "      certificate is for 127.0.0.1, ::1, localhost and every --tls-name. --web-port also serves\n"               \
  "      the web view (a page showing what arrived); the last line printed is then\n"                               \
  "      \"web view on http://HOST:PORT/\".\n"
#define GATEWAY_RECORDS_USAGE                                                                                \
  "  gateway records [--db FILE] [--biz BIZ] [--event EVENT] [--upload ID] [--accepted] [--json] [--wide]\n" \
  "      prints the stored log records as a table (the text cut to the terminal's width unless --wide),\n"   \
  "      or one JSON object a line with --json. TIME is when the gateway received the upload, in UTC.\n"

#define GATEWAY_RPC_USAGE                                                                                 \
  "  gateway rpc-calls [--db FILE] [--json]\n"                                                            \
  "      prints the stored RPC calls as a table (shape, operation type, checks, signature, answer), or\n" \
  "      one JSON object a line with --json (headers, raw and decoded body, every check, the answer).\n"

constexpr const char* kUsage = "usage:\n" GATEWAY_SERVE_USAGE GATEWAY_RECORDS_USAGE GATEWAY_RPC_USAGE;
constexpr const char* kRpcUsage = "usage:\n" GATEWAY_RPC_USAGE;
constexpr const char* kServeUsage = "usage:\n" GATEWAY_SERVE_USAGE;
constexpr const char* kRecordsUsage = "usage:\n" GATEWAY_RECORDS_USAGE;

// "--help" or "-h" among the command's arguments.
bool wantsHelp(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

struct Arguments {
  std::map<std::string, std::string> values;
  /// Every value of a repeatable argument, in order.
  std::map<std::string, std::vector<std::string>> lists;
  std::vector<std::string> flags;
  std::string error;

  bool has(const std::string& flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
  std::vector<std::string> all(const std::string& name) const {
    auto found = lists.find(name);
    return found == lists.end() ? std::vector<std::string>() : found->second;
  }
  std::string get(const std::string& name, std::string fallback = {}) const {
    auto found = values.find(name);
    return found == values.end() ? fallback : found->second;
  }
};

Arguments parseArguments(int argc, char** argv, int first, const std::vector<std::string>& withValue,
                         const std::vector<std::string>& flags) {
  Arguments arguments;
  for (int i = first; i < argc; ++i) {
    std::string argument = argv[i];
    std::string value;
    bool inlineValue = false;
    if (auto eq = argument.find('='); argument.starts_with("--") && eq != std::string::npos) {
      value = argument.substr(eq + 1);
      argument = argument.substr(0, eq);
      inlineValue = true;
    }
    if (std::find(withValue.begin(), withValue.end(), argument) != withValue.end()) {
      if (!inlineValue) {
        if (i + 1 >= argc) {
          arguments.error = argument + " needs a value";
          return arguments;
        }
        value = argv[++i];
      }
      arguments.lists[argument].push_back(value);
      arguments.values[argument] = value;
    } else if (!inlineValue && std::find(flags.begin(), flags.end(), argument) != flags.end()) {
      arguments.flags.push_back(argument);
    } else {
      arguments.error = "unknown argument " + argument;
      return arguments;
    }
  }
  return arguments;
}

int serve(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    std::cout << kServeUsage;
    return 0;
  }
  const Arguments arguments = parseArguments(
      argc, argv, 2,
      {"--host", "--port", "--db", "--files", "--profile", "--sign-secret", "--tls-name", "--ca-file", "--web-port"},
      {"--reset", "--tls"});
  if (!arguments.error.empty()) {
    std::cerr << "gateway: " << arguments.error << "\n" << kUsage;
    return 2;
  }
  gateway::GatewayOptions options;
  options.host = arguments.get("--host", "127.0.0.1");
  const std::string portText = arguments.get("--port", "0");
  char* end = nullptr;
  const long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
    std::cerr << "gateway: --port must be 0 to 65535\n";
    return 2;
  }
  options.port = static_cast<int>(port);
  if (arguments.values.count("--web-port")) {
    const std::string webText = arguments.get("--web-port");
    const long webPort = std::strtol(webText.c_str(), &end, 10);
    if (webText.empty() || *end != '\0' || webPort < 0 || webPort > 65535) {
      std::cerr << "gateway: --web-port must be 0 to 65535\n";
      return 2;
    }
    options.webPort = static_cast<int>(webPort);
  }
  options.databasePath = arguments.get("--db", kDefaultDatabase);
  options.filesDirectory = arguments.get("--files");
  if (!options.filesDirectory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.filesDirectory, error);
    if (error) {
      std::cerr << "gateway: cannot make the --files directory " << options.filesDirectory << ": " << error.message()
                << "\n";
      return 1;
    }
  }
  options.resetDatabase = arguments.has("--reset");
  for (const std::string& pair : arguments.all("--sign-secret")) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "gateway: --sign-secret takes APPKEY=SECRET\n";
      return 2;
    }
    options.signSecrets[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  options.tls = arguments.has("--tls");
  options.tlsHostNames = arguments.all("--tls-name");
  options.caCertificatePath = arguments.get("--ca-file");
  if (!options.tls && (!options.tlsHostNames.empty() || !options.caCertificatePath.empty())) {
    std::cerr << "gateway: --tls-name and --ca-file go with --tls\n";
    return 2;
  }
  if (const std::string profilePath = arguments.get("--profile"); !profilePath.empty()) {
    auto profile = gateway::loadProfileFile(profilePath);
    if (!profile) {
      std::cerr << "gateway: " << profile.error() << "\n";
      return 1;
    }
    options.profile = std::move(profile).value();
  }

  // Every thread started from here on inherits the blocked signals; this
  // thread takes them with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  gateway::Gateway server(options);
  auto bound = server.start();
  if (!bound) {
    std::cerr << "gateway: " << bound.error() << "\n";
    return 1;
  }
  std::cout << "listening on " << server.baseURL() << std::endl;
  if (options.tls) std::cout << "certificate authority " << server.caCertificatePath() << std::endl;
  if (server.webPort() != 0) std::cout << "web view on " << server.webURL() << std::endl;
  std::cerr << "gateway: database " << server.databasePath()
            << (options.filesDirectory.empty() ? std::string() : ", files from " + options.filesDirectory) << "\n";

  int received = 0;
  sigwait(&signals, &received);
  std::cerr << "gateway: stopping (" << (received == SIGINT ? "SIGINT" : "SIGTERM") << ")\n";
  server.stop();
  return 0;
}

std::string optionalText(const std::optional<std::string>& text) { return text ? *text : "-"; }

// One line of the table: control characters shown as escapes.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

int records(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    std::cout << kRecordsUsage;
    return 0;
  }
  const Arguments arguments =
      parseArguments(argc, argv, 2, {"--db", "--biz", "--event", "--upload"}, {"--json", "--accepted", "--wide"});
  if (!arguments.error.empty()) {
    std::cerr << "gateway: " << arguments.error << "\n" << kUsage;
    return 2;
  }
  const std::string path = arguments.get("--db", kDefaultDatabase);
  auto store = gateway::Store::open(path, true);
  if (!store) {
    std::cerr << "gateway: " << store.error() << "\n";
    return 1;
  }
  gateway::RecordFilter filter;
  if (arguments.values.count("--biz")) filter.bizCode = arguments.get("--biz");
  if (arguments.values.count("--event")) filter.event = arguments.get("--event");
  if (arguments.values.count("--upload")) {
    const std::string text = arguments.get("--upload");
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || id < 1) {
      std::cerr << "gateway: --upload takes an upload id (a number from 1)\n";
      return 2;
    }
    filter.uploadId = id;
  }
  filter.acceptedOnly = arguments.has("--accepted");
  const auto list = store.value()->records(filter);

  if (arguments.has("--json")) {
    for (const auto& record : list) std::cout << gateway::jsonText(gateway::toValue(record)) << "\n";
    return 0;
  }

  // TIME is the gateway's receiving time in UTC; the records' own stamps (in TEXT) are UTC+8.
  const std::vector<std::string> titles = {"ID", "UPLOAD", "TIME (UTC)", "BIZ", "EVENT", "USER", "COMPLETE", "TEXT"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& record : list) {
    rows.push_back({std::to_string(record.id), std::to_string(record.uploadId),
                    gateway::formatTimestamp(record.receivedAt), printable(optionalText(record.bizCode)),
                    printable(optionalText(record.event)), printable(optionalText(record.userId)),
                    record.complete ? "yes" : "no", printable(record.text)});
  }
  std::vector<std::size_t> widths(titles.size());
  for (std::size_t c = 0; c < titles.size(); ++c) widths[c] = titles[c].size();
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  // The last column (the text) is cut so that a line fits the terminal, unless --wide.
  std::size_t lineLimit = 0;
  if (!arguments.has("--wide")) {
    winsize size{};
    if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      lineLimit = size.ws_col;
    } else if (const char* columns = std::getenv("COLUMNS"); columns && std::atoi(columns) > 0) {
      lineLimit = static_cast<std::size_t>(std::atoi(columns));
    }
  }
  const auto printRow = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    if (lineLimit > 3 && line.size() > lineLimit) line = line.substr(0, lineLimit - 3) + "...";
    std::cout << line << "\n";
  };
  printRow(titles);
  for (const auto& row : rows) printRow(row);
  std::cout << rows.size() << (rows.size() == 1 ? " record" : " records") << "\n";
  return 0;
}

int rpcCalls(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    std::cout << kRpcUsage;
    return 0;
  }
  const Arguments arguments = parseArguments(argc, argv, 2, {"--db"}, {"--json"});
  if (!arguments.error.empty()) {
    std::cerr << "gateway: " << arguments.error << "\n" << kUsage;
    return 2;
  }
  auto store = gateway::Store::open(arguments.get("--db", kDefaultDatabase), true);
  if (!store) {
    std::cerr << "gateway: " << store.error() << "\n";
    return 1;
  }
  const auto calls = store.value()->rpcCalls();
  if (arguments.has("--json")) {
    for (const auto& call : calls) std::cout << gateway::jsonText(gateway::toValue(call)) << "\n";
    return 0;
  }
  const std::vector<std::string> titles = {"ID", "TIME (UTC)", "SHAPE", "OPERATION", "CHECKS", "SIGNATURE", "STATUS"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& call : calls) {
    std::string checks;
    for (const auto& check : call.checks) {
      if (check.verdict == gateway::RpcCheck::Verdict::Skipped) continue;
      checks += (checks.empty() ? "" : " ") + check.name + "=" + std::string(gateway::verdictName(check.verdict));
    }
    rows.push_back({std::to_string(call.id), gateway::formatTimestamp(call.receivedAt),
                    std::string(gateway::rpcShapeName(call.shape)), printable(call.operationType), checks,
                    std::string(gateway::signatureVerdictName(call.signature)) +
                        (call.signAppKey.empty() ? "" : " (" + printable(call.signAppKey) + ")"),
                    call.answer.dropped && call.answer.status == 0 ? "dropped" : std::to_string(call.answer.status)});
  }
  std::vector<std::size_t> widths(titles.size());
  for (std::size_t c = 0; c < titles.size(); ++c) widths[c] = titles[c].size();
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  const auto printRow = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    std::cout << line << "\n";
  };
  printRow(titles);
  for (const auto& row : rows) printRow(row);
  std::cout << rows.size() << (rows.size() == 1 ? " call" : " calls") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "serve") return serve(argc, argv);
  if (command == "records") return records(argc, argv);
  if (command == "rpc-calls") return rpcCalls(argc, argv);
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  std::cerr << (command.empty() ? "gateway: give a command\n" : "gateway: unknown command " + command + "\n") << kUsage;
  return 2;
}
