/*
 * Looks classes up by name, protobuf messages in the generated descriptor pool and models in the
 * platform's class registry.
 */
#include "nembril/RPC/KMPBMessageClass.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

namespace nembril {

const google::protobuf::Message* KMPBMessagePrototype(std::string_view fullName) {
  if (fullName.empty()) return nullptr;
  const google::protobuf::Descriptor* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(fullName));
  if (descriptor == nullptr) return nullptr;
  // The factory owns the prototype: callers must not delete it, and get a message they can fill
  // from its New().
  return google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
}

bool KMPBIsMessageClass(std::string_view name) { return KMPBMessagePrototype(name) != nullptr; }

std::shared_ptr<const platform::RegisteredClass> KMModelClass(std::string_view name) {
  return platform::classFromString(name);
}

}  // namespace nembril
