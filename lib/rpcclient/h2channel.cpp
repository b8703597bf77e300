/*
 * Keeps one backend address connected, with the work done on the channel's loop. An attempt
 * collects endpoints and tries them in turn as connecting_; the transport that becomes ready moves
 * to current_ and takes the calls, and once unusable it moves to draining_ until it reports itself
 * closed. A failed attempt is followed by a pause and another attempt. attempt_ goes up with each
 * new attempt and on closing or draining, so lookups and timers that belong to an older number do
 * nothing when they fire.
 */
#include "lib/rpcclient/h2channel.h"

#include <algorithm>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <string_view>

#include "lib/rpcclient/unarycall.h"

namespace vantor::rpcclient {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// "host:port" split for the resolver; brackets around an IPv6 host are dropped.
std::pair<std::string, std::string> SplitHostPort(std::string_view address) {
  // The last colon separates the port, so "[::1]:50051" gives "::1" and "50051". Without a colon
  // the port is 443.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), "443"};
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(address.substr(colon + 1))};
}

std::string_view UnixPath(std::string_view address) {
  if (!address.starts_with("unix:")) return {};
  std::string_view path = address.substr(5);
  if (path.starts_with("//")) path.remove_prefix(2);
  return path;
}

}  // namespace

// A socket path is no host name, so such a channel uses "localhost" as its authority. Connecting
// waits for Open, because shared_from_this does not work inside a constructor.
H2Channel::H2Channel(asio::io_context& loop, std::string address, const ChannelSettings& settings,
                     const Clock& clock, ChannelOwner* owner)
    : loop_(loop),
      address_(std::move(address)),
      authority_(UnixPath(address_).empty() ? address_ : "localhost"),
      settings_(settings),
      clock_(clock),
      owner_(owner),
      resolver_(loop),
      pause_(clock.NewTimer(loop.get_executor())),
      backoff_(settings.initial_backoff),
      keepalive_time_(settings.keepalive.time),
      jitter_(static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())) {}

H2Channel::~H2Channel() = default;

void H2Channel::Open() {
  asio::post(loop_, [self = shared_from_this()] { self->Connect(); });
}

void H2Channel::Send(std::shared_ptr<UnaryCall> call, bool defer) {
  // On the loop's own thread the call is sent at once, unless the caller asks for a later turn
  // with `defer`.
  if (!defer && loop_.get_executor().running_in_this_thread()) {
    SendOnLoop(call);
  } else {
    call->TakeReplyStorage();  // the reply is decoded on the channel's loop
    asio::post(loop_, [self = shared_from_this(), call = std::move(call)] { self->SendOnLoop(call); });
  }
}

void H2Channel::Cancel(std::shared_ptr<UnaryCall> call) {
  // Posted even from the loop's thread, so a cancel runs in a handler of its own and not in the
  // middle of the caller's.
  asio::post(loop_, [self = shared_from_this(), call = std::move(call)] { self->CancelOnLoop(*call); });
}

void H2Channel::Drain() {
  asio::post(loop_, [self = shared_from_this()] { self->DrainOnLoop(); });
}

void H2Channel::Close() {
  // Waiting on the loop's own thread would block the very thread that has to run the close, and a
  // stopped loop would not run a posted one. In both cases the work is done right here.
  if (loop_.get_executor().running_in_this_thread() || loop_.stopped()) {
    CloseOnLoop();
    return;
  }
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(loop_, [self = shared_from_this(), &closed] {
    self->CloseOnLoop();
    closed.set_value();
  });
  // A loop that stops before running the close leaves nothing running to hear from.
  while (done.wait_for(10ms) != std::future_status::ready) {
    if (loop_.stopped()) return;
  }
}

void H2Channel::CloseOnLoop() {
  if (closed_) return;
  closed_ = true;
  // Makes a pending lookup or pause stale, in case its handler is already queued and can no longer
  // be cancelled.
  ++attempt_;
  pause_->Cancel();
  resolver_.cancel();
  // Closing a transport ends its calls through this channel, still to the owner.
  if (connecting_) std::exchange(connecting_, nullptr)->Close();
  // The pointer is emptied before the transport is closed, so a report coming back from it no
  // longer matches and cannot start another connection.
  if (current_) std::exchange(current_, nullptr)->Close();
  for (auto& transport : std::exchange(draining_, {})) transport->Close();
  owner_ = nullptr;
  // Stored directly, without SetState: the owner asked for the close and gets no state report.
  state_.store(ChannelState::kShutdown, std::memory_order_release);
}

// Unlike a close, this lets the current transport finish its calls. An attempt still under way
// carries none and is simply closed.
void H2Channel::DrainOnLoop() {
  if (closed_ || draining_channel_) return;
  draining_channel_ = true;
  ++attempt_;
  pause_->Cancel();
  resolver_.cancel();
  if (connecting_) std::exchange(connecting_, nullptr)->Close();
  if (current_) {
    draining_.push_back(std::exchange(current_, nullptr));
    draining_.back()->Drain();
  }
  // Without a transport left to wait for, the channel shuts down at once; otherwise
  // OnTransportClosed comes back here.
  MaybeShutDown();
}

// Runs to the end only when draining was asked for and the last transport is gone. closed_ is set
// before the report, and SetState lets kShutdown through all the same.
void H2Channel::MaybeShutDown() {
  if (!draining_channel_ || closed_ || !draining_.empty()) return;
  const auto self = shared_from_this();  // the owner lets go of the channel when it hears
  closed_ = true;
  SetState(ChannelState::kShutdown);
  owner_ = nullptr;
}

void H2Channel::SetState(ChannelState state, const std::string& why) {
  if (closed_ && state != ChannelState::kShutdown) return;
  // Stored before the owner hears of it, so an owner that reads the state during the callback sees
  // the new one.
  state_.store(state, std::memory_order_release);
  if (owner_ != nullptr) owner_->OnChannelState(*this, state, why);
}

void H2Channel::Connect() {
  if (closed_ || draining_channel_) return;
  SetState(ChannelState::kConnecting);
  const std::uint64_t attempt = ++attempt_;
  // One deadline for the whole attempt: the addresses share it, and time spent on the name lookup
  // reduces what they get.
  attempt_deadline_ = clock_.Now() + settings_.connect_timeout;
  endpoints_.clear();
  next_endpoint_ = 0;
  if (const std::string_view path = UnixPath(address_); !path.empty()) {
    endpoints_.emplace_back(asio::local::stream_protocol::endpoint(std::string(path)));
    // The text passed here is used only if no endpoint can be tried; a transport that fails brings
    // its own reason.
    TryNextEndpoint("dial " + address_ + ": no address");
    return;
  }
  auto [host, port] = SplitHostPort(address_);
  // The name is resolved at each attempt, so a backend that moved is found again.
  if (settings_.lookup) {
    for (const auto& endpoint : settings_.lookup(host, port)) endpoints_.emplace_back(endpoint);
    TryNextEndpoint("dial tcp " + address_ + ": no such host");
    return;
  }
  resolver_.async_resolve(
      host, port,
      [self = shared_from_this(), attempt](const boost::system::error_code& ec,
                                           const asio::ip::tcp::resolver::results_type& results) {
        // A cancelled lookup still calls its handler, so the attempt number decides whether the
        // answer is wanted.
        if (self->closed_ || attempt != self->attempt_) return;
        if (ec) {
          self->AttemptFailed("dial tcp " + self->address_ + ": " + ec.message());
          return;
        }
        for (const auto& entry : results) self->endpoints_.emplace_back(entry.endpoint());
        self->TryNextEndpoint("dial " + self->address_ + ": no address");
      });
}

void H2Channel::TryNextEndpoint(const std::string& failure) {
  const auto now = clock_.Now();
  const auto left = attempt_deadline_ - now;
  if (next_endpoint_ >= endpoints_.size() || left <= SteadyClock::duration::zero()) {
    AttemptFailed(failure);
    return;
  }
  // Each address gets an equal share of what is left, so one that swallows its packets
  // does not starve the others; at least the minimum, which the last one may exceed.
  const auto addresses_left = static_cast<SteadyClock::rep>(endpoints_.size() - next_endpoint_);
  // With 20 s left and three addresses, the first gets about 6.7 s. With twenty addresses the
  // equal share of 1 s is raised to the default minimum of 2 s, so the attempt may end before all
  // were tried.
  const SteadyClock::duration share = std::max<SteadyClock::duration>(
      left / addresses_left, std::min<SteadyClock::duration>(settings_.min_address_time, left));
  KeepaliveSettings keepalive = settings_.keepalive;
  // The channel's own ping interval replaces the configured one, since it may have been doubled
  // after an earlier connection.
  keepalive.time = keepalive_time_;
  connecting_ = std::make_shared<H2Transport>(loop_, address_, authority_, keepalive, clock_,
                                              static_cast<TransportOwner*>(this));
  connecting_->Start(endpoints_[next_endpoint_++], now + share);
}

void H2Channel::AttemptFailed(const std::string& failure) {
  connecting_.reset();
  // Kept until a connection is ready, so calls that arrive in the meantime fail with the latest
  // reason.
  failure_ = "connection error: " + failure;
  SetState(ChannelState::kTransientFailure, failure_);
  std::uniform_real_distribution<double> spread(1 - settings_.backoff_jitter, 1 + settings_.backoff_jitter);
  // With the defaults the first pause is 800 to 1200 ms, and the next ones centre on 1600 and 2560
  // ms. The cap applies before the spread, so a pause can reach 144 s.
  pause_->WaitUntil(
      clock_.Now() + std::chrono::duration_cast<std::chrono::milliseconds>(backoff_ * spread(jitter_)),
      [self = shared_from_this(), attempt = attempt_] {
        if (attempt == self->attempt_) self->Connect();
      });
  backoff_ = std::min<std::chrono::duration<double, std::milli>>(backoff_ * settings_.backoff_multiplier,
                                                                 settings_.max_backoff);
}

void H2Channel::OnTransportReady(H2Transport& transport) {
  if (&transport != connecting_.get()) return;
  current_ = std::exchange(connecting_, nullptr);
  // Only a ready connection resets the back-off; merely starting an attempt does not.
  backoff_ = settings_.initial_backoff;
  failure_.clear();
  SetState(ChannelState::kReady);
}

void H2Channel::OnTransportUnusable(H2Transport& transport, TransportEnd end, const std::string& why) {
  if (&transport == connecting_.get()) {
    // This address failed; the next one of the name gets its share.
    connecting_.reset();
    TryNextEndpoint(why);
    return;
  }
  // Reports from a transport that is already draining, or was let go, change nothing.
  if (&transport != current_.get()) return;
  // It finishes the calls the server took; new ones go to the next connection.
  draining_.push_back(std::exchange(current_, nullptr));
  // Takes effect with the next transport and is not lowered again: 1 s becomes 2 s, then 4 s.
  if (transport.TooManyPings()) keepalive_time_ *= 2;
  if (closed_ || draining_channel_) return;
  if (end == TransportEnd::kUnanswered) {
    // The peer is gone without a word: calls should not wait for it.
    AttemptFailed(why);
    return;
  }
  failure_ = why;
  // The owner hears of the loss before the new attempt starts. If it closes the channel during
  // that report, Connect returns at its first check.
  SetState(ChannelState::kIdle, why);
  Connect();
}

void H2Channel::OnTransportClosed(H2Transport& transport) {
  auto it = std::find_if(draining_.begin(), draining_.end(),
                         [&](const std::shared_ptr<H2Transport>& t) { return t.get() == &transport; });
  // Transports closed by CloseOnLoop are no longer in the list, so their reports end here.
  if (it == draining_.end()) return;
  draining_.erase(it);  // its own task keeps it until it has returned
  MaybeShutDown();
}

void H2Channel::OnCallEnded(UnaryCall& call, CallStatus status, CallEnd end) {
  // CloseOnLoop clears owner_ only after closing the transports, so that calls ended by the close
  // still get through.
  if (owner_ != nullptr) owner_->OnCallDone(call, std::move(status), end);
}

void H2Channel::SendOnLoop(const std::shared_ptr<UnaryCall>& call) {
  if (current_ && current_->Usable()) {
    current_->Submit(call);
    return;
  }
  CallStream& s = call->stream_;
  // Only a call that has not been started is ended here; setting kDone before telling the owner
  // keeps it from being ended twice.
  if (s.phase != CallStream::Phase::kNew) return;
  s.phase = CallStream::Phase::kDone;
  const ContextError why = call->cancel_reason_.load();
  if (owner_ == nullptr) return;
  // A cancelled call reports its cancellation, not the lack of a connection. Otherwise it ends as
  // Unavailable and kUnprocessed, since nothing of it was sent.
  if (why != ContextError::kNone) {
    owner_->OnCallDone(*call, CanceledStatus(why), CallEnd::kProcessed);
  } else {
    owner_->OnCallDone(
        *call,
        CallStatus::WithCode(Code::kUnavailable, failure_.empty() ? "the connection is not ready" : failure_),
        CallEnd::kUnprocessed);
  }
}

void H2Channel::CancelOnLoop(UnaryCall& call) {
  // A call that no transport holds needs nothing here; SendOnLoop looks at the cancel reason
  // itself when it has no usable connection.
  if (H2Transport* transport = call.stream_.transport) transport->Cancel(call);
}

}  // namespace vantor::rpcclient
