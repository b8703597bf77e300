#include "lib/tracing/httpstage.h"

#include <utility>

#include "lib/base/threadlocalpool.h"
#include "lib/tracing/propagator.h"

namespace vantor::tracing {
namespace {

namespace asio = boost::asio;
using httpserver::Handler;
using httpserver::ReplyWriter;
using httpserver::Request;

void AddServerAttributes(SpanRecord& record, const Request& request, const std::string& service,
                         std::string_view name) {
  const httpserver::RequestHead& head = request.Head();
  record.AddString("http.method", head.method);
  record.AddString("http.target", head.target);
  if (!service.empty()) record.AddString("http.server_name", service);
  if (!name.empty()) record.AddString("http.route", name);
  if (head.header.Has("X-Forwarded-For")) {
    const std::string_view forwarded = head.header.Get("X-Forwarded-For");
    record.AddString("http.client_ip", forwarded.substr(0, forwarded.find(',')));
  }
  if (const std::string_view agent = head.header.Get("User-Agent"); !agent.empty()) {
    record.AddString("http.user_agent", agent);
  }
  if (head.content_length > 0) record.AddInt("http.request_content_length", head.content_length);
  record.AddString("http.scheme", head.tls ? "https" : "http");
  if (!head.host.empty()) record.AddString("http.host", head.host);
  // HTTP/2 requests (proto_major 2) are "2"; HTTP/1.x "1.0" and "1.1".
  if (head.proto_major >= 2) {
    record.AddString("http.flavor", "2");
  } else {
    const char flavor[3] = {'1', '.', static_cast<char>('0' + head.proto_minor % 10)};
    record.AddString("http.flavor", std::string_view(flavor, sizeof flavor));
  }
}

// Puts the request's own context back when the traced part is over.
struct ContextRestore {
  Request& request;
  Context saved;
  ~ContextRestore() { request.SetContext(std::move(saved)); }
};

// Starts the request's server span and writes its context into the reply headers.
// Returns the span; `inner` becomes the request's context with the span and the baggage.
// Not a coroutine: what it needs only for a moment stays out of the stage's frame.
Span BeginServerSpan(const TracerProvider& provider, const std::string& service, const std::string& path,
                     ReplyWriter& reply, const Request& request, Context& inner) {
  TraceHeaderReader reader;
  for (const auto& [name, value] : request.Header()) reader.Offer(name, value);
  ExtractedContext extracted = reader.Finish();

  const std::string_view name = path.empty() ? request.Path() : std::string_view(path);
  Span span = provider.StartSpan(extracted.parent, SpanKind::kServer, name);
  if (SpanRecord* record = span.Record()) AddServerAttributes(*record, request, service, name);

  static const Baggage kNoBaggage;
  std::string scratch = ThreadLocalPool<std::string>::Take();
  InjectTraceHeaders(
      span.Context(), extracted.baggage ? *extracted.baggage : kNoBaggage, scratch,
      [&reply](std::string_view key, std::string_view value) { reply.Header().Set(key, value); });
  ThreadLocalPool<std::string>::Give(std::move(scratch));

  inner = request.Ctx().WithSpanAndBaggage(span.Context(), std::move(extracted.baggage));
  return span;
}

asio::awaitable<void> Traced(Span span, Context inner, const Handler& next, ReplyWriter& reply,
                             Request& request) {
  ContextRestore restore{request, request.Ctx()};
  request.SetContext(std::move(inner));
  co_await next(reply, request);
  span.End();
}

}  // namespace

httpserver::Stage HttpTracingStage(const Tracing& tracing, std::string service, std::string path) {
  return [&tracing, service = std::move(service), path = std::move(path)](Handler next) -> Handler {
    return [&tracing, service, path, next = std::move(next)](ReplyWriter& reply,
                                                             Request& request) -> asio::awaitable<void> {
      const TracerProvider* provider = tracing.Provider();
      if (provider == nullptr) return next(reply, request);
      Context inner;
      Span span = BeginServerSpan(*provider, service, path, reply, request, inner);
      return Traced(std::move(span), std::move(inner), next, reply, request);
    };
  };
}

}  // namespace vantor::tracing
