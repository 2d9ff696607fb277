#pragma once
// What every endpoint reads of the request it answers: the raw headers as
// they arrived, the query, a bounded body, and the JSON error answer.

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "GatewayImpl.h"
#include "gateway/Records.h"

namespace gateway {

/// What the calling worker knows of the request it is handling.
struct RequestContext {
  HeaderList headers;
  /// The request reached a handler (or was answered before routing).
  bool routed = false;
};
/// The request of the calling worker thread.
RequestContext& currentRequest();

/// The first header `name` (any case) of the current request, as it arrived.
std::optional<std::string> requestHeader(std::string_view name);

/// The part of a request target after "?", "" without one.
std::string rawQuery(const std::string& target);

/// {"code": code, "message": message}
std::string errorBody(int code, std::string_view message);
AnswerPlan errorPlan(int status, std::string_view message);

struct BodyRead {
  std::string data;
  bool ok = true;
  int status = 0;
  std::string error;
};

/// Reads the request body through httplib (which undoes a Content-Encoding),
/// never keeping more than `max` bytes.
BodyRead readBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                  std::size_t max);

}  // namespace gateway
