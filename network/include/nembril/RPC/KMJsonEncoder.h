#pragma once
// The outside JSON model coder as the library sees it: parameter arrays become JSON text.
//
//   std::optional<std::string> text = nembril::KMJsonEncoder::encoder()->encodeObject(params);
//
// The encoder in force is the host's (NetworkServices::jsonEncoder), else the stand-in: JSON
// values encode as compact JSON; an object of a model class registered with
// KMRegisterModelClass encodes as the JSON value its encode function gives; anything else makes
// the whole encoding fail (nothing). Thread-safe.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Object.h"
#include "platform/Value.h"

namespace nembril {

class KMJsonEncoder {
 public:
  virtual ~KMJsonEncoder() = default;
  /// `encoder`: the encoder in force (never null).
  static std::shared_ptr<KMJsonEncoder> encoder();
  /// `encodeObject:`: the JSON text of `object`, or nothing when it cannot be encoded.
  virtual std::optional<std::string> encodeObject(const platform::Value& object) = 0;
};

/// The stand-in encoder.
std::shared_ptr<KMJsonEncoder> standardJsonEncoder();

/// The class-registry operations through which a model class codes its objects: the instance
/// operation answers the object's JSON value; the class operation, given a JSON value, answers a
/// new object (or nothing).
inline constexpr std::string_view kKMModelEncodeOperation = "KMJsonValue";
inline constexpr std::string_view kKMModelDecodeOperation = "objectWithKMJsonValue";

using KMModelEncodeFunction = std::function<platform::Value(const platform::Object& object)>;
using KMModelDecodeFunction = std::function<std::shared_ptr<platform::Object>(const platform::Value& json)>;

/// Registers the model class `name` (objects whose className() is `name`) with its two functions.
void KMRegisterModelClass(std::string name, KMModelEncodeFunction encode, KMModelDecodeFunction decode);

}  // namespace nembril
