// The pieces every connection type uses: the reply's header decisions, the request body
// read through a connection, the client-gone signal, and the token bucket of the
// connection's defences.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

#include "lib/base/manualclock.h"
#include "lib/httpserver/clientgone.h"
#include "lib/httpserver/connectionbody.h"
#include "lib/httpserver/replyheaders.h"
#include "lib/httpserver/tokenbucket.h"

namespace vantor::httpserver {
namespace {

using namespace std::chrono_literals;

// A filter serves one reply: it sees each header in turn, says whether to send it, and gathers
// facts on the way.
TEST(ReplyHeaderFilter, WhatGoesOutPerProtocol) {
  struct Case {
    int status;
    WireProtocol protocol;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string forwarded;  // the names sent, joined by ","
    // -1 when no usable length was found, or when the status rules out framing by length, as with
    // 304.
    std::int64_t declared;
    bool content_type, date, close;
  };
  const auto h1 = WireProtocol::kHttp1;
  const auto h2 = WireProtocol::kHttp2;
  // The 19-digit length would fit std::int64_t, yet it counts as invalid and is not sent. In
  // Connection, close is matched as a whole list item in any letter case: "keep-alive, Close" asks
  // for a close, "closed" does not.
  const Case cases[] = {
      {200,
       h1,
       {{"Content-Type", "x"}, {"Date", "d"}, {"X-A", "1"}},
       "Content-Type,Date,X-A",
       -1,
       true,
       true,
       false},
      {200,
       h1,
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
       "Content-Length",
       5,
       false,
       false,
       false},
      // Only the first valid length counts and is sent.
      {200,
       h1,
       {{"Content-Length", "x"}, {"Content-Length", "7"}, {"Content-Length", "8"}},
       "Content-Length",
       7,
       false,
       false,
       false},
      {200,
       h1,
       {{"Content-Length", "-1"}, {"Content-Length", "1234567890123456789"}},
       "",
       -1,
       false,
       false,
       false},
      // No length on a reply that may have no body; 304 keeps the header, not the framing.
      {204, h1, {{"Content-Length", "3"}}, "", -1, false, false, false},
      {101, h1, {{"Content-Length", "3"}}, "", -1, false, false, false},
      {304, h1, {{"Content-Length", "3"}}, "Content-Length", -1, false, false, false},
      {200, h1, {{"Connection", "keep-alive, Close"}}, "Connection", -1, false, false, true},
      {200, h1, {{"Connection", "closed"}}, "Connection", -1, false, false, false},
      // HTTP/2 drops what only an HTTP/1 connection understands, and invalid names.
      {200,
       h2,
       {{"Connection", "close"},
        {"Keep-Alive", "5"},
        {"Proxy-Connection", "x"},
        {"Upgrade", "h2c"},
        {"Transfer-Encoding", "chunked"},
        {"X-B", "2"}},
       "X-B",
       -1,
       false,
       false,
       false},
      {200, h2, {{"Bad Name", "1"}, {"", "2"}, {"Ok", "3"}}, "Ok", -1, false, false, false},
      {200, h1, {{"Bad Name", "1"}}, "Bad Name", -1, false, false, false},
  };
  for (const Case& c : cases) {
    ReplyHeaderFilter filter(c.status, c.protocol);
    std::string forwarded;
    for (const auto& [name, value] : c.headers) {
      if (!filter.Forward(name, value)) continue;
      if (!forwarded.empty()) forwarded += ",";
      forwarded += name;
    }
    // Taken after the last header, since any of them may still change the facts.
    const ReplyHeaderFacts facts = filter.Facts();
    const std::string label = std::to_string(c.status) + " " + c.headers.front().first;
    EXPECT_EQ(forwarded, c.forwarded) << label;
    EXPECT_EQ(facts.declared_length, c.declared) << label;
    EXPECT_EQ(facts.has_content_type, c.content_type) << label;
    EXPECT_EQ(facts.has_date, c.date) << label;
    EXPECT_EQ(facts.wants_close, c.close) << label;
  }
}

// An empty type or a length of -1 means that the reply gets no such header added, either because
// the handler already set it or because none can be told.
TEST(ReplyHeaders, ImpliedTypeAndLength) {
  struct Case {
    int status;
    ReplyHeaderFacts facts;
    bool complete, head;
    // The count of all body bytes so far, which may exceed body_start: the streamed row has
    // written 20000 but shows only "{".
    std::uint64_t written;
    std::string body_start;
    std::string type;
    std::int64_t length;
  };
  // Relies on the default facts meaning that the handler set neither a type nor a length.
  const ReplyHeaderFacts none;
  ReplyHeaderFacts typed;
  typed.has_content_type = true;
  ReplyHeaderFacts declared;
  declared.declared_length = 9;
  // The row with a declared length of 9 expects -1 although 9 bytes were written: the handler's
  // own header goes out, and a second one must not be added. An ordinary empty body gets length 0
  // but no type, as there is nothing to sniff.
  const Case cases[] = {
      {200, none, true, false, 5, "hello", "text/plain; charset=utf-8", 5},
      {200, none, true, false, 6, "<html>", "text/html; charset=utf-8", 6},
      {200, none, false, false, 20000, "{", "text/plain; charset=utf-8", -1},  // streamed: no length
      {200, none, true, false, 0, "", "", 0},
      {200, typed, true, false, 3, "abc", "", 3},
      {200, declared, true, false, 9, "123456789", "text/plain; charset=utf-8", -1},
      {204, none, true, false, 0, "", "", -1},
      {304, none, true, false, 0, "", "", -1},
      // HEAD: the length of what the handler wrote, none when it wrote nothing.
      {200, none, true, true, 8, "\x89PNG\r\n\x1a\n", "image/png", 8},
      {200, none, true, true, 0, "", "", -1},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.status) + " written " + std::to_string(c.written);
    EXPECT_EQ(ImpliedContentType(c.facts, c.status, c.written, c.body_start), c.type) << label;
    EXPECT_EQ(ImpliedContentLength(c.facts, c.status, c.complete, c.head, c.written), c.length) << label;
  }
}

// The start of a body may lie partly in bytes already held and partly in bytes the writer still
// has. The two are joined in that order and cut at 512 bytes, so "<ht" and "ml>" are sniffed as
// "<html>".
TEST(ReplyHeaders, BodyStartReachesIntoTheWritersBuffer) {
  // Named strings, because the views in the table point into them and need them alive until the
  // loop ends. 600 bytes is enough to go past the 512 limit from either side.
  const std::string long_held_text(600, 'h');
  const std::string long_more_text(600, 'm');
  const std::string_view long_held = long_held_text;
  const std::string_view long_more = long_more_text;
  struct Case {
    std::string_view held, more, start;
  };
  const Case cases[] = {
      {"", "<html>", "<html>"},  // the whole start in the writer's buffer
      {"<ht", "ml>", "<html>"},  // split between the two
      {"abc", "", "abc"},        // nothing lent
      {long_held, "x", long_held.substr(0, 512)},
      {"", long_more, long_more.substr(0, 512)},
  };
  for (const Case& c : cases) {
    std::string scratch;
    EXPECT_EQ(BodyStart(c.held, c.more, scratch), c.start)
        << c.held.substr(0, 8) << "|" << c.more.substr(0, 8);
  }
}

TEST(ReplyHeaders, ValuesAndNotes) {
  // One space replaces each CR, LF or NUL, so the value keeps its length and cannot start a new
  // header line. The view over "n\0l" needs its explicit size of 3 to reach past the NUL.
  const std::pair<std::string_view, std::string_view> values[] = {
      {"plain", "plain"}, {"a\r\nSet-Cookie: x", "a  Set-Cookie: x"}, {std::string_view("n\0l", 3), "n l"}};
  for (const auto& [in, want] : values) {
    std::string out = "X: ";
    AppendHeaderValue(out, in);
    EXPECT_EQ(out, "X: " + std::string(want));
  }
  // Digits only: a sign, a trailing space or empty text gives -1 instead of a partial number.
  // Eighteen nines is the largest value of 18 digits and still passes.
  const std::pair<std::string_view, std::int64_t> lengths[] = {
      {"0", 0}, {"123", 123}, {"", -1}, {"+1", -1}, {"1 ", -1}, {"999999999999999999", 999999999999999999}};
  for (const auto& [text, want] : lengths) EXPECT_EQ(ParseContentLength(text), want) << text;

  // The note must name the caller's place, which is this statement. The check below finds it with
  // __LINE__ - 2, so the distance between the two must stay the same; a line put between them
  // breaks the test.
  const std::string note = SuperfluousWriteHeaderNote(std::source_location::current());
  EXPECT_TRUE(note.starts_with("http: superfluous response.WriteHeader call from ")) << note;
  EXPECT_TRUE(note.ends_with("(sharedpartstest.cpp:" + std::to_string(__LINE__ - 2) + ")")) << note;
}

// A body source that answers from a script.
class ScriptedSource final : public BodySource {
 public:
  // Must hold one result for each read that gets through to the source, since front() on an empty
  // deque is undefined.
  std::deque<IoResult> script;
  // Tells answers that came from the source apart from those the body gave by itself.
  int reads = 0;
  asio::awaitable<IoResult> ReadBody(std::span<char> buffer) override {
    ++reads;
    IoResult r = script.front();
    script.pop_front();
    // The scripted byte count must fit the caller's buffer; the largest here is 4 and the test
    // reads into 8.
    std::fill_n(buffer.data(), r.bytes, 'b');
    co_return r;
  }
};

// Once a read ends or fails, the body repeats that answer without asking the source again. In the
// first row the source gives 3 and then 0; the two later reads also yield 0, yet the source counts
// only 2 reads. Attach clears the remembered end, even when the source is the same one.
TEST(ConnectionBody, EndAndErrorsStickAndDetachRefuses) {
  struct Step {
    enum { kRead, kDetach, kAttach } action;
    std::string result;  // "<bytes>" or "<bytes>:<error>"
  };
  struct Case {
    std::string name;
    std::vector<IoResult> script;
    std::vector<Step> steps;
    int source_reads;
  };
  const Error failed("connection reset");
  const Case cases[] = {
      {"data then end, end repeats",
       {{3, {}}, {0, {}}},
       {{Step::kRead, "3"}, {Step::kRead, "0"}, {Step::kRead, "0"}, {Step::kRead, "0"}},
       2},
      {"error repeats",
       {{0, failed}},
       {{Step::kRead, "0:connection reset"}, {Step::kRead, "0:connection reset"}},
       1},
      {"detached refuses",
       {{2, {}}},
       {{Step::kRead, "2"}, {Step::kDetach, ""}, {Step::kRead, "0:http: invalid Read on closed Body"}},
       1},
      {"attach forgets the end",
       {{0, {}}, {4, {}}},
       {{Step::kRead, "0"}, {Step::kAttach, ""}, {Step::kRead, "4"}},
       2},
  };
  for (const Case& c : cases) {
    asio::io_context loop;
    ScriptedSource source;
    source.script.assign(c.script.begin(), c.script.end());
    ConnectionBody body;
    body.Attach(&source);
    for (const Step& step : c.steps) {
      if (step.action == Step::kDetach) {
        body.Detach();
        continue;
      }
      if (step.action == Step::kAttach) {
        body.Attach(&source);
        continue;
      }
      char buffer[8];
      // The coroutine does not run yet; it waits in the loop until run() below, so the buffer must
      // live until then.
      auto future = asio::co_spawn(loop, body.Read(buffer), asio::use_future);
      // run() leaves the loop stopped once it has no work, and a stopped loop returns at once.
      // Without restart(), the second read of a row would never run and future.get() would wait
      // forever.
      loop.restart();
      loop.run();
      const IoResult r = future.get();
      std::string got = std::to_string(r.bytes);
      if (r.error) got += ":" + r.error.message();
      EXPECT_EQ(got, step.result) << c.name;
    }
    EXPECT_EQ(source.reads, c.source_reads) << c.name;
  }
}

// A signal serves one request after another, and each arming yields its own context. Firing
// cancels the context armed at that moment; a fire after Disarm or before the first Arm is not
// kept for a later request. In "adaf" the fire therefore reaches the second context and leaves the
// first untouched.
TEST(ClientGoneSignal, FiresOnlyIntoTheArmedRequest) {
  struct Case {
    std::string steps;           // a: arm, g: arm with the client already gone, f: fire, d: disarm
    ContextError first, second;  // the contexts of the first and second arming
  };
  const Case cases[] = {
      {"a", ContextError::kNone, ContextError::kNone},
      {"af", ContextError::kCanceled, ContextError::kNone},
      {"adf", ContextError::kNone, ContextError::kNone},
      {"g", ContextError::kCanceled, ContextError::kNone},
      {"ffa", ContextError::kNone, ContextError::kNone},  // nothing armed: nothing to cancel
      {"afaf", ContextError::kCanceled, ContextError::kCanceled},
      {"adaf", ContextError::kNone, ContextError::kCanceled},
  };
  ManualClock clock;
  // The base itself is never canceled, so any cancellation seen below comes from the signal.
  const Context base(clock);
  for (const Case& c : cases) {
    ClientGoneSignal signal;
    std::vector<Context> armed;
    for (char step : c.steps) {
      if (step == 'a') armed.push_back(signal.Arm(base));
      if (step == 'g') armed.push_back(signal.Arm(base, true));
      // A request's deadlines are measured on the server's clock.
      if (step == 'a' || step == 'g') {
        // Compares addresses, as the armed context must use the very clock of its base and not an
        // equal one.
        EXPECT_EQ(&armed.back().Time(), &clock) << c.steps;
      }
      if (step == 'f') signal.Fire();
      if (step == 'd') signal.Disarm();
    }
    // Pads rows that arm fewer than twice with the uncanceled base, so the missing contexts read
    // as kNone. No row arms more than twice, so nothing is cut off.
    armed.resize(2, base);
    EXPECT_EQ(armed[0].Err(), c.first) << c.steps;
    EXPECT_EQ(armed[1].Err(), c.second) << c.steps;
  }
}

TEST(TokenBucket, BurstThenRate) {
  struct Case {
    std::uint32_t burst, rate;
    std::vector<std::pair<int, bool>> takes;  // (milliseconds from the start, allowed)
  };
  // Rate is in tokens per second. In the first row the refused take at 999 ms must not throw away
  // the 0.999 token gathered so far, or the one at 1000 ms would fail too. In the second, a token
  // takes 100 ms: by 150 only half has grown since the take at 100, by 250 it is one and a half.
  const Case cases[] = {
      {3, 1, {{0, true}, {0, true}, {0, true}, {0, false}, {999, false}, {1000, true}, {1000, false}}},
      {2, 10, {{0, true}, {0, true}, {0, false}, {100, true}, {150, false}, {250, true}}},
      // Idle time refills up to the burst, never beyond.
      {2, 100, {{0, true}, {0, true}, {10'000, true}, {10'000, true}, {10'000, false}}},
      // Time that goes backwards adds nothing.
      {1, 1, {{5000, true}, {0, false}, {5000, false}, {6000, true}}},
      {0, 100, {{0, false}, {1000, false}}},
  };
  // In the row with backward time, the step to 0 must not move the bucket's own time back.
  // Otherwise the return to 5000 would look like five idle seconds and refill it; the next token
  // is due at 6000.
  for (const Case& c : cases) {
    TokenBucket bucket(c.burst, c.rate);
    // A fixed origin instead of the current time, so the outcome does not depend on how fast the
    // test runs.
    const SteadyClock::time_point start{};
    for (const auto& [at, allowed] : c.takes)
      EXPECT_EQ(bucket.Take(start + std::chrono::milliseconds(at)), allowed)
          << "burst " << c.burst << " rate " << c.rate << " at " << at;
  }
}

}  // namespace
}  // namespace vantor::httpserver
