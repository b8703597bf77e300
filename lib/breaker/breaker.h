// Circuit breakers: client-side adaptive throttling over a 10-second outcome window.
//
// A breaker counts the outcomes (success or failure) reported during the last 10
// seconds. With n outcomes of which s succeeded, it rejects a request with probability
// max(0, (n - 5 - 1.5 * s) / (n + 1)); rejected requests record nothing. So a breaker
// with 5 or fewer outcomes in its window never rejects, and one whose window holds only
// failures rejects almost everything until the failures age out.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace vantor::breaker {

// The text of the error a breaker gives when it rejects.
inline constexpr std::string_view kErrBreakerOpen = "circuit breaker is open";

// The rejection probability for `total` outcomes of which `successes` succeeded.
double RejectProbability(std::int64_t total, std::int64_t successes) noexcept;

// Outcome counts of the last 10 seconds, kept in 40 buckets of 250 ms each so that
// summing never scans a per-request history. Not thread-safe; the breaker locks it.
class OutcomeWindow final {
 public:
  static constexpr int kBuckets = 40;
  static constexpr std::chrono::nanoseconds kBucketSpan = std::chrono::milliseconds(250);

  struct Sums {
    std::int64_t total = 0;
    std::int64_t successes = 0;
  };

  void Add(std::chrono::steady_clock::time_point now, bool success) noexcept;
  // The sums of the outcomes recorded in the 40 buckets ending with the one of `now`.
  Sums Sum(std::chrono::steady_clock::time_point now) noexcept;

 private:
  struct Bucket {
    std::int64_t total = 0;
    std::int64_t successes = 0;
  };
  void Advance(std::int64_t index) noexcept;

  Bucket buckets_[kBuckets]{};
  std::int64_t current_ = INT64_MIN;  // absolute index of the newest bucket
  Sums sums_;
};

class Breaker;

// Permission to do one piece of work. The holder reports its outcome with exactly one
// of Accept (it succeeded) or Reject (it failed); a promise dropped unresolved records
// nothing. Move-only; allocates nothing.
class Promise final {
 public:
  Promise(Promise&& other) noexcept : breaker_(std::exchange(other.breaker_, nullptr)) {}
  Promise& operator=(Promise&& other) noexcept {
    breaker_ = std::exchange(other.breaker_, nullptr);
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  void Accept() noexcept;
  void Reject() noexcept;

 private:
  friend class Breaker;
  explicit Promise(Breaker* breaker) noexcept : breaker_(breaker) {}
  Breaker* breaker_;
};

// One named breaker. Thread-safe: the window and the random source sit under one lock.
class Breaker final {
 public:
  struct Options {
    const Clock* clock = nullptr;  // the real clock when null
    std::uint64_t seed = 0;        // seed of the rejection draws; 0 draws a random seed
  };

  explicit Breaker(std::string name) : Breaker(std::move(name), Options{}) {}
  Breaker(std::string name, Options options);
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  const std::string& Name() const noexcept { return name_; }

  // A promise, or the error "circuit breaker is open".
  Result<Promise> Allow();

  // Asks for permission; when rejected returns the breaker's error without calling
  // `call`. Otherwise runs `call` (which returns an Error) and records a success when
  // `acceptable(error)` is true, else a failure. A call that throws is recorded as a
  // failure and the exception travels on. Returns the call's error.
  template <typename Call, typename Acceptable>
  Error DoWithAcceptable(Call&& call, Acceptable&& acceptable) {
    auto allowed = Allow();
    if (!allowed) return allowed.error();
    Promise promise = std::move(allowed).value();
    Error err;
    try {
      err = std::forward<Call>(call)();
    } catch (...) {
      promise.Reject();
      throw;
    }
    if (std::forward<Acceptable>(acceptable)(err)) {
      promise.Accept();
    } else {
      promise.Reject();
    }
    return err;
  }

 private:
  friend class Promise;
  void Record(bool success) noexcept;

  const std::string name_;
  const Clock& clock_;
  std::mutex mutex_;
  OutcomeWindow window_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
};

// Named breakers, created on first use and kept for the life of the registry. Lookups
// take a shared lock; creation takes the exclusive lock and looks the name up again. The
// gateway has one, made at start-up and shared by the routes and the RPC client.
class Registry final {
 public:
  Registry() = default;
  // `options` applies to every breaker this registry creates (tests inject time and seed).
  explicit Registry(Breaker::Options options) : options_(options) {}

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The breaker of `name`, created when missing. The reference stays valid as long as
  // the registry lives.
  Breaker& Get(std::string_view name);

  // DoWithAcceptable on the breaker named `name`.
  template <typename Call, typename Acceptable>
  Error DoWithAcceptable(std::string_view name, Call&& call, Acceptable&& acceptable) {
    return Get(name).DoWithAcceptable(std::forward<Call>(call), std::forward<Acceptable>(acceptable));
  }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };

  Breaker::Options options_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Breaker>, NameHash, std::equal_to<>> breakers_;
};

}  // namespace vantor::breaker
