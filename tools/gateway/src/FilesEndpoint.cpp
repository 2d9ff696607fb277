// The download endpoint (GET /files/…): files below the files directory,
// whole or by one byte range.

#include <sys/stat.h>

#include <filesystem>

#include "GatewayImpl.h"
#include "Request.h"
#include "gateway/Codec.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"

namespace gateway {

// Each stage either fills `own` with a refusal and leaves `full` empty, or passes a path on, so a
// non-empty `full` means that no check has failed yet. The request is stored before counted() and
// deliver() run.
void Gateway::Impl::handleFiles(const httplib::Request& req, httplib::Response& res, bool rangeRefused) {
  FileRequest request;
  request.receivedAt = platform::wallTime();
  request.method = req.method;
  request.path = req.path;
  request.headers = currentRequest().headers;
  request.range = requestHeader("Range");

  AnswerPlan own;
  const auto relative = safeRelativePath(std::string_view(req.path).substr(std::string_view("/files/").size()));
  std::filesystem::path full;
  std::error_code error;
  if (filesRoot.empty()) {
    own = errorPlan(404, "no files directory");
  } else if (!relative) {
    own = errorPlan(403, "path outside the files directory");
  } else {
    // Resolves symbolic links, so a link inside the directory is judged by where it leads. A
    // missing tail is no error here; stat() below turns it into a 404.
    full = std::filesystem::weakly_canonical(filesRoot / *relative, error);
    const auto& root = filesRoot.native();
    const auto& target = full.native();
    // The separator test keeps siblings out: with root "/srv/files", the target "/srv/files2/a"
    // shares the prefix but has '2' at index 10. The size test comes first so that this index
    // exists, and it refuses the root itself.
    if (error || target.size() <= root.size() || target.compare(0, root.size(), root) != 0 ||
        target[root.size()] != '/') {
      own = errorPlan(403, "path outside the files directory");
      full.clear();
    }
  }
  // A scripted answer may stand in for the request's own "Range" header.
  std::optional<ScriptedAnswer> script = takeScript(Endpoint::Files);
  const std::string rangeHeader = script && script->range ? *script->range : request.range.value_or("");
  struct stat info {};
  if (!full.empty()) {
    if (::stat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      own = errorPlan(404, "no such file");
      full.clear();
    }
  }
  if (!full.empty()) {
    const auto total = static_cast<std::uint64_t>(info.st_size);
    request.total = total;
    RangeDecision range = decideRange(rangeHeader, total);
    if (rangeRefused) range.kind = RangeDecision::Kind::Unsatisfiable;
    own.contentType = "application/octet-stream";
    own.headers.emplace_back("Accept-Ranges", "bytes");
    switch (range.kind) {
      case RangeDecision::Kind::Full:
        own.status = 200;
        own.file = full;
        own.offset = 0;
        own.length = total;
        request.first = 0;
        // An empty file has no last byte, and 0 - 1 would wrap around in unsigned arithmetic.
        request.last = total ? total - 1 : 0;
        break;
      case RangeDecision::Kind::Partial:
        own.status = 206;
        own.file = full;
        own.offset = range.first;
        // Both ends are inclusive: bytes 100 to 199 make a length of 100.
        own.length = range.last - range.first + 1;
        own.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" + std::to_string(total));
        request.first = range.first;
        request.last = range.last;
        break;
      case RangeDecision::Kind::Unsatisfiable: {
        const HeaderList headers = own.headers;
        own = errorPlan(416, "range not satisfiable");
        own.headers = headers;
        own.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        break;
      }
    }
  }
  const AnswerPlan answer = plan(std::move(script), std::move(own));
  request.answer = answer.info();
  if (auto stored = store->addFileRequest(request); !stored) {
    platform::reportDiagnostic("gateway", "cannot store a file request: " + stored.error());
  }
  counted(Endpoint::Files);
  deliver(answer, res);
}

}  // namespace gateway
