/*
 * Registers protocol factories by name in the shared class registry and creates instances from
 * them. The registry passes an Array of values, so createURLProtocol wraps the typed arguments in
 * an object and the registered lambda unwraps them again.
 */
#include "platform/URLProtocol.h"

#include "platform/ClassRegistry.h"

namespace platform {

namespace {

// Carries the loader's arguments through the class registry's factory call.
class ArgumentsObject final : public Object {
 public:
  explicit ArgumentsObject(URLProtocolArguments a) : arguments(std::move(a)) {}
  std::string className() const override { return "URLProtocolArguments"; }
  URLProtocolArguments arguments;
};

}  // namespace

void registerURLProtocolClass(std::string name, URLProtocolFactory factory) {
  ClassRegistry::shared().registerClass(
      ClassDefinition(std::move(name))
          .factory([factory = std::move(factory)](const Array& arguments) -> std::shared_ptr<Object> {
            // Creation through the registry with no arguments, or with a first one of another
            // type, yields null rather than calling the factory.
            if (arguments.empty() || !factory) return nullptr;
            auto carried = arguments.front().asObjectOf<ArgumentsObject>();
            if (!carried) return nullptr;
            // The carrier serves one creation: its arguments are moved out here.
            return factory(std::move(carried->arguments));
          })
          .instancesOf<URLProtocol>());
}

std::shared_ptr<URLProtocol> createURLProtocol(std::string_view name, URLRequest request,
                                               std::optional<CachedURLResponse> cachedResponse,
                                               std::weak_ptr<URLProtocolClient> client) {
  auto cls = classFromString(name);
  if (!cls || !cls->canCreateInstances()) return nullptr;
  auto carried = std::make_shared<ArgumentsObject>(
      URLProtocolArguments{std::move(request), std::move(cachedResponse), std::move(client)});
  // Null if the factory gave nothing or the class makes something other than a URLProtocol.
  return std::dynamic_pointer_cast<URLProtocol>(cls->createInstance(Array{Value(carried)}));
}

}  // namespace platform
