/*
 * Stores a callable of any type behind a byte buffer and a pointer to a table of three functions
 * that invoke, move and destroy it. The constructor picks the table by whether the callable fits
 * the buffer; from then on calls, moves and destruction go through the table without knowing the
 * type. A null table pointer means empty, and the buffer is then not read.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace vantor {

template <typename Signature, std::size_t Capacity = 32>
class InlineFunction;

// A move-only callable holder that keeps callables of up to `Capacity` bytes in place,
// so registering a callback that captures a smart pointer or two costs no allocation.
// Larger callables are kept on the heap.
template <typename R, typename... Args, std::size_t Capacity>
class InlineFunction<R(Args...), Capacity> {
 public:
  InlineFunction() noexcept = default;
  InlineFunction(std::nullptr_t) noexcept {}  // NOLINT: mirrors std::function

  // The first condition keeps a non-const lvalue holder from matching this template better than
  // the deleted copy constructor.
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InlineFunction> &&
                                                    std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  InlineFunction(F&& f) {  // NOLINT: implicit, like std::function
    using Stored = std::decay_t<F>;
    // A null function or member pointer gives an empty holder, so the bool test is false and a
    // call throws std::bad_function_call.
    if constexpr (std::is_pointer_v<Stored> || std::is_member_pointer_v<Stored>) {
      if (f == nullptr) return;
    }
    if constexpr (kFitsInline<Stored>) {
      ::new (static_cast<void*>(storage_)) Stored(std::forward<F>(f));
      ops_ = &kInlineOps<Stored>;
    } else {
      *reinterpret_cast<Stored**>(storage_) = new Stored(std::forward<F>(f));
      ops_ = &kHeapOps<Stored>;
    }
  }

  InlineFunction(InlineFunction&& other) noexcept { TakeFrom(other); }
  InlineFunction& operator=(InlineFunction&& other) noexcept {
    if (this != &other) {
      // The old callable must go first: TakeFrom writes over the buffer without destroying what is
      // there, and returns early when `other` is empty.
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  InlineFunction& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }
  InlineFunction(const InlineFunction&) = delete;
  InlineFunction& operator=(const InlineFunction&) = delete;
  ~InlineFunction() { Reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // The holder is const here but the callable is reached as non-const, so a mutable lambda can
  // change its own state.
  R operator()(Args... args) const {
    if (ops_ == nullptr) throw std::bad_function_call();
    return ops_->invoke(const_cast<unsigned char*>(storage_), std::forward<Args>(args)...);
  }

 private:
  struct Ops {
    R (*invoke)(unsigned char*, Args&&...);
    void (*move)(unsigned char* from, unsigned char* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(unsigned char*) noexcept;
  };

  // A move that may throw rules out the buffer, because moving the holder is noexcept. With a
  // Capacity of 32, a 40-byte callable goes to the heap, where a move only copies its pointer.
  template <typename F>
  static constexpr bool kFitsInline =
      sizeof(F) <= Capacity &&
      alignof(F) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<F>;

  template <typename F>
  static constexpr Ops kInlineOps{
      [](unsigned char* s, Args&&... args) -> R {
        return (*std::launder(reinterpret_cast<F*>(s)))(std::forward<Args>(args)...);
      },
      [](unsigned char* from, unsigned char* to) noexcept {
        F* source = std::launder(reinterpret_cast<F*>(from));
        ::new (static_cast<void*>(to)) F(std::move(*source));
        source->~F();
      },
      [](unsigned char* s) noexcept { std::launder(reinterpret_cast<F*>(s))->~F(); },
  };

  template <typename F>
  static constexpr Ops kHeapOps{
      [](unsigned char* s, Args&&... args) -> R {
        return (**reinterpret_cast<F**>(s))(std::forward<Args>(args)...);
      },
      [](unsigned char* from, unsigned char* to) noexcept {
        *reinterpret_cast<F**>(to) = *reinterpret_cast<F**>(from);
      },
      [](unsigned char* s) noexcept { delete *reinterpret_cast<F**>(s); },
  };

  void TakeFrom(InlineFunction& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->move(other.storage_, storage_);
    // Clearing the source's table hands over ownership; otherwise both holders would destroy the
    // same callable.
    ops_ = std::exchange(other.ops_, nullptr);
  }

  void Reset() noexcept {
    if (ops_ == nullptr) return;
    // The holder is already empty while the callable's destructor runs, so a Reset reached from
    // there does nothing.
    std::exchange(ops_, nullptr)->destroy(storage_);
  }

  // At least pointer-sized, as the heap form keeps its pointer here.
  alignas(std::max_align_t) unsigned char storage_[Capacity < sizeof(void*) ? sizeof(void*) : Capacity];
  const Ops* ops_ = nullptr;
};

}  // namespace vantor
