// The outgoing HTTP client of the telemetry: one POST and its reply status.
//
// The client library is loaded when the first post is made rather than with the
// program: most gateways post nothing, and the library brings some twenty others (and
// their memory) with it. A post blocks for the whole exchange: call it from a
// background thread only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vantor::telemetry {

struct HttpPostRequest {
  std::string_view url;           // http:// or https://
  std::string_view content_type;  // the Content-Type header
  std::string_view body;
  std::string_view user;  // basic authentication when user and password are both set
  std::string_view password;
  std::chrono::milliseconds timeout{5000};  // for the whole exchange
};

struct HttpPostReply {
  long status = 0;
  std::string status_line;  // the text after the protocol ("500 Internal Server Error")
};

// Posts the request without retrying. A reply of any status is a result; a transport
// failure (no connection, a time-out, an unusable URL) is the error
// "Post "<url>": <reason>", with the URL's password, if it holds one, masked.
Result<HttpPostReply> HttpPost(const HttpPostRequest& request);

// A client for repeated posts: it keeps its connection open between posts (HTTP
// keep-alive), so a steady stream of posts to one server does not pay for a new
// connection each time. Posts as HttpPost does. One thread at a time.
class HttpClient final {
 public:
  HttpClient() = default;
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpPostReply> Post(const HttpPostRequest& request);

 private:
  void* handle_ = nullptr;  // the client library's handle, made on the first post
};

// Loads the client library now rather than on the first post, so that a component that
// will post can pay for the loading at start-up.
void LoadHttpClient();

// `url` with the password of its user information, if any, written as "xxxxx".
std::string RedactedUrl(std::string_view url);

}  // namespace vantor::telemetry
