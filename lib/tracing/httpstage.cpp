#include "lib/tracing/httpstage.h"

#include <utility>

#include "lib/base/threadlocalpool.h"
#include "lib/httpserver/headermap.h"
#include "lib/tracing/propagator.h"

namespace vantor::tracing {
namespace {

namespace asio = boost::asio;
using httpserver::Handler;
using httpserver::ReplyWriter;
using httpserver::Request;

// The request headers a recorded server span reads besides the trace headers: the first
// value of each, found in the same pass over the headers as the trace headers.
struct SpanHeaders {
  const std::string* forwarded_for = nullptr;
  const std::string* user_agent = nullptr;
};

void AddServerAttributes(SpanRecord& record, const Request& request, const std::string& service,
                         std::string_view name, const SpanHeaders& headers) {
  const httpserver::RequestHead& head = request.Head();
  record.AddString(KnownKey::kHttpMethod, head.method);
  record.AddString(KnownKey::kHttpTarget, head.target);
  if (!service.empty()) record.AddString(KnownKey::kHttpServerName, service);
  if (!name.empty()) record.AddString(KnownKey::kHttpRoute, name);
  if (headers.forwarded_for != nullptr) {
    const std::string_view forwarded = *headers.forwarded_for;
    record.AddString(KnownKey::kHttpClientIp, forwarded.substr(0, forwarded.find(',')));
  }
  if (headers.user_agent != nullptr && !headers.user_agent->empty()) {
    record.AddString(KnownKey::kHttpUserAgent, *headers.user_agent);
  }
  if (head.content_length > 0) record.AddInt(KnownKey::kHttpRequestContentLength, head.content_length);
  record.AddString(KnownKey::kHttpScheme, head.tls ? "https" : "http");
  if (!head.host.empty()) record.AddString(KnownKey::kHttpHost, head.host);
  // HTTP/2 requests (proto_major 2) are "2"; HTTP/1.x "1.0" and "1.1".
  if (head.proto_major >= 2) {
    record.AddString(KnownKey::kHttpFlavor, "2");
  } else {
    const char flavor[3] = {'1', '.', static_cast<char>('0' + head.proto_minor % 10)};
    record.AddString(KnownKey::kHttpFlavor, std::string_view(flavor, sizeof flavor));
  }
}

// The reply header names of the trace headers in their canonical form, which the reply's
// header map then keeps without rewriting them.
std::string_view ReplyHeaderName(std::string_view key) noexcept {
  if (key == "traceparent") return "Traceparent";
  if (key == "tracestate") return "Tracestate";
  if (key == "baggage") return "Baggage";
  return key;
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
  SpanHeaders headers;
  // The request's header map keeps names in canonical form, so a name is compared with
  // the canonical spelling exactly.
  for (const auto& entry : request.Header()) {
    const std::string_view header = entry.first;
    if (header.size() == 15) {
      if (headers.forwarded_for == nullptr && header == "X-Forwarded-For")
        headers.forwarded_for = &entry.second;
    } else if (header.size() == 10 && headers.user_agent == nullptr && header == "User-Agent") {
      headers.user_agent = &entry.second;
    } else {
      reader.Offer(header, entry.second);
    }
  }
  ExtractedContext extracted = reader.Finish();

  const std::string_view name = path.empty() ? request.Path() : std::string_view(path);
  Span span = provider.StartSpan(extracted.parent, SpanKind::kServer, name);
  if (SpanRecord* record = span.Record()) AddServerAttributes(*record, request, service, name, headers);

  static const Baggage kNoBaggage;
  const Baggage& baggage = extracted.baggage ? *extracted.baggage : kNoBaggage;
  // The text of the baggage header is written into a kept string; most requests carry
  // no baggage and need none.
  std::string scratch = baggage.empty() ? std::string() : ThreadLocalPool<std::string>::Take();
  InjectTraceHeaders(span.Context(), baggage, scratch,
                     [&reply](std::string_view key, std::string_view value) {
                       reply.Header().Set(ReplyHeaderName(key), value);
                     });
  if (!baggage.empty()) ThreadLocalPool<std::string>::Give(std::move(scratch));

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
