/*
 * Wraps the rest of a handler chain to write its log entry once that chain has returned. Each
 * stage notes the start time, puts a StatusRecorder in front of the reply and a copying reader in
 * place of the request body, then awaits the next handler. The recorder, the copy and the elapsed
 * time then go to LogBrief or LogDetailed. An exception from the chain skips the entry, but
 * BodyCopy's destructor still restores the request body.
 */
#include "lib/httpserver/accesslog.h"

#include <limits>
#include <memory>

#include "lib/base/print.h"
#include "lib/httpserver/bodycopy.h"
#include "lib/httpserver/clientaddress.h"
#include "lib/httpserver/requestdump.h"
#include "lib/httpserver/statusrecorder.h"
#include "lib/logging/logging.h"

namespace vantor::httpserver {
namespace {

constexpr std::size_t kBriefDumpLimit = 1024;

// "%.1fms" of the duration in milliseconds.
std::string DurationText(std::chrono::nanoseconds d) {
  // The float division keeps the fraction: 1,234,567 ns becomes 1.234567 and prints as "1.2ms".
  return Sprintf("%.1fms", static_cast<float>(d.count()) / 1e6f);
}

SteadyClock::time_point Now(const AccessLogOptions& options) {
  return options.clock != nullptr ? options.clock->Now() : SteadyClock::now();
}

// Runs the inner chain with the request body copied as it is read; puts the original
// body back afterwards, because the copy is the stage's and the body is the server's.
// `keep` bounds the bytes copied: what the entry can show.
struct BodyCopy {
  Request& request;
  // Declared before `copying`, whose initializer reads it; members are initialized in declaration
  // order.
  std::shared_ptr<BodyReader> original;
  std::shared_ptr<CopyingBodyReader> copying;

  BodyCopy(Request& r, std::size_t keep)
      : request(r), original(r.SharedBody()), copying(CopyingBodyReader::Take(original, keep)) {
    request.SetBody(copying);
  }
  ~BodyCopy() {
    // Restoring the body first drops the request's reference to the copying reader. GiveBack
    // reuses a reader only when its reference is the last one, so the reverse order would defeat
    // the reuse.
    request.SetBody(std::move(original));
    CopyingBodyReader::GiveBack(std::move(copying));
  }
};

void LogBrief(const Request& request, int status, std::chrono::nanoseconds duration,
              const CopyingBodyReader& body, const AccessLogOptions& options) {
  logging::ContextLogger logger(request.Ctx());
  logger.WithDuration(duration);
  const std::string_view method = request.Method();
  const std::string_view uri = request.RequestUri();
  const std::string_view client = ClientAddress(request);
  const std::string_view agent = request.Header().Get("User-Agent");
  // The slow entry comes in addition to the normal one: with the default threshold, a 700 ms
  // request answered 503 gives a slow entry and then an error entry.
  if (duration > options.slow_threshold) {
    logger.Slowf("[HTTP] %s - %d - %s - %s - %s - slowcall(%s)", method, status, uri, client, agent,
                 DurationText(duration));
  }
  if (status < 500) {
    logger.Infof("[HTTP] %s - %d - %s - %s - %s", method, status, uri, client, agent);
    return;
  }
  std::string content = Sprintf("[HTTP] %s - %d - %s - %s - %s\n", method, status, uri, client, agent);
  std::string dump;
  // The copy may be cut off, so the full number of bytes read is passed along with it.
  AppendRequestDump(dump, request, body.Copy(), body.BytesRead());
  // The limit applies to the dump alone, not to the line before it; a shorter dump is appended
  // whole.
  content.append(dump, 0, kBriefDumpLimit);
  // The content holds request data, which may contain percent signs, so it is passed as an
  // argument and not as the format.
  logger.Errorf("%s", content);
}

void LogDetailed(const Request& request, int status, std::chrono::nanoseconds duration, std::string_view body,
                 std::string_view reply_body, const AccessLogOptions& options) {
  logging::ContextLogger logger(request.Ctx());
  std::string dump;
  AppendRequestDump(dump, request, body);
  const std::string duration_text = DurationText(duration);
  if (duration > options.slow_threshold) {
    logger.Slowf("[HTTP] %s - %d - %s - slowcall(%s)\n=> %s\n", request.Method(), status,
                 request.RemoteAddr(), duration_text, dump);
  }
  std::string content = Sprintf("[HTTP] %s - %d - %s - %s\n=> %s\n", request.Method(), status,
                                request.RemoteAddr(), duration_text, dump);
  if (!reply_body.empty()) {
    content.append("<= ");
    content.append(reply_body);
  }
  if (status >= 500) {
    logger.Errorf("%s", content);
  } else {
    logger.Info(content);
  }
}

}  // namespace

Stage BriefAccessLogStage(AccessLogOptions options) {
  // The options are copied into each handler built, but `clock` remains a pointer to the caller's
  // object.
  return [options = std::move(options)](Handler next) -> Handler {
    return [options, next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
      const auto start = Now(options);
      StatusRecorder recorder(reply, 200);
      // The entry shows at most kBriefDumpLimit bytes of the dump, so no more of the body
      // is kept: a large upload is not held in memory once more.
      BodyCopy body(request, kBriefDumpLimit);
      co_await next(recorder, request);
      LogBrief(request, recorder.Status(), Now(options) - start, *body.copying, options);
    };
  };
}

Stage DetailedAccessLogStage(AccessLogOptions options) {
  return [options = std::move(options)](Handler next) -> Handler {
    return [options, next = std::move(next)](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
      const auto start = Now(options);
      StatusRecorder recorder(reply, 200, /*copy_body=*/true);
      // No limit here, since the detailed entry dumps the body in full: everything the inner
      // stages read stays in memory until the entry is written.
      BodyCopy body(request, std::numeric_limits<std::size_t>::max());
      co_await next(recorder, request);
      LogDetailed(request, recorder.Status(), Now(options) - start, body.copying->Copy(), recorder.Body(),
                  options);
    };
  };
}

Stage AccessLogStage(bool verbose, AccessLogOptions options) {
  return verbose ? DetailedAccessLogStage(std::move(options)) : BriefAccessLogStage(std::move(options));
}

}  // namespace vantor::httpserver
