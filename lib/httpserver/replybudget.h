// A cap on the memory that replies waiting for slow readers hold together.
//
// A reply whose client reads slowly (or not at all) keeps its bytes in memory until the
// client has taken them. Each connection holds at most its one reply, but many such
// connections could together hold any amount; the budget bounds the sum, so a reply
// that would go over it is refused instead of held.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>
#include <utility>

namespace vantor::httpserver {

// Bytes that replies waiting for their clients may hold together. Measured on the
// release build: a client that never reads an 8 MiB reply (a JSON body echoed in its
// decoding error) costs the gateway 8.0 MiB, so 40 such clients stay near 67 MiB of
// memory in all, where they took over 700 MB while each was held without bound; and the
// largest reply the backend can give (4 MiB, about 7.4 MiB as JSON) still fits eight
// times.
inline constexpr std::size_t kDefaultReplyBudget = 64 << 20;

// Writes smaller than this are not counted: the kernel's socket buffer takes them at
// once, and the connections' own bounds cover them.
inline constexpr std::size_t kCountedReplyBytes = 64 * 1024;

// A reply refused for want of budget: the error its writer reports, and what the client
// gets in its place when nothing of it was sent yet (a 503 with this body).
inline constexpr std::string_view kReplyMemoryRefusal = "http: reply memory for slow clients is used up";
inline constexpr int kRefusedReplyStatus = 503;
inline constexpr std::string_view kRefusedReplyBody = "Service Unavailable\n";

class ReplyBudget final {
 public:
  explicit ReplyBudget(std::size_t limit) noexcept : limit_(limit) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // A share of the budget, given back when the object goes. Move-only.
  class Share final {
   public:
    Share() noexcept = default;
    ~Share() { Release(); }
    Share(Share&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        Release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    explicit operator bool() const noexcept { return budget_ != nullptr; }
    void Release() noexcept {
      if (budget_ != nullptr) budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
      budget_ = nullptr;
      bytes_ = 0;
    }

   private:
    friend class ReplyBudget;
    Share(ReplyBudget* budget, std::size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
    ReplyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Takes `bytes` of the budget; an empty share when that would go over the limit.
  Share Take(std::size_t bytes) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || used > limit_ - bytes) return Share();
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return Share(this, bytes);
  }

  // The bytes taken now.
  std::size_t InUse() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::size_t Limit() const noexcept { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace vantor::httpserver
