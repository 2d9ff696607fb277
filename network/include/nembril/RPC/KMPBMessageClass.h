#pragma once
// Finding the class a result or parameter type names. Message classes (the design's
// "PBGeneratedMessage" kind) are the protocol-buffer messages compiled into the program, found by
// their full name in the generated descriptor pool; other model classes are found in the
// platform's class registry.
//
// Thread-safe.

#include <memory>
#include <string_view>

#include "platform/ClassRegistry.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace nembril {

/// The name under which message classes are recognised where the design asks "is it a message".
inline constexpr std::string_view kKMPBGeneratedMessageClassName = "PBGeneratedMessage";

/// The default instance of the generated message named `fullName` ("package.Message"), or null
/// when no such message is compiled into the program. Make new messages with its New().
const google::protobuf::Message* KMPBMessagePrototype(std::string_view fullName);

/// True when `name` names a generated message.
bool KMPBIsMessageClass(std::string_view name);

/// The model class registered under `name` in the platform's class registry, or null.
std::shared_ptr<const platform::RegisteredClass> KMModelClass(std::string_view name);

}  // namespace nembril
