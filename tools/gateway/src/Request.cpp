/*
 * Gives the endpoints their view of the current request and builds JSON error answers. Headers
 * come from a context held per worker thread, so requestHeader() must run on the thread that
 * handles the request. readBody() reports failure in its result, which callers turn into an answer
 * with errorPlan().
 */
#include "Request.h"

#include "Connection.h"
#include "gateway/Json.h"

namespace gateway {

using platform::Dictionary;
using platform::Value;

RequestContext& currentRequest() {
  // The object outlives a request and keeps its contents until they are overwritten.
  thread_local RequestContext request;
  return request;
}

std::optional<std::string> requestHeader(std::string_view name) { return findHeader(currentRequest().headers, name); }

std::string rawQuery(const std::string& target) {
  const auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::string errorBody(int code, std::string_view message) {
  return jsonText(Value(Dictionary{{"code", code}, {"message", textValue(message)}}));
}

AnswerPlan errorPlan(int status, std::string_view message) {
  AnswerPlan plan;
  plan.status = status;
  plan.body = errorBody(status, message);
  return plan;
}

BodyRead readBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                  std::size_t max) {
  BodyRead read;
  if (!reader || (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))) {
    read.data = req.body;
    return read;
  }
  bool tooLarge = false;
  bool ok = false;
  try {
    ok = (*reader)([&](const char* data, size_t length) {
      // Subtracting cannot wrap, as the data held never exceeds max. With max 10 and 8 bytes held,
      // a piece of 3 is refused because 3 > 2.
      if (length > max - read.data.size()) {
        tooLarge = true;
        return false;
      }
      read.data.append(data, length);
      return true;
    });
  } catch (const std::exception& error) {
    ok = false;
  }
  if (tooLarge || !ok) {
    read.ok = false;
    if (tooLarge || res.status == 413) {
      read.status = 413;
      read.error = "body exceeds " + std::to_string(max) + " bytes";
    } else {
      read.status = res.status == 413 || res.status == 415 ? res.status : 400;
      const std::string encoding = req.get_header_value("Content-Encoding");
      read.error =
          encoding.empty() ? "could not read the body" : "could not read the body (Content-Encoding " + encoding + ")";
    }
    read.data.clear();
    // The rest of the body is still on the socket.
    if (auto* connection = Connection::current()) connection->closeAfterResponse();
  }
  // Clears the status that httplib may have set while reading; callers use read.status instead.
  res.status = -1;
  return read;
}

}  // namespace gateway
