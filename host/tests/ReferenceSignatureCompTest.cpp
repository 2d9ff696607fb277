// The reference signer, reached the way the network library reaches it.

#include <gtest/gtest.h>

#include <memory>

#include "host/HostServices.h"
#include "host/OpenWardexManager.h"

namespace {

using host::OpenWardexParamContext;

// Packs the text to sign and the key name the way a caller does. The second parameter is added for
// the atlas type only, so a common MD5 context carries just the input.
OpenWardexParamContext contextFor(const std::string& appKey, const std::string& text, int type) {
  std::map<std::string, std::string> params{{std::string(host::OPEN_KEY_SIGN_INPUT), text}};
  if (type == host::OPEN_ENUM_SIGN_ATLAS) params[std::string(host::OPEN_KEY_SIGN_ATLAS)] = "a";
  return OpenWardexParamContext::createParamContextWithAppKey(appKey, params, type);
}

// Every refusal comes back as std::nullopt and not as an exception or an empty signature, so
// callers have to test the result before using it.
TEST(ReferenceSignatureCompTest, SignsBothKindsForKnownKeysOnly) {
  EXPECT_EQ(host::OpenWardexManager::getInstance().getSecureSignatureComp(), nullptr);

  auto signer = std::make_shared<host::ReferenceSignatureComp>();
  signer->setSecret("APP_A", "Jefe");
  signer->setSecret("APP_B", "bc");
  host::HostServices services;
  services.signatureComp = signer;
  host::installHostServices(services);
  auto comp = host::OpenWardexManager::getInstance().getSecureSignatureComp();
  ASSERT_EQ(comp, signer);

  // HMAC-SHA256 (RFC 4231, case 2) and MD5 of the text followed by the secret ("a" + "bc").
  EXPECT_EQ(comp->signRequest(contextFor("APP_A", "what do ya want for nothing?", host::OPEN_ENUM_SIGN_ATLAS), {}),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(comp->signRequest(contextFor("APP_B", "a", host::OPEN_ENUM_SIGN_COMMON_MD5), {}),
            "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(host::ReferenceSignatureComp::commonSignature("", ""), "d41d8cd98f00b204e9800998ecf8427e");

  EXPECT_EQ(comp->signRequest(contextFor("APP_C", "a", host::OPEN_ENUM_SIGN_COMMON_MD5), {}), std::nullopt);
  // APP_B has a secret and signed "a" just above, so only the unknown type 99 can cause this
  // refusal. The next call keeps key and type valid and leaves out the input text.
  EXPECT_EQ(comp->signRequest(contextFor("APP_B", "a", 99), {}), std::nullopt);
  EXPECT_EQ(comp->signRequest(
                OpenWardexParamContext::createParamContextWithAppKey("APP_B", {}, host::OPEN_ENUM_SIGN_COMMON_MD5), {}),
            std::nullopt);
  // comp and signer are the same object, so removing a secret takes effect at the next request,
  // without installing the services again.
  signer->removeSecret("APP_B");
  EXPECT_FALSE(signer->hasSecret("APP_B"));
  EXPECT_EQ(comp->signRequest(contextFor("APP_B", "a", host::OPEN_ENUM_SIGN_COMMON_MD5), {}), std::nullopt);

  host::resetHostServicesForTesting();
  EXPECT_EQ(host::OpenWardexManager::getInstance().getSecureSignatureComp(), nullptr);
}

}  // namespace
