// Objects kept for reuse on the thread that gives them back.
//
// Objects whose buffers are expensive to grow (a reply tree, a header map, a body
// buffer) are taken from here and given back once used, so the next request on the same
// thread reuses their storage instead of allocating. Each thread keeps at most `Kept`
// objects; what to clear, and whether an object is worth keeping, is the caller's call.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantor {

template <typename T, std::size_t Kept = 32>
class ThreadLocalPool final {
 public:
  static_assert(std::is_nothrow_move_constructible_v<T>, "kept objects move without failing");
  static constexpr std::size_t kKept = Kept;

  // A kept object when this thread has one, else a new one.
  static T Take() {
    std::vector<T>& kept = Storage();
    if (kept.empty()) return T();
    T value = std::move(kept.back());
    kept.pop_back();
    return value;
  }

  // The most recently kept object for which `usable(object)` holds, else a new one; the
  // others stay kept. For objects that others may still share when they are given back.
  template <typename Usable>
  static T TakeIf(Usable usable) {
    std::vector<T>& kept = Storage();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      if (!usable(*it)) continue;
      T value = std::move(*it);
      kept.erase(std::next(it).base());
      return value;
    }
    return T();
  }

  // Keeps `value` for a later Take on this thread; dropped when enough are kept (or
  // when the pool's own room cannot be had), so giving back is safe in a destructor.
  static void Give(T&& value) noexcept {
    std::vector<T>& kept = Storage();
    if (kept.size() >= Kept) return;
    if (kept.capacity() == 0) {
      try {
        kept.reserve(Kept);
      } catch (...) {
        return;
      }
    }
    kept.push_back(std::move(value));  // within the reserved room: does not allocate
  }

  // How many objects this thread keeps.
  static std::size_t KeptCount() { return Storage().size(); }

 private:
  static std::vector<T>& Storage() {
    thread_local std::vector<T> kept;
    return kept;
  }
};

}  // namespace vantor
