// The control API: /__control/… on the gateway's own port, JSON in and out.
// Routes are listed in tools/gateway/README.md.

#include <algorithm>
#include <cmath>

#include "Connection.h"
#include "GatewayImpl.h"
#include "gateway/Json.h"

namespace gateway {

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Upper limit for the `wait` and `gate/wait` routes, whose handlers block the thread that serves
// them.
constexpr double kMaxControlWaitSeconds = 60;

void answerJson(httplib::Response& res, int status, const Value& value) {
  res.status = status;
  res.set_content(jsonText(value), "application/json");
}

// The status goes out twice, as the HTTP status and as "code" in the body, so a client can rely on
// either.
void answerError(httplib::Response& res, int status, std::string_view message) {
  answerJson(res, status, Value(Dictionary{{"code", status}, {"message", textValue(message)}}));
}

// `counts` is indexed by the endpoint's numeric value. Endpoints with a count of zero are listed
// too, so the reader need not handle missing names.
Value countsValue(const std::array<std::size_t, 4>& counts) {
  Dictionary out;
  for (Endpoint endpoint : kAllEndpoints) {
    out.set(std::string(endpointName(endpoint)), static_cast<std::int64_t>(counts[static_cast<std::size_t>(endpoint)]));
  }
  return Value(std::move(out));
}

// Works for element types that have a toValue() overload; the order of `items` is kept.
template <class T>
Value listValue(const std::vector<T>& items) {
  Array list;
  list.reserve(items.size());
  for (const auto& item : items) list.push_back(toValue(item));
  return Value(std::move(list));
}

// A parameter that is absent leaves its filter field at the default. The one input refused here is
// a malformed "upload".
platform::Result<RecordFilter> filterFrom(const httplib::Request& req) {
  RecordFilter filter;
  if (req.has_param("biz")) filter.bizCode = req.get_param_value("biz");
  if (req.has_param("event")) filter.event = req.get_param_value("event");
  if (req.has_param("upload")) {
    const std::string text = req.get_param_value("upload");
    char* end = nullptr;
    const long long id = std::strtoll(text.c_str(), &end, 10);
    // The whole text has to be consumed: "12x" stops at the x and is refused. Empty text needs its
    // own test, since strtoll would turn it into 0 without leaving anything over.
    if (text.empty() || *end != '\0') return platform::Result<RecordFilter>::failure("\"upload\" must be a number");
    filter.uploadId = id;
  }
  if (req.has_param("accepted")) {
    const std::string text = req.get_param_value("accepted");
    // Other spellings, "TRUE" included, count as false and raise no error.
    filter.acceptedOnly = text == "1" || text == "true" || text == "yes";
  }
  return filter;
}

}  // namespace

// Reads the body first, then tries the routes one after another; each match answers and returns.
// The path must begin with the control prefix, because substr() throws when the path is shorter.
// `mutex` guards the state shared with other threads and is taken per route, not for the whole
// call.
void Gateway::Impl::handleControl(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader* reader) {
  const std::string route = req.path.substr(std::string_view("/__control/").size());
  // HEAD takes the same branches as GET. Every other method counts as a change and has its body
  // read.
  const bool get = req.method == "GET" || req.method == "HEAD";

  std::string body;
  if (!get) {
    if (reader) {
      bool tooLarge = false;
      const bool ok = (*reader)([&](const char* data, size_t length) {
        // Compares with the room left instead of adding, so nothing can overflow: with a limit of
        // 100 and 90 bytes stored, a chunk of 11 is refused. As each chunk passes this test,
        // body.size() never exceeds the limit and the subtraction stays valid.
        if (length > options.maxBodyBytes - body.size()) {
          tooLarge = true;
          return false;
        }
        body.append(data, length);
        return true;
      });
      // Discards any status the reader may have set, so that the answer chosen below decides.
      res.status = -1;
      if (!ok || tooLarge) {
        // Part of the body may still be unread on the socket; on a kept connection it would be
        // taken for the next request.
        if (auto* connection = Connection::current()) connection->closeAfterResponse();
        res.set_header("Connection", "close");
        return answerError(res, tooLarge ? 413 : 400, "could not read the body");
      }
    } else {
      body = req.body;
    }
  }
  const auto parseBody = [&]() -> platform::Result<Value> {
    // No body means an empty object, so routes with optional fields can be called without one.
    if (body.empty()) return Value(Dictionary{});
    return Value::fromJson(body);
  };

  if (get && route == "status") {
    std::array<std::size_t, 4> received{};
    std::array<std::size_t, 4> pending{};
    {
      // Copies the numbers under the lock and builds the JSON after releasing it, so both sets
      // belong to the same moment and other threads wait briefly.
      std::lock_guard lock(mutex);
      received = counts;
      for (std::size_t i = 0; i < scripts.size(); ++i) pending[i] = scripts[i].size();
    }
    return answerJson(res, 200,
                      Value(Dictionary{{"code", 200},
                                       {"port", port},
                                       {"database", textValue(databaseFile)},
                                       {"tls", tlsContext != nullptr},
                                       {"caCertificate", textValue(caFile)},
                                       {"received", countsValue(received)},
                                       {"pendingScripts", countsValue(pending)}}));
  }

  if (route == "script" && get) {
    Dictionary out;
    std::lock_guard lock(mutex);
    for (Endpoint endpoint : kAllEndpoints) {
      Array list;
      // Lists the answers still queued without removing them.
      for (const auto& answer : scripts[static_cast<std::size_t>(endpoint)]) list.push_back(toValue(answer));
      out.set(std::string(endpointName(endpoint)), Value(std::move(list)));
    }
    return answerJson(res, 200, Value(std::move(out)));
  }

  if (route == "script" && !get) {
    auto parsed = parseBody();
    if (!parsed) return answerError(res, 400, "the body is not JSON: " + parsed.error());
    auto request = parsed.value().asDictionary();
    if (!request) return answerError(res, 400, "the body must be a JSON object");
    const auto endpoint = endpointFromName(request->get("endpoint").stringValue());
    if (!endpoint) return answerError(res, 400, "\"endpoint\" must be one of log, config, rpc, files");
    std::vector<Value> items;
    // Both forms may be given together: the entries of "answers" come first, then "answer".
    if (auto list = request->get("answers").asArray()) items.assign(list->begin(), list->end());
    if (const Value one = request->get("answer"); !one.isNothing()) items.push_back(one);
    if (items.empty()) return answerError(res, 400, "give \"answers\" (a list) or \"answer\" (an object)");
    // Everything is converted before the queue is touched, so one bad entry refuses the request
    // and leaves the queue as it was.
    std::vector<ScriptedAnswer> answers;
    for (const auto& item : items) {
      auto parsedAnswers = scriptedAnswersFromValue(item);
      if (!parsedAnswers) return answerError(res, 400, parsedAnswers.error());
      // One item can yield several answers, so the number queued may be larger than the number of
      // items sent.
      for (auto& answer : std::move(parsedAnswers).value()) answers.push_back(std::move(answer));
    }
    std::size_t pending = 0;
    {
      std::lock_guard lock(mutex);
      auto& queue = scripts[static_cast<std::size_t>(*endpoint)];
      for (auto& answer : answers) queue.push_back(std::move(answer));
      // Counts the whole queue, including answers left from earlier calls: 2 waiting and 3 added
      // give 5.
      pending = queue.size();
    }
    return answerJson(res, 200, Value(Dictionary{{"code", 200}, {"pending", static_cast<std::int64_t>(pending)}}));
  }

  if (route == "script/clear" && !get) {
    auto parsed = parseBody();
    const Value name =
        parsed ? (parsed.value().asDictionary() ? parsed.value().asDictionary()->get("endpoint") : Value()) : Value();
    std::lock_guard lock(mutex);
    // Without an endpoint, as with an empty body, the queues of all endpoints are emptied.
    if (name.isNothing()) {
      for (auto& queue : scripts) queue.clear();
    } else {
      const auto endpoint = endpointFromName(name.stringValue());
      if (!endpoint) return answerError(res, 400, "\"endpoint\" must be one of log, config, rpc, files");
      scripts[static_cast<std::size_t>(*endpoint)].clear();
    }
    return answerJson(res, 200, Value(Dictionary{{"code", 200}}));
  }

  if (get && (route == "uploads" || route == "records")) {
    auto filter = filterFrom(req);
    if (!filter) return answerError(res, 400, filter.error());
    if (route == "uploads") {
      return answerJson(res, 200, Value(Dictionary{{"uploads", listValue(store->uploads(filter.value()))}}));
    }
    return answerJson(res, 200, Value(Dictionary{{"records", listValue(store->records(filter.value()))}}));
  }
  if (get && route == "config-queries") {
    return answerJson(res, 200, Value(Dictionary{{"queries", listValue(store->configQueries())}}));
  }
  if (get && route == "rpc-calls") {
    return answerJson(res, 200, Value(Dictionary{{"calls", listValue(store->rpcCalls())}}));
  }
  if (get && route == "file-requests") {
    return answerJson(res, 200, Value(Dictionary{{"requests", listValue(store->fileRequests())}}));
  }

  if (route == "profile" && get) {
    std::lock_guard lock(mutex);
    res.status = 200;
    res.set_content(profile, "application/json");
    return;
  }
  if (route == "profile" && !get) {
    // Does not use parseBody(), which would accept an empty body as an empty object. The parsed
    // value serves as a check; what is stored is the text itself, so a later GET returns it
    // exactly as sent.
    auto decoded = Value::fromJson(body);
    if (!decoded || !decoded.value().isDictionary()) return answerError(res, 400, "the profile must be a JSON object");
    std::lock_guard lock(mutex);
    profile = body;
    return answerJson(res, 200, Value(Dictionary{{"code", 200}}));
  }

  if (route == "reset" && !get) {
    // The store goes first, because it is the step that can fail: on an error the scripts, counts,
    // profile and gates are still untouched. The signing keys are not part of a reset.
    if (auto cleared = store->clear(); !cleared) return answerError(res, 500, cleared.error());
    std::lock_guard lock(mutex);
    for (auto& queue : scripts) queue.clear();
    counts = {};
    profile = initialProfile;
    gates.clear();
    // Changed under the same lock that erases the gates, and before the notification, so a woken
    // thread sees both changes together.
    ++gateEpoch;
    changed.notifyAll();
    return answerJson(res, 200, Value(Dictionary{{"code", 200}}));
  }

  if (route == "gate/release" && !get) {
    auto parsed = parseBody();
    auto request = parsed ? parsed.value().asDictionary() : nullptr;
    const Value name = request ? request->get("gate") : Value();
    if (!name.isString() || name.stringValue().empty()) return answerError(res, 400, "give \"gate\": its name");
    std::size_t held = 0;
    {
      std::lock_guard lock(mutex);
      // operator[] creates a gate nobody has reached yet, so a release may come before the first
      // arrival and is still remembered as open.
      Gate& gate = gates[name.stringValue()];
      gate.open = true;
      // Taken at the moment of release; the held threads lower the number only after they wake.
      held = gate.held;
    }
    changed.notifyAll();
    return answerJson(res, 200, Value(Dictionary{{"code", 200}, {"released", static_cast<std::int64_t>(held)}}));
  }
  if (route == "gates" && get) {
    Dictionary out;
    std::lock_guard lock(mutex);
    for (const auto& [name, gate] : gates) {
      out.set(name, Value(Dictionary{{"open", gate.open}, {"held", static_cast<std::int64_t>(gate.held)}}));
    }
    return answerJson(res, 200, Value(Dictionary{{"gates", Value(std::move(out))}}));
  }
  if (route == "gate/wait" && get) {
    const std::string name = req.get_param_value("gate");
    // A missing or unreadable count parses as 0 and is raised to 1, since waiting for zero held
    // requests would succeed at once.
    const std::size_t wanted =
        static_cast<std::size_t>(std::max(1LL, std::atoll(req.get_param_value("count").c_str())));
    const double requested = std::atof(req.get_param_value("timeoutMs").c_str()) / 1000.0;
    // 1500 ms becomes 1.5 s, and 90000 ms is cut to 60 s. The isfinite test is needed because atof
    // accepts "nan", which clamp would pass through. A missing timeout gives 0, a plain check of
    // the present state.
    const double timeout = std::isfinite(requested) ? std::clamp(requested, 0.0, kMaxControlWaitSeconds) : 0.0;
    std::unique_lock lock(mutex);
    // Looks the gate up afresh each time, as a reset may erase it during the wait. find() is used
    // so that asking does not create a gate.
    const auto held = [&] {
      const auto found = gates.find(name);
      return found == gates.end() ? std::size_t{0} : found->second.held;
    };
    // The wait also ends when the gateway stops, so the count is tested again: a stop alone must
    // not report "reached".
    const bool reached =
        changed.waitFor(lock, timeout, [&] { return held() >= wanted || stopping.load(); }) && held() >= wanted;
    return answerJson(
        res, 200, Value(Dictionary{{"code", 200}, {"reached", reached}, {"held", static_cast<std::int64_t>(held())}}));
  }

  if (route == "sign-secret" && !get) {
    auto parsed = parseBody();
    auto request = parsed ? parsed.value().asDictionary() : nullptr;
    const Value appKey = request ? request->get("appKey") : Value();
    if (!appKey.isString() || appKey.stringValue().empty()) return answerError(res, 400, "give \"appKey\"");
    // `request` cannot be null here: without an object, appKey would be no string and the route
    // would have returned above.
    const Value secret = request->get("secret");
    const bool remove = request->get("remove").boolValue();
    if (!remove && !secret.isString()) return answerError(res, 400, "give \"secret\" (a string) or \"remove\":true");
    // "remove" wins when a secret is given as well.
    if (remove) {
      signer->removeSecret(appKey.stringValue());
    } else {
      signer->setSecret(appKey.stringValue(), secret.stringValue());
    }
    // signKeys holds just the key names, kept in step with the signer, so that `sign-keys` can
    // list them without revealing a secret.
    std::lock_guard lock(mutex);
    if (remove) {
      signKeys.erase(appKey.stringValue());
    } else {
      signKeys.insert(appKey.stringValue());
    }
    return answerJson(res, 200, Value(Dictionary{{"code", 200}}));
  }
  if (route == "sign-keys" && get) {
    Array keys;
    std::lock_guard lock(mutex);
    for (const auto& key : signKeys) keys.push_back(textValue(key));
    return answerJson(res, 200, Value(Dictionary{{"appKeys", Value(std::move(keys))}}));
  }

  if (route == "wait" && get) {
    const auto endpoint = endpointFromName(req.get_param_value("endpoint"));
    if (!endpoint) return answerError(res, 400, "\"endpoint\" must be one of log, config, rpc, files");
    // Unlike `gate/wait`, a missing count stays 0 here and is reached at once.
    const std::size_t wanted =
        static_cast<std::size_t>(std::max(0LL, std::atoll(req.get_param_value("count").c_str())));
    const double requested = std::atof(req.get_param_value("timeoutMs").c_str()) / 1000.0;
    const double timeout = std::isfinite(requested) ? std::clamp(requested, 0.0, kMaxControlWaitSeconds) : 0.0;
    std::unique_lock lock(mutex);
    const auto index = static_cast<std::size_t>(*endpoint);
    // Compares with the total since the last reset, not with new arrivals: after 3 requests,
    // waiting for 2 more takes count=5. The second test tells a reached count from a time-out or a
    // stop.
    const bool reached = changed.waitFor(lock, timeout, [&] { return counts[index] >= wanted || stopping.load(); }) &&
                         counts[index] >= wanted;
    return answerJson(
        res, 200,
        Value(Dictionary{{"code", 200}, {"reached", reached}, {"count", static_cast<std::int64_t>(counts[index])}}));
  }

  // Also reached by a known route with the wrong method, such as a POST to `status`, which
  // therefore gets 404 rather than 405.
  answerError(res, 404, "no such control route");
}

}  // namespace gateway
