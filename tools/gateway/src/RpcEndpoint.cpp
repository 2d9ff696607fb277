// The RPC endpoint (POST …mgw.htm). It tells the two request shapes apart
// (a form body, or the "Operation-Type" header), checks the call (the
// Content-Length against the body, gzip, the form, the signature recomputed
// with the secret of its app key), stores it with every verdict and answers
// it: as scripted for its operation type, or with result status 1000 and the
// request data as the result, in the shape of the call. A call that fails a
// check is answered all the same, so tests see what the client does next.

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "GatewayImpl.h"
#include "Request.h"
#include "gateway/Codec.h"
#include "gateway/Json.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"

namespace gateway {

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

using Verdict = RpcCheck::Verdict;

// --- Reading the call ------------------------------------------------------------

int hexDigit(char c) {
  // Gives 0 to 15, or -1 for another character, which strictFormDecode() treats as a malformed
  // escape.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text` ('+' is a space); nothing for a malformed escape.
std::optional<std::string> strictFormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape cut short by the end of the text gives -1 here, so "%4" is refused without
      // reading past the end. "%41" gives 4 * 16 + 1 = 65, the letter A.
      const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The pairs that could be read are kept even when a problem is set, so a faulty form can still be
// stored and answered.
struct FormRead {
  HeaderList params;
  std::string problem;  // empty: the form parsed
};

// The pairs of a form body, in order. Each piece must be name=value with a
// name, valid escapes and UTF-8 text; no name may come twice.
FormRead readForm(std::string_view body) {
  FormRead form;
  std::size_t start = 0;
  // The bound includes body.size() so that an empty last piece is seen. After the last piece start
  // becomes size + 1, which ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view piece = body.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) {
      // An empty piece at the very end is accepted, so an empty body and "a=1&" raise no problem,
      // whereas "a=1&&b=2" does.
      if (end == body.size()) break;
      form.problem = "an empty parameter";
      continue;
    }
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      form.problem = "a parameter without a name or '=': \"" + std::string(piece.substr(0, 40)) + "\"";
      continue;
    }
    auto name = strictFormDecode(piece.substr(0, eq));
    auto value = strictFormDecode(piece.substr(eq + 1));
    if (!name || !value) {
      // Quotes the name as it was sent, since its decoded form may not exist; the cut at 40 bytes
      // keeps the message short.
      form.problem = "a malformed escape in \"" + std::string(piece.substr(0, std::min<std::size_t>(eq, 40))) + "\"";
      continue;
    }
    // Unlike the cases above, this does not skip the pair: it is noted as a problem and still
    // added to params.
    if (!isValidUtf8(*name) || !isValidUtf8(*value)) {
      form.problem = "parameter \"" + sanitizeUtf8(*name) + "\" is not UTF-8 text";
    }
    // Looks at the pairs before this one, so it must run before the pair is added. An earlier
    // problem is not replaced by this one, and both copies stay in params.
    if (findHeader(form.params, *name) && form.problem.empty()) {
      form.problem = "parameter \"" + *name + "\" sent twice";
    }
    form.params.emplace_back(std::move(*name), std::move(*value));
  }
  return form;
}

// Returns the first match in exact case, so "operationtype" does not stand in for "operationType".
std::optional<std::string> exactParam(const HeaderList& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// A JSON text as its value; text that is not JSON stays a string.
Value jsonOrText(const std::string& text) {
  // Text such as 12 or true also parses as JSON, so it comes back as a number or a boolean rather
  // than a string.
  auto parsed = Value::fromJson(text);
  return parsed ? parsed.value() : textValue(text);
}

bool isFormContentType(const std::string& type) {
  // Lowercased and compared by prefix, so a type followed by "; charset=utf-8" still counts as a
  // form. The unsigned char parameter matters because tolower() is undefined for negative values
  // other than EOF.
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("application/x-www-form-urlencoded");
}

// --- The signature ---------------------------------------------------------------

struct SignatureCheck {
  SignatureVerdict verdict = SignatureVerdict::Unchecked;
  // An empty detail means there is nothing to add to the verdict; recordSignature() then shows the
  // verdict's name.
  std::string appKey, kind, text, detail;
};

// Checks `sent` over `text`: with the secret of the named app key first, then
// with every other key the gateway knows (the client may sign with a key it
// does not name).
SignatureCheck checkSignature(host::ReferenceSignatureComp& signer, const std::vector<std::string>& knownKeys,
                              const std::string& text, const std::string& sent, const std::string& namedKey,
                              bool atlas) {
  // Finds the signing key by recomputing the signature for each candidate and comparing it with
  // the one sent. The kind is fixed by atlas for the whole search, so a signature of the other
  // kind is not recognised under any key.
  SignatureCheck check;
  check.text = text;
  check.kind = atlas ? "atlas" : "common";
  const int type = atlas ? host::OPEN_ENUM_SIGN_ATLAS : host::OPEN_ENUM_SIGN_COMMON_MD5;
  std::map<std::string, std::string> params{{std::string(host::OPEN_KEY_SIGN_INPUT), text}};
  if (atlas) params[std::string(host::OPEN_KEY_SIGN_ATLAS)] = "a";
  const auto signatureFor = [&](const std::string& key) {
    return signer.signRequest(host::OpenWardexParamContext::createParamContextWithAppKey(key, params, type), {});
  };
  // The named key is tried only if the signer has its secret. This flag also decides below whether
  // a mismatch is reported as Wrong or as UnknownKey.
  const bool namedKnown = !namedKey.empty() && signer.hasSecret(namedKey);
  if (namedKnown && signatureFor(namedKey) == sent) {
    check.verdict = SignatureVerdict::Good;
    check.appKey = namedKey;
    return check;
  }
  for (const std::string& key : knownKeys) {
    // The named key is passed over here, as it has had its turn above.
    if (key != namedKey && signatureFor(key) == sent) {
      check.verdict = SignatureVerdict::Good;
      check.appKey = key;
      // Still a Good verdict, but the detail records that the signing key differs from the one the
      // request named.
      check.detail =
          "signed with app key " + key + ", not the one named (" + (namedKey.empty() ? "none" : namedKey) + ")";
      return check;
    }
  }
  // Nothing matched, so the result carries the key the call named, which may be empty.
  check.appKey = namedKey;
  if (namedKnown) {
    check.verdict = SignatureVerdict::Wrong;
    check.detail = "the signature is not the " + check.kind + " signature of app key " + namedKey;
  } else {
    check.verdict = SignatureVerdict::UnknownKey;
    check.detail = namedKey.empty() ? "no app key named, and no known key gives this signature"
                                    : "signed with app key " + namedKey + ", which has no secret here";
  }
  return check;
}

// --- The answer -------------------------------------------------------------------

constexpr std::string_view kHeaderUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

std::string percentEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, not characters: "é" in UTF-8 is the bytes C3 A9 and becomes "%C3%A9". A space
  // becomes "%20", not "+".
  for (const char c : text) {
    if (kHeaderUnreserved.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Where char is signed, a byte above 0x7F would be negative, and shifting it would index
      // outside the digit table.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0f];
    }
  }
  return out;
}

// `text` (UTF-8) in `charset`; nothing when iconv does not know it or cannot write a character.
std::optional<std::string> convertCharset(const std::string& text, const std::string& charset) {
  iconv_t converter = ::iconv_open(charset.c_str(), "UTF-8");
  // iconv_open() signals failure with -1 cast to iconv_t, not with a null pointer.
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Room for four output bytes per input byte, plus 16 that leave space for a byte order mark even
  // when the text is empty. Should a charset need more, iconv() fails and the caller gets nullopt
  // instead of a cut text.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* to = out.data();
  std::size_t outLeft = out.size();
  const std::size_t converted = ::iconv(converter, &in, &inLeft, &to, &outLeft);
  ::iconv_close(converter);
  if (converted == static_cast<std::size_t>(-1)) return std::nullopt;
  // outLeft is the unused tail: 3 letters written as 3 bytes leave 25 of the 28 bytes, so the size
  // becomes 3.
  out.resize(out.size() - outLeft);
  return out;
}

// The result fields in the shape of the call: an envelope body, or headers and a raw body.
void layResult(const RpcResultFields& fields, RpcShape shape, AnswerPlan& plan) {
  // A field that is not set leaves no trace in either shape. In the direct shape the texts become
  // headers, percent-encoded if the fields ask for it, and the result becomes the whole body
  // exactly as given.
  if (shape == RpcShape::Direct) {
    const auto header = [&](const char* name, const std::string& value) {
      plan.headers.emplace_back(name, fields.percentEncodeHeaders ? percentEncode(value) : value);
    };
    if (fields.resultStatus) plan.headers.emplace_back("Result-Status", std::to_string(*fields.resultStatus));
    if (fields.memo) header("Memo", *fields.memo);
    if (fields.tips) header("Tips", *fields.tips);
    if (fields.alert) header("alert", *fields.alert);
    if (fields.controlJson) header("Control", *fields.controlJson);
    plan.body = fields.resultJson.value_or("");
    return;
  }
  Dictionary envelope;
  if (fields.resultStatus) envelope.set("resultStatus", *fields.resultStatus);
  if (fields.memo) envelope.set("memo", textValue(*fields.memo));
  if (fields.tips) envelope.set("tips", textValue(*fields.tips));
  if (fields.alert) envelope.set("alert", textValue(*fields.alert));
  // The control and result texts are parsed first, so they nest in the envelope as JSON values; a
  // text that does not parse is added as a string.
  if (fields.controlJson) envelope.set("control", jsonOrText(*fields.controlJson));
  if (fields.resultJson) envelope.set("result", jsonOrText(*fields.resultJson));
  plan.body = jsonText(Value(std::move(envelope)));
}

}  // namespace

// Reads the body, has checkRpc() fill in the call, builds the default answer from the call and
// lets a script alter it. The record is stored after the answer is settled, because it includes
// that answer, and before the answer is delivered.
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

  BodyRead read = readBody(req, res, reader, options.maxBodyBytes);
  AnswerPlan own;
  if (!read.ok) {
    call.rejected = true;
    call.reason = read.error;
    own = errorPlan(read.status, read.error);
  } else {
    call.rawBody = std::move(read.data);
    // body starts as a copy and checkRpc() replaces it with the inflated data, while rawBody keeps
    // what readBody() returned for the length check.
    call.body = call.rawBody;
    checkRpc(call);
    own = ownRpcAnswer(call);
  }

  AnswerPlan answer = std::move(own);
  // A body that could not be read has not been through checkRpc(), so there is no operation type
  // from it to find a script by; the error answer stands.
  if (!call.rejected) {
    if (auto script = takeScript(Endpoint::Rpc, &call.operationType)) answer = scriptedRpcAnswer(call, *script, answer);
  }
  call.answer = answer.info();
  call.answerHeaders = answer.headers;
  // The plan holds the content type apart from its headers, so it is put first in the stored list
  // to make that list complete.
  call.answerHeaders.insert(call.answerHeaders.begin(), {"Content-Type", answer.contentType});
  if (auto stored = store->addRpcCall(call); !stored) {
    platform::reportDiagnostic("gateway", "cannot store an RPC call: " + stored.error());
  }
  counted(Endpoint::Rpc);
  deliver(answer, res);
}

// Appends one entry to call.checks per check and does not stop at a failure, so later steps must
// cope with input that failed earlier. The order matters: the body has to be inflated before the
// shape, the form and the signature are worked out from it.
void Gateway::Impl::checkRpc(RpcCall& call) {
  // Content-Length: every one sent must be the length of the body on the wire.
  {
    RpcCheck check{"content-length", Verdict::Passed, {}};
    std::size_t sent = 0;
    for (const auto& [name, value] : call.headers) {
      if (!equalsIgnoreCase(name, "Content-Length")) continue;
      ++sent;
      // Compared as text, so "012" fails for a body of 12 bytes although the number is the same.
      if (value != std::to_string(call.rawBody.size())) {
        check.verdict = Verdict::Failed;
        check.detail = "Content-Length " + value + ", body " + std::to_string(call.rawBody.size()) + " bytes";
      }
    }
    if (sent == 0) {
      check.verdict = Verdict::Failed;
      check.detail = "no Content-Length (body of " + std::to_string(call.rawBody.size()) + " bytes)";
    } else if (sent > 1 && check.verdict == Verdict::Passed) {
      // Repeated fields that agree still pass; the detail just records how many there were.
      check.detail = std::to_string(sent) + " Content-Length fields";
    }
    call.checks.push_back(std::move(check));
  }

  // Content-Encoding: gzip is undone here; no other coding is taken.
  {
    RpcCheck check{"gzip", Verdict::Skipped, {}};
    const std::string encoding = findHeader(call.headers, "Content-Encoding").value_or("");
    if (call.gzip) {
      // If inflating fails, call.body stays as it was and the steps below work on those bytes.
      auto inflated = gunzip(call.rawBody, options.maxBodyBytes);
      if (inflated) {
        check.verdict = Verdict::Passed;
        check.detail =
            std::to_string(call.rawBody.size()) + " bytes inflate to " + std::to_string(inflated.value().size());
        // Moves the data out, so the size for the detail has to be taken before this.
        call.body = std::move(inflated).value();
      } else {
        check.verdict = Verdict::Failed;
        check.detail = inflated.error();
      }
    } else if (!encoding.empty() && !equalsIgnoreCase(encoding, "identity")) {
      // No coding, or "identity", leaves the check as Skipped.
      check.verdict = Verdict::Failed;
      check.detail = "Content-Encoding " + encoding + " is not taken";
    }
    call.checks.push_back(std::move(check));
  }

  // The shape.
  const auto operationTypeHeader = findHeader(call.headers, "Operation-Type");
  const std::string contentType = findHeader(call.headers, "Content-Type").value_or("");
  FormRead form;
  // The header decides alone: with it the call is Direct even if its body looks like a form, and
  // the form is not parsed.
  if (operationTypeHeader) {
    call.shape = RpcShape::Direct;
    call.operationType = *operationTypeHeader;
  } else {
    form = readForm(call.body);
    // Either sign is enough, so a form sent without its content type is still recognised by its
    // operationType. With neither, the shape keeps its initial value and the last branch below
    // records the failure.
    if (isFormContentType(contentType) || exactParam(form.params, "operationType")) call.shape = RpcShape::Form;
  }

  std::vector<std::string> knownKeys;
  {
    std::lock_guard lock(mutex);
    // Copied under the lock so that the signatures, which may take one computation per key, are
    // worked out without holding it.
    knownKeys.assign(signKeys.begin(), signKeys.end());
  }
  const std::string namedKey =
      findHeader(call.headers, "appkey").value_or(findHeader(call.headers, "AppId").value_or(""));
  // A custom app key ("appkey") always signs with the common kind.
  const bool atlas = !findHeader(call.headers, "appkey") && findHeader(call.headers, "SignType") == "1";
  // Adds the signature entry for the form and direct shapes, signed or not. An unsigned call is
  // Skipped rather than Failed; of the verdicts, Good alone passes.
  const auto recordSignature = [&](std::optional<SignatureCheck> result) {
    RpcCheck check{"signature", Verdict::Skipped, {}};
    if (!result) {
      call.signature = SignatureVerdict::Unsigned;
      check.detail = "unsigned";
    } else {
      call.signature = result->verdict;
      call.signAppKey = result->appKey;
      call.signKind = result->kind;
      call.signText = result->text;
      check.verdict = result->verdict == SignatureVerdict::Good ? Verdict::Passed : Verdict::Failed;
      check.detail = result->detail.empty() ? std::string(signatureVerdictName(result->verdict)) : result->detail;
    }
    call.checks.push_back(std::move(check));
  };

  if (call.shape == RpcShape::Form) {
    RpcCheck check{"form", Verdict::Passed, {}};
    const auto operationType = exactParam(form.params, "operationType");
    const auto requestData = exactParam(form.params, "requestData");
    if (!form.problem.empty()) {
      check.verdict = Verdict::Failed;
      check.detail = form.problem;
    } else if (!operationType || !requestData) {
      check.verdict = Verdict::Failed;
      check.detail = !operationType ? "no operationType parameter" : "no requestData parameter";
    }
    // A missing parameter gives "", and that is the operation type handleRpc() then looks up a
    // script with.
    call.operationType = operationType.value_or("");
    Dictionary decoded{{"params", toValue(form.params)}};
    // ownRpcAnswer() reads this entry back out of decodedJson to echo it as the result, so the
    // name has to match there.
    if (requestData) decoded.set("requestData", jsonOrText(*requestData));
    call.decodedJson = jsonText(Value(std::move(decoded)));
    call.checks.push_back(std::move(check));

    // v1: the parameters but "sign", sorted by name, joined as name=value with "&".
    if (const auto sign = exactParam(form.params, "sign")) {
      HeaderList sorted;
      for (const auto& pair : form.params) {
        // The signed text uses the decoded names and values, not the escapes that came in the
        // body.
        if (pair.first != "sign") sorted.push_back(pair);
      }
      // Sorts by byte value, so capitals come before small letters, and equal names keep the order
      // they were sent in. The form "b=2&sign=x&a=1" gives the text "a=1&b=2".
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string text;
      for (const auto& [name, value] : sorted) {
        if (!text.empty()) text += '&';
        text += name + "=" + value;
      }
      recordSignature(checkSignature(*signer, knownKeys, text, *sign, namedKey, atlas));
    } else {
      recordSignature(std::nullopt);
    }
  } else if (call.shape == RpcShape::Direct) {
    // The UTF-8 test comes first, so binary data such as protobuf goes to base64 without a parse.
    // The two keys, "json" and "base64", tell a reader which form was stored.
    call.decodedJson = jsonText(Value(isValidUtf8(call.body) && Value::fromJson(call.body)
                                          ? Dictionary{{"json", Value::fromJson(call.body).value()}}
                                          : Dictionary{{"base64", base64Encode(call.body)}}));
    // v2: "Operation-Type=…&Request-Data=<Base64 of the body>&Ts=…".
    if (const auto sign = findHeader(call.headers, "Sign")) {
      std::string text;
      // An empty operation type is left out along with its "&". With type "op", the body "hi" and
      // Ts 5, the text is "Operation-Type=op&Request-Data=aGk=&Ts=5".
      if (!call.operationType.empty()) text = "Operation-Type=" + call.operationType;
      text += (text.empty() ? "" : "&") + std::string("Request-Data=") + base64Encode(call.body);
      // A missing Ts header still adds "&Ts=" with nothing after it.
      text += "&Ts=" + findHeader(call.headers, "Ts").value_or("");
      recordSignature(checkSignature(*signer, knownKeys, text, *sign, namedKey, atlas));
    } else {
      recordSignature(std::nullopt);
    }
  } else {
    call.decodedJson = jsonText(Value(Dictionary{{"text", textValue(call.body)}}));
    call.checks.push_back(
        {"form", Verdict::Failed, "neither a form body with operationType nor an Operation-Type header"});
  }
}

// Echoes the request as a success: the direct shape returns the body itself, after any inflating,
// and other shapes return an envelope with the request data as its result.
AnswerPlan Gateway::Impl::ownRpcAnswer(const RpcCall& call) {
  AnswerPlan plan;
  if (call.shape == RpcShape::Direct) {
    const std::string type = findHeader(call.headers, "Content-Type").value_or("");
    plan.headers.emplace_back("Result-Status", "1000");
    plan.body = call.body;
    // Other request types are not echoed; the plan's default content type stays.
    if (type.starts_with("application/protobuf")) plan.contentType = "application/protobuf";
    return plan;
  }
  Dictionary envelope{{"resultStatus", 1000}};
  if (auto decoded = Value::fromJson(call.decodedJson); decoded && decoded.value().asDictionary()) {
    const Value data = decoded.value().asDictionary()->get("requestData");
    // A call without request data, or one with neither shape, gets an envelope that holds just the
    // status.
    if (!data.isNothing()) envelope.set("result", data);
  }
  plan.body = jsonText(Value(std::move(envelope)));
  return plan;
}

// Applies the script in steps that build on each other: result fields, then a literal body, then
// content type and headers, and last the charset, which needs the final body and type.
AnswerPlan Gateway::Impl::scriptedRpcAnswer(const RpcCall& call, const ScriptedAnswer& script, AnswerPlan own) {
  AnswerPlan plan = std::move(own);
  plan.scripted = true;
  // If the script sets neither an answer nor result fields, the default status, headers and body
  // stay, and the script adds its headers, charset, delay or drop to them. Otherwise the default
  // is cleared first, so none of the echoed data shows through.
  if (script.replacesAnswer() || script.rpc.any()) {
    plan.status = script.status.value_or(200);
    plan.headers.clear();
    plan.body.clear();
    plan.contentType = "application/json";
    if (script.rpc.any())
      layResult(script.rpc, call.shape == RpcShape::Direct ? RpcShape::Direct : RpcShape::Form, plan);
    // A literal body replaces the one laid out from the result fields, but headers laid out for a
    // direct call remain.
    if (script.body) plan.body = *script.body;
  }
  if (!script.contentType.empty()) plan.contentType = script.contentType;
  for (const auto& [name, value] : script.headers) {
    // Content-Type goes to its own field, where it overrides script.contentType, so it is not sent
    // twice. The two framing headers are dropped because they must fit the body that is actually
    // sent, and the charset step can still change its length.
    if (equalsIgnoreCase(name, "Content-Type")) {
      plan.contentType = value;
    } else if (!equalsIgnoreCase(name, "Content-Length") && !equalsIgnoreCase(name, "Transfer-Encoding")) {
      plan.headers.emplace_back(name, value);
    }
  }
  if (script.charset) {
    if (auto converted = convertCharset(plan.body, *script.charset)) {
      plan.body = std::move(converted).value();
    } else {
      platform::reportDiagnostic("gateway", "cannot write the answer in " + *script.charset + "; sent as UTF-8");
    }
    // Cuts off existing parameters before adding the charset: "application/json; charset=utf-8"
    // with GBK becomes "application/json;charset=GBK". Without a ';' find() gives npos and the
    // whole type is kept.
    plan.contentType = plan.contentType.substr(0, plan.contentType.find(';')) + ";charset=" + *script.charset;
  }
  // Timing and drop settings are copied in either case, so a script can delay or cut off the
  // default answer too.
  plan.delayMs = script.delayMs;
  plan.gate = script.gate;
  plan.drop = script.drop;
  plan.dropAfterBytes = script.dropAfterBytes;
  return plan;
}

}  // namespace gateway
