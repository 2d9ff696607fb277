/*
 * Wraps a protobuf message as a platform object that can report its class name and its serialised
 * bytes.
 */
#include "nembril/RPC/KMPBMessage.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "nembril/RPC/KMPBMessageClass.h"

namespace nembril {

std::string KMPBMessage::className() const {
  return message_ ? message_->GetDescriptor()->full_name() : std::string(kKMPBGeneratedMessageClassName);
}

std::string KMPBMessage::description() const { return "<" + className() + ">"; }

platform::Bytes KMPBMessage::data() const {
  // An absent message and a failed serialisation both give empty bytes, as does a message with
  // nothing set.
  if (!message_) return {};
  std::string bytes;
  if (!message_->SerializeToString(&bytes)) return {};
  return platform::Bytes(bytes.begin(), bytes.end());
}

std::shared_ptr<KMPBMessage> KMPBMessage::fromValue(const platform::Value& value) {
  return value.asObjectOf<KMPBMessage>();
}

}  // namespace nembril
