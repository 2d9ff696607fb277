/*
 * Implements the public face of the gateway: tests queue scripted answers, hold and release gates,
 * set the profile and signing secrets, and read back what was received. The calls work on the
 * shared Impl, whose mutex guards the script queues, counts, gates, profile and key names, while
 * recorded requests come from the store. Threads that wait for a count or a gate sleep on
 * `changed`, so code that alters what they wait for has to notify it. The free functions translate
 * enum values to the names used in JSON, and check a profile file before its text is used.
 */
#include "gateway/Gateway.h"

#include <fstream>
#include <sstream>

#include "GatewayImpl.h"
#include "platform/Diagnostics.h"
#include "platform/Sandbox.h"

namespace gateway {

using platform::Value;

// --- Scripted answers ----------------------------------------------------------

std::string_view endpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Log: return "log";
    case Endpoint::Config: return "config";
    case Endpoint::Rpc: return "rpc";
    case Endpoint::Files: return "files";
  }
  return "log";
}

// Compares against endpointName(), so both directions share one table. The match is exact and
// case-sensitive, and an endpoint missing from kAllEndpoints would not be found.
std::optional<Endpoint> endpointFromName(std::string_view name) {
  for (Endpoint endpoint : kAllEndpoints) {
    if (endpointName(endpoint) == name) return endpoint;
  }
  return std::nullopt;
}

ScriptedAnswer ScriptedAnswer::reply(int status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer ScriptedAnswer::dropConnection() {
  ScriptedAnswer answer;
  answer.drop = true;
  return answer;
}

// Sets nothing but the wait; status and body stay unset, unlike in reply().
ScriptedAnswer ScriptedAnswer::delayed(int milliseconds) {
  ScriptedAnswer answer;
  answer.delayMs = milliseconds;
  return answer;
}

ScriptedAnswer ScriptedAnswer::rpcResult(int resultStatus, std::optional<std::string> resultJson) {
  ScriptedAnswer answer;
  answer.rpc.resultStatus = resultStatus;
  answer.rpc.resultJson = std::move(resultJson);
  return answer;
}

ScriptedAnswer ScriptedAnswer::gated(std::string gate) {
  ScriptedAnswer answer;
  answer.gate = std::move(gate);
  return answer;
}

std::string_view rpcShapeName(RpcShape shape) {
  switch (shape) {
    case RpcShape::Form: return "form";
    case RpcShape::Direct: return "direct";
    // Leaves the switch for the shared return below, which also covers a value outside the
    // enumeration. Without a default label the compiler can warn when a new enumerator is not
    // handled.
    case RpcShape::Unknown: break;
  }
  return "unknown";
}

std::string_view verdictName(RpcCheck::Verdict verdict) {
  switch (verdict) {
    case RpcCheck::Verdict::Passed: return "passed";
    case RpcCheck::Verdict::Failed: return "failed";
    case RpcCheck::Verdict::Skipped: break;
  }
  return "skipped";
}

std::string_view signatureVerdictName(SignatureVerdict verdict) {
  switch (verdict) {
    case SignatureVerdict::Unsigned: return "unsigned";
    case SignatureVerdict::Good: return "good";
    case SignatureVerdict::Wrong: return "wrong";
    case SignatureVerdict::UnknownKey: return "unknown-key";
    case SignatureVerdict::Unchecked: break;
  }
  return "unchecked";
}

// A skipped check does not count against the call, and neither does a missing signature. One
// passed and one skipped check with Unsigned give true; the same checks with Unchecked give false,
// as a signature that could not be judged is not a pass.
bool RpcCall::passed() const {
  for (const RpcCheck& check : checks) {
    if (check.verdict == RpcCheck::Verdict::Failed) return false;
  }
  return !rejected && signature != SignatureVerdict::Wrong && signature != SignatureVerdict::UnknownKey &&
         signature != SignatureVerdict::Unchecked;
}

// --- Gateway -------------------------------------------------------------------

Gateway::Gateway(GatewayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Runs while `impl_` is still alive, since members are destroyed only after the destructor's body.
Gateway::~Gateway() { stop(); }

bool Gateway::isRunning() const { return impl_->running.load(); }

int Gateway::port() const { return impl_->port; }

std::string Gateway::baseURL() const {
  const std::string& host = impl_->options.host;
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(impl_->options.tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(impl_->port);
}

// The path is appended as it is, so it has to bring its own leading slash.
std::string Gateway::url(std::string_view path) const { return baseURL() + std::string(path); }

const GatewayOptions& Gateway::options() const { return impl_->options; }

std::string Gateway::databasePath() const {
  if (!impl_->options.databasePath.empty()) return impl_->options.databasePath;
  return platform::homeDirectory() + "/gateway.db";
}

std::string Gateway::caCertificatePath() const { return impl_->caFile; }

// The signer holds the secret and `signKeys` only the names for signAppKeys(), so both must change
// together. The signer is updated before the mutex is taken; for a moment it can know a key that
// the list does not show yet.
void Gateway::setSignSecret(const std::string& appKey, std::string secret) {
  impl_->signer->setSecret(appKey, std::move(secret));
  std::lock_guard lock(impl_->mutex);
  impl_->signKeys.insert(appKey);
}

void Gateway::removeSignSecret(const std::string& appKey) {
  impl_->signer->removeSecret(appKey);
  std::lock_guard lock(impl_->mutex);
  impl_->signKeys.erase(appKey);
}

std::vector<std::string> Gateway::signAppKeys() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->signKeys.begin(), impl_->signKeys.end()};
}

void Gateway::releaseGate(const std::string& gate) {
  {
    std::lock_guard lock(impl_->mutex);
    // Creates the gate if nobody has used it yet, so a release that comes before the first held
    // answer is remembered.
    impl_->gates[gate].open = true;
  }
  impl_->changed.notifyAll();
}

std::size_t Gateway::heldAtGate(const std::string& gate) const {
  std::lock_guard lock(impl_->mutex);
  // Uses find() because operator[] would add a gate merely by asking, and would not compile on the
  // const map.
  const auto found = impl_->gates.find(gate);
  return found == impl_->gates.end() ? 0 : found->second.held;
}

bool Gateway::waitForGate(const std::string& gate, std::size_t count, double timeoutSeconds) const {
  std::unique_lock lock(impl_->mutex);
  const auto held = [&] {
    const auto found = impl_->gates.find(gate);
    return found == impl_->gates.end() ? std::size_t{0} : found->second.held;
  };
  // Stopping ends the wait early, so the count is tested again to tell success from a timeout or a
  // stop: waiting for 2 while 1 is held when the gateway stops gives false.
  return impl_->changed.waitFor(lock, timeoutSeconds, [&] { return held() >= count || impl_->stopping.load(); }) &&
         held() >= count;
}

void Gateway::script(Endpoint endpoint, ScriptedAnswer answer, int times) {
  std::lock_guard lock(impl_->mutex);
  // Appends behind answers already queued; a `times` of zero or less adds nothing.
  for (int i = 0; i < times; ++i) impl_->scripts[indexOf(endpoint)].push_back(answer);
}

void Gateway::script(Endpoint endpoint, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  for (auto& answer : answers) impl_->scripts[indexOf(endpoint)].push_back(std::move(answer));
}

std::vector<ScriptedAnswer> Gateway::pendingScript(Endpoint endpoint) const {
  std::lock_guard lock(impl_->mutex);
  const auto& queue = impl_->scripts[indexOf(endpoint)];
  return {queue.begin(), queue.end()};
}

void Gateway::clearScripts() {
  std::lock_guard lock(impl_->mutex);
  for (auto& queue : impl_->scripts) queue.clear();
}

// Checks the text before taking the lock, so a bad profile leaves the current one in place. The
// original text is kept, not a rewritten form, and profile() hands back exactly these bytes.
platform::Result<bool> Gateway::setProfile(std::string json) {
  auto decoded = Value::fromJson(json);
  if (!decoded || !decoded.value().isDictionary()) {
    return platform::Result<bool>::failure("the profile is not a JSON object");
  }
  std::lock_guard lock(impl_->mutex);
  impl_->profile = std::move(json);
  return true;
}

std::string Gateway::profile() const {
  std::lock_guard lock(impl_->mutex);
  // An empty string stands for "none set" and selects the default; setProfile() cannot store one,
  // as empty text is not a JSON object.
  return impl_->profile.empty() ? std::string(kDefaultProfile) : impl_->profile;
}

// Without a store the result is an empty list, which callers cannot tell from a store that holds
// nothing. The four queries below behave the same way.
std::vector<Upload> Gateway::uploads(const RecordFilter& filter) const {
  return impl_->store ? impl_->store->uploads(filter) : std::vector<Upload>();
}

std::vector<Record> Gateway::records(const RecordFilter& filter) const {
  return impl_->store ? impl_->store->records(filter) : std::vector<Record>();
}

std::vector<ConfigQuery> Gateway::configQueries() const {
  return impl_->store ? impl_->store->configQueries() : std::vector<ConfigQuery>();
}

std::vector<RpcCall> Gateway::rpcCalls() const {
  return impl_->store ? impl_->store->rpcCalls() : std::vector<RpcCall>();
}

std::vector<FileRequest> Gateway::fileRequests() const {
  return impl_->store ? impl_->store->fileRequests() : std::vector<FileRequest>();
}

std::size_t Gateway::requestCount(Endpoint endpoint) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts[indexOf(endpoint)];
}

// Counts run from the last reset(), not from this call, so requests that have already arrived
// satisfy the wait. As in waitForGate(), the second test separates success from a timeout or a
// stop.
bool Gateway::waitForRequests(Endpoint endpoint, std::size_t count, double timeoutSeconds) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.waitFor(lock, timeoutSeconds, [&] {
    return impl_->counts[indexOf(endpoint)] >= count || impl_->stopping.load();
  }) && impl_->counts[indexOf(endpoint)] >= count;
}

// Clears the store first, outside the mutex; a failure there is reported and the state in memory
// is reset all the same. The profile returns to its initial text, not to the built-in default.
void Gateway::reset() {
  if (impl_->store) {
    if (auto cleared = impl_->store->clear(); !cleared) {
      platform::reportDiagnostic("gateway", "cannot clear the database: " + cleared.error());
    }
  }
  std::lock_guard lock(impl_->mutex);
  for (auto& queue : impl_->scripts) queue.clear();
  impl_->counts = {};
  impl_->profile = impl_->initialProfile;
  impl_->gates.clear();
  // Erasing a gate also erases its `open` flag, so held answers need another sign that they may
  // go. The new epoch is that sign, and the notification makes them look.
  ++impl_->gateEpoch;
  impl_->changed.notifyAll();
}

// Parses only to check; the caller gets the file's text unchanged.
platform::Result<std::string> loadProfileFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Result<std::string>::failure("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto decoded = Value::fromJson(text.str());
  if (!decoded || !decoded.value().isDictionary()) {
    // A parser message exists only when parsing failed. A file holding [1] parses well and is
    // refused for its type, so nothing is appended.
    return platform::Result<std::string>::failure(path + " does not hold a JSON object" +
                                                  (decoded ? std::string() : ": " + decoded.error()));
  }
  return text.str();
}

}  // namespace gateway

// ThreadSanitizer: cpp-httplib comes from the system as an uninstrumented
// shared library, so the sanitizer sees the memory it touches through
// memcpy/memcmp but none of its synchronisation (the initialisation of its
// function-local statics among it), and reports races between the gateway's
// connection workers inside it. Programs that link the gateway take these
// reports as noise.
#if defined(__SANITIZE_THREAD__)
#define GATEWAY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse the call in the
// same condition as defined().
#define GATEWAY_TSAN 1
#endif
#endif
#if defined(GATEWAY_TSAN)
// The sanitizer's runtime looks this function up by its unmangled name, hence the C linkage.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif
