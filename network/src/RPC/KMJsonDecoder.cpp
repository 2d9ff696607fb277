/*
 * Turns a parsed JSON value into the value a named class calls for. The built-in names only check
 * the kind of JSON and hand it back, apart from arrays with an element class, which are decoded
 * element by element. Any other name is looked up as a registered model class and decoded through
 * its decode operation. A mismatch throws KMJsonDecodeError and does not give an empty result.
 */
#include "nembril/RPC/KMJsonDecoder.h"

#include "nembril/Interface/KMNetworkServices.h"
#include "nembril/RPC/KMJsonEncoder.h"
#include "nembril/RPC/KMPBMessageClass.h"
#include "platform/Format.h"
#include "platform/NoDestructor.h"

namespace nembril {

namespace {

// Both the encoded form @"NSString" and the plain NSString come out as NSString, so they select
// the same branch.
std::string bareName(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '@' && c != '"') out += c;
  return out;
}

// The message gives the size of the JSON description, not its text, so response content stays out
// of the error.
[[noreturn]] void raise(std::string_view className, const platform::Value& json) {
  throw KMJsonDecodeError(platform::stringWithFormat("cannot decode %@ from a JSON value of %lu bytes", className,
                                                     static_cast<unsigned long>(json.description().size())));
}

class StandardJsonDecoder final : public KMJsonDecoder {
 public:
  platform::Value decodeWithClassName(std::string_view className, const std::optional<std::string>& elementClass,
                                      const platform::Value& json) override {
    const std::string name = bareName(className);
    if (name == "NSString") {
      if (!json.isString()) raise(name, json);
      return json;
    }
    if (name == "NSNumber") {
      if (!json.isNumber()) raise(name, json);
      return json;
    }
    if (name == "NSDictionary" || name == "NSMutableDictionary") {
      if (!json.isDictionary()) raise(name, json);
      return json;
    }
    if (name == "NSArray" || name == "NSMutableArray") {
      auto array = json.asArray();
      if (!array) raise(name, json);
      if (!elementClass || elementClass->empty()) return json;
      platform::Array out;
      out.reserve(array->size());
      // Elements get no element class of their own: with NSArray as the element class, inner
      // arrays are accepted without a look at what they hold.
      for (const auto& element : *array) out.push_back(decodeWithClassName(*elementClass, std::nullopt, element));
      return platform::Value(std::move(out));
    }
    auto cls = KMModelClass(name);
    if (!cls || !cls->respondsTo(kKMModelDecodeOperation)) raise(name, json);
    auto decodeOne = [&](const platform::Value& value) {
      auto object = cls->callClassOperation(kKMModelDecodeOperation, platform::Array{value});
      if (!object || !object->isObject()) raise(name, value);
      return *object;
    };
    // A model class name also accepts a list: two objects give an array of two models, and an
    // empty list gives an empty array. One element that fails makes the whole call throw.
    if (auto array = json.asArray()) {
      platform::Array out;
      out.reserve(array->size());
      for (const auto& element : *array) out.push_back(decodeOne(element));
      return platform::Value(std::move(out));
    }
    return decodeOne(json);
  }
};

}  // namespace

std::shared_ptr<KMJsonDecoder> standardJsonDecoder() {
  static platform::NoDestructor<std::shared_ptr<KMJsonDecoder>> decoder(std::make_shared<StandardJsonDecoder>());
  return *decoder;
}

std::shared_ptr<KMJsonDecoder> KMJsonDecoder::decoder() {
  auto installed = currentNetworkServices().jsonDecoder;
  return installed ? installed : standardJsonDecoder();
}

}  // namespace nembril
