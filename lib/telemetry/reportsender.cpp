#include "lib/telemetry/reportsender.h"

#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include "lib/logging/logging.h"

namespace vantor::telemetry {
namespace {

constexpr long kTimeoutMillis = 5000;

std::mutex g_sender_mutex;
std::unique_ptr<ReportSender> g_sender;  // guarded by g_sender_mutex

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  CURL* curl;
  curl_slist* headers;
  ~CurlCleanup() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
};

}  // namespace

ReportSender::ReportSender(std::string url) : url_(std::move(url)) { InitCurlOnce(); }

Error ReportSender::Send(const MinuteReport& report) const {
  const std::string body = MinuteReportJson(report);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error("cannot create an HTTP client");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  // Only the usual transport headers go out: no default Accept, no Expect handshake.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  CurlCleanup cleanup{curl, headers};

  char error_text[CURL_ERROR_SIZE] = {};
  std::string status_line;
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMillis);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, KeepStatusLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &status_line);

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    std::string text = "Post \"" + url_ + "\": ";
    text += error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return Error(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    logging::Errorf("write report failed, code: %d, reason: %s", status, status_line);
    return Error("submit failed");
  }
  return Error();
}

void SetReportSender(const std::string& url) {
  std::unique_ptr<ReportSender> sender;
  if (!url.empty()) sender = std::make_unique<ReportSender>(url);
  std::lock_guard lock(g_sender_mutex);
  g_sender = std::move(sender);
}

Error SendReport(const MinuteReport& report) {
  std::lock_guard lock(g_sender_mutex);
  if (!g_sender) return Error();
  return g_sender->Send(report);
}

}  // namespace vantor::telemetry
