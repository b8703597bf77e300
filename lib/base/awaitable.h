// Small helpers for coroutines on asio's awaitables.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantor {

// The completion token of an operation whose error is a value, not an exception:
// `auto [ec, n] = co_await socket.async_read_some(buffer, kNoThrow);`.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// The completion handler of a coroutine parked by Park.
using ParkedCoroutine = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

// Suspends the awaiting coroutine and hands its completion handler to `park`, which keeps
// it; calling the handler once resumes the coroutine. `park` is taken by reference so
// that it must be a named object: GCC 12 mishandles lambda temporaries inside co_await.
//
//   auto park = [this](ParkedCoroutine handler) { waiting_.emplace(std::move(handler)); };
//   co_await Park(park);
template <typename Parker>
auto Park(Parker& park) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      park, boost::asio::use_awaitable);
}

}  // namespace vantor
