// The RPC endpoint (POST …mgw.htm): stores the call and, unless scripted
// otherwise, answers an echo of what arrived.

#include "GatewayImpl.h"
#include "Request.h"
#include "gateway/Json.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"

namespace gateway {

using platform::Value;

void Gateway::Impl::handleRpc(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
  RpcCall call;
  call.receivedAt = platform::wallTime();
  call.method = req.method;
  call.path = req.path;
  call.query = rawQuery(req.target);
  call.headers = currentRequest().headers;
  const std::string encoding = requestHeader("Content-Encoding").value_or("");
  call.gzip = encoding.find("gzip") != std::string::npos;

  BodyRead body = readBody(req, res, reader, options.maxBodyBytes);
  AnswerPlan own;
  if (!body.ok) {
    call.rejected = true;
    call.reason = body.error;
    own = errorPlan(body.status, body.error);
  } else {
    call.body = std::move(body.data);
    // The echo: what arrived, for transport tests to assert on.
    Value echo = toValue(call);
    if (auto map = echo.asDictionary()) {
      map->remove("id");
      map->remove("receivedAt");
      map->remove("rejected");
      map->remove("reason");
      map->remove("answer");
    }
    own.body = jsonText(echo);
  }
  const AnswerPlan answer = plan(Endpoint::Rpc, std::move(own));
  call.answer = answer.info();
  if (auto stored = store->addRpcCall(call); !stored) {
    platform::reportDiagnostic("gateway", "cannot store an RPC call: " + stored.error());
  }
  counted(Endpoint::Rpc);
  deliver(answer, res);
}

}  // namespace gateway
