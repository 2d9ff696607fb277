#pragma once
// NoDestructor<T>: a value that is made once and never destroyed, for
// function-local statics that other threads may still use while the process
// exits (after main returns, static destructors run while detached threads,
// the network thread and late callbacks go on).
//
//   Registry& registry() {
//     static NoDestructor<Registry> instance(arguments...);
//     return *instance;
//   }
//
// The value lives in the holder itself: no heap allocation, and leak checkers
// see it as reachable static storage. A type with a private constructor makes
// `NoDestructor<T>` a friend.

#include <new>
#include <utility>

namespace platform {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // Braces, as in `NoDestructor<std::vector<int>> v({1, 2})`, without the
  // variadic constructor swallowing an initializer list.
  explicit NoDestructor(const T& value) { new (storage_) T(value); }
  explicit NoDestructor(T&& value) { new (storage_) T(std::move(value)); }

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves the value alone

  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
