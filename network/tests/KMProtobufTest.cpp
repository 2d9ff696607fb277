// Message classes are found by name in the generated descriptor pool, model classes in the
// platform's class registry.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>

#include "nembril/RPC/KMPBMessageClass.h"
#include "nembril_test.pb.h"
#include "platform/ClassRegistry.h"

namespace {

// Checks the two lookups that turn a name into something usable. The message lookup takes a full
// protobuf name and answers a prototype, from which the first test builds, fills and serializes a
// message through reflection alone; the compiled type then parses the bytes, so both views must
// agree on the fields. The model lookup answers from the class registry, and the second test shows
// that a name without its package, or one meant for a model, is not taken for a message.
TEST(KMPBMessageClass, FindsCompiledMessagesByFullNameAndRoundTripsThem) {
  // Keep the generated code linked in.
  nembril::test::EchoRequest linked;
  (void)linked;

  const google::protobuf::Message* prototype = nembril::KMPBMessagePrototype("nembril.test.EchoRequest");
  ASSERT_NE(prototype, nullptr);
  EXPECT_EQ(prototype->GetDescriptor()->full_name(), "nembril.test.EchoRequest");

  // New() hands ownership to the caller, hence the unique_ptr; the prototype itself is only
  // borrowed.
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  const auto* descriptor = message->GetDescriptor();
  message->GetReflection()->SetString(message.get(), descriptor->FindFieldByName("text"), "hello");
  message->GetReflection()->SetInt64(message.get(), descriptor->FindFieldByName("count"), 3);
  const std::string bytes = message->SerializeAsString();

  nembril::test::EchoRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes));
  EXPECT_EQ(decoded.text(), "hello");
  EXPECT_EQ(decoded.count(), 3);
}

TEST(KMPBMessageClass, UnknownAndModelNamesAreNoMessages) {
  for (const char* name : {"", "EchoRequest", "nembril.test.Missing", "KMTestModel"}) {
    EXPECT_EQ(nembril::KMPBMessagePrototype(name), nullptr) << name;
    EXPECT_FALSE(nembril::KMPBIsMessageClass(name)) << name;
  }
  // Checked before the registration below, so the name goes from unknown to known within this
  // test.
  EXPECT_EQ(nembril::KMModelClass("KMTestModel"), nullptr);
  platform::ClassRegistry::shared().registerClass(platform::ClassDefinition("KMTestModel"));
  ASSERT_NE(nembril::KMModelClass("KMTestModel"), nullptr);
  EXPECT_EQ(nembril::KMModelClass("KMTestModel")->name(), "KMTestModel");
}

}  // namespace
