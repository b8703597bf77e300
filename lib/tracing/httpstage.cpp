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

asio::awaitable<void> Traced(const TracerProvider& provider, const std::string& service,
                             const std::string& path, const Handler& next, ReplyWriter& reply,
                             Request& request) {
  TraceHeaderReader reader;
  for (const auto& [name, value] : request.Header()) reader.Offer(name, value);
  ExtractedContext extracted = reader.Finish();

  const std::string_view name = path.empty() ? request.Path() : std::string_view(path);
  Span span = provider.StartSpan(extracted.parent, SpanKind::kServer, name);
  if (SpanRecord* record = span.Record()) AddServerAttributes(*record, request, service, name);

  {
    std::string scratch = ThreadLocalPool<std::string>::Take();
    static const Baggage kNoBaggage;
    const Baggage& baggage = extracted.baggage ? *extracted.baggage : kNoBaggage;
    InjectTraceHeaders(
        span.Context(), baggage, scratch,
        [&reply](std::string_view key, std::string_view value) { reply.Header().Set(key, value); });
    ThreadLocalPool<std::string>::Give(std::move(scratch));
  }

  ContextRestore restore{request, request.Ctx()};
  request.SetContext(request.Ctx().WithSpanAndBaggage(span.Context(), std::move(extracted.baggage)));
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
      return Traced(*provider, service, path, next, reply, request);
    };
  };
}

}  // namespace vantor::tracing
