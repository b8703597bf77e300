/*
 * Reads a request body up to a size limit and parses it into the caller's RapidJSON document. Read
 * failures, syntax errors and a wrong top-level type all return through one formatter, which
 * quotes the body text beside the cause.
 */
#include "lib/httpserver/jsonbody.h"

#include <rapidjson/error/en.h>

#include <string>

namespace vantor::httpserver {
namespace {

Error DecodingError(std::string_view text, std::string_view message) {
  constexpr std::string_view kOpen = "string: `";
  constexpr std::string_view kMiddle = "`, error: `";
  // Sized once: the text may be megabytes, and growing would copy it again.
  std::string out;
  // The extra 1 is the closing backtick.
  out.reserve(kOpen.size() + text.size() + kMiddle.size() + message.size() + 1);
  out.append(kOpen).append(text).append(kMiddle).append(message).push_back('`');
  return Error(std::move(out));
}

}  // namespace

bool HasJsonBody(const Request& request) noexcept {
  return request.ContentLength() > 0 &&
         request.Header().Get("Content-Type").find("application/json") != std::string_view::npos;
}

asio::awaitable<Error> ReadJsonBody(Request& request, rapidjson::Document& document) {
  std::string text;
  if (Error e = co_await ReadUpTo(request.Body(), text, kMaxJsonBodyBytes))
    co_return DecodingError(text, e.message());

  // Iterative parsing keeps deep nesting off the stack.
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseIterativeFlag;
  // Parsing stops after the first complete value, so `{"a":1} x` is accepted. Numbers are stored
  // as their source text, so 1.50 stays "1.50". Strings are copied into the document, which
  // therefore outlives `text`. An empty body is a parse error.
  document.Parse<kFlags>(text.data(), text.size());
  if (document.HasParseError()) {
    std::string message = rapidjson::GetParseError_En(document.GetParseError());
    message.append(" (offset ").append(std::to_string(document.GetErrorOffset())).append(")");
    co_return DecodingError(text, message);
  }
  // A body of `null` succeeds too, so callers must check IsObject() before looking up members.
  if (!document.IsObject() && !document.IsNull()) {
    const char* kind = document.IsArray()    ? "array"
                       : document.IsString() ? "string"
                       : document.IsBool()   ? "bool"
                                             : "number";
    co_return DecodingError(text, std::string("cannot decode a JSON ") + kind + " into an object");
  }
  co_return Error();
}

}  // namespace vantor::httpserver
