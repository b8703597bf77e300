#include "lib/telemetry/reportsender.h"

#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include "lib/base/platform.h"
#include "lib/logging/logging.h"

namespace vantor::telemetry {
namespace {

constexpr long kTimeoutMillis = 5000;

// The HTTP client library, loaded when the first report sender is made rather than with
// the program: most gateways post no reports, and the library brings some twenty others
// (and their memory) with it.
struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* curl) = nullptr;
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...) = nullptr;
  void (*easy_cleanup)(CURL* curl) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
  std::string error;  // why the library is not there; empty when it is
};

template <typename Fn>
void Bind(platform::LibraryHandle library, const char* name, Fn& fn, std::string& error) {
  fn = reinterpret_cast<Fn>(platform::LibrarySymbol(library, name));
  if (fn == nullptr && error.empty()) error = std::string("missing function ") + name;
}

// Loads and initialises the library once per process; it stays loaded.
const CurlApi& Curl() {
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
    Bind(library, "curl_easy_strerror", loaded.easy_strerror, loaded.error);
    Bind(library, "curl_slist_append", loaded.slist_append, loaded.error);
    Bind(library, "curl_slist_free_all", loaded.slist_free_all, loaded.error);
    if (loaded.error.empty()) loaded.global_init(CURL_GLOBAL_DEFAULT);
    return loaded;
  }();
  return api;
}

std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Keeps the text after the protocol of the last status line ("500 Internal Server Error");
// an interim "100 Continue" is replaced by the final one.
std::size_t KeepStatusLine(char* data, std::size_t size, std::size_t count, void* user) {
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    std::size_t space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    static_cast<std::string*>(user)->assign(rest);
  }
  return size * count;
}

struct CurlCleanup {
  const CurlApi& api;
  CURL* curl;
  curl_slist* headers;
  ~CurlCleanup() {
    api.slist_free_all(headers);
    api.easy_cleanup(curl);
  }
};

}  // namespace

ReportSender::ReportSender(std::string url) : url_(std::move(url)) { Curl(); }

Error ReportSender::Send(const MinuteReport& report) const {
  std::lock_guard one_at_a_time(sending_);
  const CurlApi& curl_api = Curl();
  if (!curl_api.error.empty()) {
    return Error("Post \"" + url_ + "\": the HTTP client library is not available: " + curl_api.error);
  }
  const std::string body = MinuteReportJson(report);
  CURL* curl = curl_api.easy_init();
  if (curl == nullptr) return Error("cannot create an HTTP client");
  curl_slist* headers = curl_api.slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  // Only the usual transport headers go out: no default Accept, no Expect handshake.
  headers = curl_api.slist_append(headers, "Accept:");
  headers = curl_api.slist_append(headers, "Expect:");
  CurlCleanup cleanup{curl_api, curl, headers};

  char error_text[CURL_ERROR_SIZE] = {};
  std::string status_line;
  const auto set = curl_api.easy_setopt;
  set(curl, CURLOPT_URL, url_.c_str());
  set(curl, CURLOPT_POST, 1L);
  set(curl, CURLOPT_POSTFIELDS, body.data());
  set(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  set(curl, CURLOPT_HTTPHEADER, headers);
  set(curl, CURLOPT_TIMEOUT_MS, kTimeoutMillis);
  set(curl, CURLOPT_NOSIGNAL, 1L);
  set(curl, CURLOPT_ERRORBUFFER, error_text);
  set(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  set(curl, CURLOPT_HEADERFUNCTION, KeepStatusLine);
  set(curl, CURLOPT_HEADERDATA, &status_line);

  CURLcode code = curl_api.easy_perform(curl);
  if (code != CURLE_OK) {
    std::string text = "Post \"" + url_ + "\": ";
    text += error_text[0] != '\0' ? error_text : curl_api.easy_strerror(code);
    return Error(std::move(text));
  }
  long status = 0;
  curl_api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    logging::Errorf("write report failed, code: %d, reason: %s", status, status_line);
    return Error("submit failed");
  }
  return Error();
}

}  // namespace vantor::telemetry
