#pragma once
// The host's language-setting service: the language the user chose.
//
//   auto name = host::ask(host::getZRLanguageSetting(), &host::ZRLanguageSetting::currentLanguage)
//                   .then(&host::ZRLanguage::name);   // the RPC "Accept-Language" value, if any

#include <memory>
#include <optional>
#include <string>

namespace host {

class ZRLanguage {
 public:
  virtual ~ZRLanguage() = default;
  /// The language's name, or nothing.
  virtual std::optional<std::string> name() = 0;
};

class ZRLanguageSetting {
 public:
  virtual ~ZRLanguageSetting() = default;
  /// `currentLanguage`: the current language, or empty.
  virtual std::shared_ptr<ZRLanguage> currentLanguage() = 0;
};

/// The language-setting service in force, or empty (the default). Looked up afresh on each call.
std::shared_ptr<ZRLanguageSetting> getZRLanguageSetting();

}  // namespace host
