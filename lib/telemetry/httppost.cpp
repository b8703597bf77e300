/*
 * Sends HTTP posts through libcurl, which is loaded at run time, so the process can run without
 * it. The first call of Curl() fills one function table for the whole process; if that fails, its
 * error text is set and posts return an error before touching the table. HttpPost creates and
 * frees a handle per call, while HttpClient keeps one so that connections can be reused, and both
 * hand over to PostWith. A reply comes back for any HTTP status, since only a failed transfer is
 * an error, and the response body is dropped.
 */
#include "lib/telemetry/httppost.h"

#include <curl/curl.h>

#include "lib/base/platform.h"

namespace vantor::telemetry {
namespace {

// The functions may be called only while error is empty; otherwise some or all of them are null.
struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  // Variadic as in libcurl, so arguments are not converted to the type an option expects: numbers
  // must be passed as exactly long or curl_off_t, hence the 1L and the casts in PostWith.
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* curl) = nullptr;
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...) = nullptr;
  void (*easy_cleanup)(CURL* curl) = nullptr;
  void (*easy_reset)(CURL* curl) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
  std::string error;  // why the library is not there; empty when it is
};

// Casts the symbol to the type of the field it fills. Nothing checks that type against the
// library, so name and field must match. Only the first missing name is recorded.
template <typename Fn>
void Bind(platform::LibraryHandle library, const char* name, Fn& fn, std::string& error) {
  fn = reinterpret_cast<Fn>(platform::LibrarySymbol(library, name));
  if (fn == nullptr && error.empty()) error = std::string("missing function ") + name;
}

// Loads and initialises the library once per process; it stays loaded.
const CurlApi& Curl() {
  // A local static is initialised by one thread while others wait, so global_init runs once and
  // before any handle is made.
  static const CurlApi api = [] {
    CurlApi loaded;
    auto opened = platform::LoadLibrary("libcurl.so.4");
    if (!opened.ok()) {
      loaded.error = opened.error().message();
      return loaded;
    }
    const platform::LibraryHandle library = opened.value();
    Bind(library, "curl_global_init", loaded.global_init, loaded.error);
    Bind(library, "curl_easy_init", loaded.easy_init, loaded.error);
    Bind(library, "curl_easy_setopt", loaded.easy_setopt, loaded.error);
    Bind(library, "curl_easy_perform", loaded.easy_perform, loaded.error);
    Bind(library, "curl_easy_getinfo", loaded.easy_getinfo, loaded.error);
    Bind(library, "curl_easy_cleanup", loaded.easy_cleanup, loaded.error);
    Bind(library, "curl_easy_reset", loaded.easy_reset, loaded.error);
    Bind(library, "curl_easy_strerror", loaded.easy_strerror, loaded.error);
    Bind(library, "curl_slist_append", loaded.slist_append, loaded.error);
    Bind(library, "curl_slist_free_all", loaded.slist_free_all, loaded.error);
    // Needs the complete table, because global_init may itself be the missing function.
    if (loaded.error.empty()) loaded.global_init(CURL_GLOBAL_DEFAULT);
    return loaded;
  }();
  return api;
}

// Claims the whole piece as handled, since a smaller count makes libcurl abort the transfer. With
// no write function set, libcurl would print the body to standard output.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Keeps the text after the protocol of the last status line ("500 Internal Server Error");
// an interim "100 Continue" is replaced by the final one.
std::size_t KeepStatusLine(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl passes one header line per call, by length and without a terminating zero.
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    std::size_t space = line.find(' ');
    // "HTTP/1.1 500 Internal Server Error" leaves "500 Internal Server Error"; a line without a
    // space leaves an empty text.
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    static_cast<std::string*>(user)->assign(rest);
  }
  return size * count;
}

}  // namespace

// Calling this early takes the loading and one-time setup out of the first post.
void LoadHttpClient() { Curl(); }

// Hides the password so that a URL can appear in error texts: "user:pw@host" becomes
// "user:xxxxx@host". Without "://", an '@' in the host part or a ':' before it, the text is
// returned unchanged.
std::string RedactedUrl(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  // May be npos when nothing follows the host; substr then takes everything to the end.
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part = url.substr(authority, authority_end - authority);
  // The last '@' ends the password and the first ':' starts it, so a password containing either
  // character is replaced whole.
  const std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = host_part.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority + colon + 1));
  out.append("xxxxx");
  out.append(url.substr(authority + at));
  return out;
}

namespace {

// One post on `curl`, which may be fresh or reset from an earlier post.
Result<HttpPostReply> PostWith(const CurlApi& curl_api, CURL* curl, const HttpPostRequest& request) {
  // libcurl wants zero-terminated text, which a string_view does not promise.
  const std::string url(request.url);
  const std::string content_type = "Content-Type: " + std::string(request.content_type);
  curl_slist* headers = curl_api.slist_append(nullptr, content_type.c_str());
  // Only the usual transport headers go out: no default Accept, no Expect handshake.
  headers = curl_api.slist_append(headers, "Accept:");
  // A name with nothing after the colon makes libcurl leave out a header it would otherwise add
  // itself.
  headers = curl_api.slist_append(headers, "Expect:");
  // libcurl uses the list without copying it, so it is freed on leaving the function, after the
  // transfer and on both the error and the success path.
  struct FreeHeaders {
    const CurlApi& api;
    curl_slist* list;
    ~FreeHeaders() { api.slist_free_all(list); }
  } free_headers{curl_api, headers};

  char error_text[CURL_ERROR_SIZE] = {};
  HttpPostReply reply;
  // String options are copied by libcurl, but the body, the header list, error_text and the status
  // line are used in place and must stay valid throughout easy_perform. The body's size is given
  // separately, so it may contain zero bytes.
  const auto set = curl_api.easy_setopt;
  set(curl, CURLOPT_URL, url.c_str());
  // Only HTTP: a collector's URL never makes the client read or write files.
  set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  set(curl, CURLOPT_POST, 1L);
  set(curl, CURLOPT_POSTFIELDS, request.body.data());
  set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  set(curl, CURLOPT_HTTPHEADER, headers);
  set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  set(curl, CURLOPT_NOSIGNAL, 1L);
  set(curl, CURLOPT_ERRORBUFFER, error_text);
  set(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  set(curl, CURLOPT_HEADERFUNCTION, KeepStatusLine);
  set(curl, CURLOPT_HEADERDATA, &reply.status_line);
  std::string user;
  std::string password;
  // A user without a password, or the reverse, sends no credentials at all.
  if (!request.user.empty() && !request.password.empty()) {
    user.assign(request.user);
    password.assign(request.password);
    set(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(curl, CURLOPT_USERNAME, user.c_str());
    set(curl, CURLOPT_PASSWORD, password.c_str());
  }

  const CURLcode code = curl_api.easy_perform(curl);
  if (code != CURLE_OK) {
    std::string text = "Post \"" + RedactedUrl(url) + "\": ";
    // The buffer describes this particular failure; the general text for the code is used when
    // libcurl wrote nothing there.
    text += error_text[0] != '\0' ? error_text : curl_api.easy_strerror(code);
    return Error(std::move(text));
  }
  // Stores a long through the pointer, so status must have exactly that type.
  curl_api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

Error Unavailable(const CurlApi& curl_api, std::string_view url) {
  return Error("Post \"" + RedactedUrl(url) +
               "\": the HTTP client library is not available: " + curl_api.error);
}

}  // namespace

Result<HttpPostReply> HttpPost(const HttpPostRequest& request) {
  const CurlApi& curl_api = Curl();
  if (!curl_api.error.empty()) return Unavailable(curl_api, request.url);
  CURL* curl = curl_api.easy_init();
  if (curl == nullptr) return Error("cannot create an HTTP client");
  // Declared after the null check, so it holds a real handle, and it frees it once PostWith has
  // returned, whatever the result.
  struct Cleanup {
    const CurlApi& api;
    CURL* curl;
    ~Cleanup() { api.easy_cleanup(curl); }
  } cleanup{curl_api, curl};
  return PostWith(curl_api, curl, request);
}

// A non-null handle came from easy_init, so the library is loaded and easy_cleanup is bound. With
// a null one Curl() is not called, which avoids loading the library just to end.
HttpClient::~HttpClient() {
  if (handle_ != nullptr) Curl().easy_cleanup(static_cast<CURL*>(handle_));
}

// A libcurl handle must not be used by two threads at once, so posts on one client must not
// overlap.
Result<HttpPostReply> HttpClient::Post(const HttpPostRequest& request) {
  const CurlApi& curl_api = Curl();
  if (!curl_api.error.empty()) return Unavailable(curl_api, request.url);
  if (handle_ == nullptr) {
    // If this fails, handle_ stays null and the next post tries again.
    handle_ = curl_api.easy_init();
    if (handle_ == nullptr) return Error("cannot create an HTTP client");
  } else {
    // Forgets the options of the last post; the open connection stays.
    curl_api.easy_reset(static_cast<CURL*>(handle_));
  }
  return PostWith(curl_api, static_cast<CURL*>(handle_), request);
}

}  // namespace vantor::telemetry
