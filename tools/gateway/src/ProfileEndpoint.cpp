// The switch profile endpoint (GET …loggw/logConfig.do): answers the profile
// set on the gateway and stores the query it came with.

#include "GatewayImpl.h"
#include "Request.h"
#include "gateway/Codec.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"

namespace gateway {

void Gateway::Impl::handleConfig(const httplib::Request& req, httplib::Response& res) {
  ConfigQuery query;
  query.receivedAt = platform::wallTime();
  query.path = req.path;
  query.query = rawQuery(req.target);
  query.params = parseQuery(query.query);
  query.headers = currentRequest().headers;
  const auto param = [&](std::string_view name) -> std::optional<std::string> {
    // Names match in exact case and the first match wins. A parameter sent with an empty value
    // gives "", while a missing one gives nullopt, so the two stay distinct in the store.
    for (const auto& [key, value] : query.params) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  query.userId = param("userId");
  query.productId = param("productId");
  query.productVersion = param("productVersion");

  AnswerPlan own;
  {
    // The lock covers just the copy of the profile; planning, storing and delivering run without
    // it.
    std::lock_guard lock(mutex);
    own.body = profile;
  }
  const AnswerPlan answer = plan(Endpoint::Config, std::move(own));
  query.answer = answer.info();
  // A failed store is reported and the client still gets its profile.
  if (auto stored = store->addConfigQuery(query); !stored) {
    platform::reportDiagnostic("gateway", "cannot store a profile query: " + stored.error());
  }
  counted(Endpoint::Config);
  deliver(answer, res);
}

}  // namespace gateway
