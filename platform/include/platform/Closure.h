/*
 * Wraps one callable behind a fixed-size buffer and a pointer to a static table of functions that
 * invoke, move and destroy it. The converting constructor picks the table for the callable's type.
 * Calls, moves and destruction then go through that table without knowing the type. A null table
 * pointer means empty, and moving from an object leaves it empty.
 */
#pragma once
// A move-only callable: holds lambdas that capture move-only state (promises,
// unique_ptrs) where std::function would need a copy. Small callables live in
// place, larger ones on the heap.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}

  // Excluding UniqueFunction itself leaves moves to the move constructor instead of wrapping one
  // wrapper inside another.
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, UniqueFunction> && std::is_invocable_r_v<R, D&, Args...>>>
  UniqueFunction(F&& f) {  // NOLINT(google-explicit-constructor): a callable converts like std::function
    if constexpr (kFitsInline<D>) {
      ::new (static_cast<void*>(&storage_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(&storage_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }

  UniqueFunction(UniqueFunction&& other) noexcept { moveFrom(other); }
  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    // Without this check, a self-move would destroy the callable before moving it.
    if (this != &other) {
      reset();
      moveFrom(other);
    }
    return *this;
  }
  UniqueFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;
  ~UniqueFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Calling an empty object dereferences a null table, so test it with operator bool first. The
  // callable stays in place and can be called again.
  R operator()(Args... args) { return ops_->invoke(&storage_, std::forward<Args>(args)...); }

 private:
  struct Ops {
    R (*invoke)(void*, Args&&...);
    void (*move)(void* from, void* to) noexcept;  // move-constructs into `to`, destroys `from`
    void (*destroy)(void*) noexcept;
  };
  using Storage = std::aligned_storage_t<3 * sizeof(void*), alignof(std::max_align_t)>;

  // A type whose move may throw goes to the heap whatever its size, because the table's move is
  // noexcept. With 8-byte pointers and 16-byte maximum alignment, the 24 bytes requested round up
  // to 32.
  template <class D>
  static constexpr bool kFitsInline = sizeof(D) <= sizeof(Storage) &&
                                      alignof(D) <= alignof(Storage) && std::is_nothrow_move_constructible_v<D>;

  template <class D>
  static constexpr Ops kInlineOps = {
      [](void* s, Args&&... a) -> R { return (*static_cast<D*>(s))(std::forward<Args>(a)...); },
      [](void* from, void* to) noexcept {
        ::new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      },
      [](void* s) noexcept { static_cast<D*>(s)->~D(); },
  };
  template <class D>
  static constexpr Ops kHeapOps = {
      [](void* s, Args&&... a) -> R { return (**static_cast<D**>(s))(std::forward<Args>(a)...); },
      [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* s) noexcept { delete *static_cast<D**>(s); },
  };

  // Expects this object to be empty, since it overwrites the storage without destroying anything.
  void moveFrom(UniqueFunction& other) noexcept {
    if (other.ops_) {
      other.ops_->move(&other.storage_, &storage_);
      ops_ = other.ops_;
      other.ops_ = nullptr;
    }
  }
  void reset() noexcept {
    if (ops_) {
      ops_->destroy(&storage_);
      ops_ = nullptr;
    }
  }

  Storage storage_;
  const Ops* ops_ = nullptr;
};

/// The unit of work that queues, run loops and timers run.
using Task = UniqueFunction<void()>;

}  // namespace platform
