#pragma once
// The outside JSON model coder's decoding half: a JSON value becomes an object of a named class.
//
//   platform::Value user = nembril::KMJsonDecoder::decoder()->decodeWithClassName("@\"User\"", std::nullopt, json);
//
// The decoder in force is the host's (NetworkServices::jsonDecoder), else the stand-in. The
// stand-in takes the class name with every "@" and double quote removed and answers:
//   NSString, NSNumber, NSDictionary (NSMutableDictionary), NSArray (NSMutableArray)
//       the value itself when it is of that kind (an array's elements decoded into the element
//       class when one is given);
//   a model class registered with KMRegisterModelClass
//       the object its decode function makes (a list: one object per element);
// and raises KMJsonDecodeError for anything else (another kind, an unknown class, a decode
// function that makes nothing). Thread-safe.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Value.h"

namespace nembril {

/// What a decoder raises when a value cannot become an object of the named class.
class KMJsonDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KMJsonDecoder {
 public:
  virtual ~KMJsonDecoder() = default;
  /// `decoder`: the decoder in force (never null).
  static std::shared_ptr<KMJsonDecoder> decoder();
  /// `decodeWithClassName:elementClass:fromJSONObject:`: an object of `className`; raises when
  /// the value cannot be one.
  virtual platform::Value decodeWithClassName(std::string_view className,
                                              const std::optional<std::string>& elementClass,
                                              const platform::Value& json) = 0;
};

/// The stand-in decoder.
std::shared_ptr<KMJsonDecoder> standardJsonDecoder();

}  // namespace nembril
