/*
 * Writes a value as compact JSON text and registers the model classes that this encoder and the
 * decoder work with. Encoding has two steps: model objects at any level are first replaced by what
 * their encode operation returns, then the plain tree is turned into text. A failure in either
 * step gives nothing instead of partial text. An encoder installed in the network services takes
 * precedence over the standard one.
 */
#include "nembril/RPC/KMJsonEncoder.h"

#include "nembril/Interface/KMNetworkServices.h"
#include "platform/ClassRegistry.h"
#include "platform/NoDestructor.h"

namespace nembril {

namespace {

// `value` with every model object replaced by its JSON value; nothing when one cannot be.
std::optional<platform::Value> toJsonValue(const platform::Value& value, int depth) {
  // The top value has depth 0, and each container or model encoding adds one, so depth 64 still
  // converts and 65 fails the whole value. This also ends the recursion for a model whose encoding
  // contains the model itself.
  if (depth > 64) return std::nullopt;
  if (auto array = value.asArray()) {
    platform::Array out;
    out.reserve(array->size());
    for (const auto& element : *array) {
      auto converted = toJsonValue(element, depth + 1);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return platform::Value(std::move(out));
  }
  if (auto dictionary = value.asDictionary()) {
    platform::Dictionary out;
    for (const auto& [key, element] : *dictionary) {
      auto converted = toJsonValue(element, depth + 1);
      if (!converted) return std::nullopt;
      out.set(key, std::move(*converted));
    }
    return platform::Value(std::move(out));
  }
  if (auto object = value.asObject()) {
    auto cls = platform::classFromString(object->className());
    if (!cls) return std::nullopt;
    auto encoded = cls->callInstanceOperation(*object, kKMModelEncodeOperation);
    // The encode operation may not answer with another object directly. A list or dictionary it
    // returns may still hold models, which the next call converts.
    if (!encoded || encoded->isObject()) return std::nullopt;
    return toJsonValue(*encoded, depth + 1);
  }
  return value;
}

class StandardJsonEncoder final : public KMJsonEncoder {
 public:
  std::optional<std::string> encodeObject(const platform::Value& object) override {
    auto converted = toJsonValue(object, 0);
    if (!converted) return std::nullopt;
    auto text = converted->toJson(platform::JsonStyle::Compact);
    if (!text) return std::nullopt;
    return std::move(text).value();
  }
};

}  // namespace

std::shared_ptr<KMJsonEncoder> standardJsonEncoder() {
  static platform::NoDestructor<std::shared_ptr<KMJsonEncoder>> encoder(std::make_shared<StandardJsonEncoder>());
  return *encoder;
}

std::shared_ptr<KMJsonEncoder> KMJsonEncoder::encoder() {
  auto installed = currentNetworkServices().jsonEncoder;
  return installed ? installed : standardJsonEncoder();
}

// Either function may be null, and the class is then registered without that operation. The
// decoder checks for the decode operation before calling it and throws when it is absent.
void KMRegisterModelClass(std::string name, KMModelEncodeFunction encode, KMModelDecodeFunction decode) {
  platform::ClassDefinition definition(std::move(name));
  if (encode)
    definition.instanceOperation(std::string(kKMModelEncodeOperation),
                                 [encode](platform::Object& self, const platform::Array&) { return encode(self); });
  if (decode)
    definition.classOperation(std::string(kKMModelDecodeOperation), [decode](const platform::Array& arguments) {
      // A call without arguments decodes an empty value. A null result becomes an empty value,
      // which the decoder rejects because it is not an object.
      auto object = decode(arguments.empty() ? platform::Value() : arguments.front());
      return object ? platform::Value(std::move(object)) : platform::Value();
    });
  platform::ClassRegistry::shared().registerClass(std::move(definition));
}

}  // namespace nembril
