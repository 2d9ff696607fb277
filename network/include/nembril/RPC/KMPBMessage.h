#pragma once
// A protocol-buffer message carried in a Value: what the design calls an instance of
// "PBGeneratedMessage". Parameters and results of protocol-buffer calls are such objects.
//
//   auto message = std::make_shared<my::EchoRequest>();
//   platform::Array params{platform::Value(nembril::KMPBMessage::wrap(message))};
//
// The message is shared, not copied; do not change it while a call that carries it runs.

#include <memory>
#include <optional>
#include <string>

#include "platform/Object.h"
#include "platform/Value.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace nembril {

class KMPBMessage final : public platform::Object {
 public:
  explicit KMPBMessage(std::shared_ptr<google::protobuf::Message> message) : message_(std::move(message)) {}
  static std::shared_ptr<KMPBMessage> wrap(std::shared_ptr<google::protobuf::Message> message) {
    return std::make_shared<KMPBMessage>(std::move(message));
  }

  /// The message's full name ("package.Message").
  std::string className() const override;
  std::string description() const override;

  const std::shared_ptr<google::protobuf::Message>& message() const { return message_; }
  /// `data`: the serialised message (empty without one or when it does not serialise).
  platform::Bytes data() const;

  /// The message object of `value`, or null when it holds none.
  static std::shared_ptr<KMPBMessage> fromValue(const platform::Value& value);

 private:
  std::shared_ptr<google::protobuf::Message> message_;
};

}  // namespace nembril
