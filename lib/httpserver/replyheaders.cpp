/*
 * Holds the header decisions that do not depend on how a connection writes its bytes. A filter
 * sees each handler header once, says whether it is forwarded and gathers facts on the way. The
 * functions for the implied type and length then use those facts to supply what the handler left
 * out. Values are cleaned while they are appended, and a separate helper words the note about a
 * repeated status call.
 */
#include "lib/httpserver/replyheaders.h"

#include <cstring>

#include "lib/base/pathclean.h"
#include "lib/httpserver/sniff.h"
#include "lib/httpserver/statustext.h"

namespace vantor::httpserver {
namespace {

// True when the comma-separated `list` holds `token` (any case, blanks around items).
bool HasToken(std::string_view list, std::string_view token) noexcept {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    // Without a comma, `comma` is npos and the item is the whole rest; the loop then ends below.
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (HeaderNameEquals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool IsHopByHop(std::string_view name) noexcept {
  return HeaderNameEquals(name, "Connection") || HeaderNameEquals(name, "Keep-Alive") ||
         HeaderNameEquals(name, "Proxy-Connection") || HeaderNameEquals(name, "Upgrade");
}

}  // namespace

std::int64_t ParseContentLength(std::string_view text) noexcept {
  // Eighteen nines stay below the largest 64-bit signed value, so the sum below cannot overflow.
  // Signs and blanks are refused as well: "+5" gives -1.
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool ReplyHeaderFilter::Forward(std::string_view name, std::string_view value) noexcept {
  if (HeaderNameEquals(name, "Transfer-Encoding")) return false;
  if (protocol_ == WireProtocol::kHttp2 && (IsHopByHop(name) || !IsValidHeaderName(name))) return false;
  if (HeaderNameEquals(name, "Content-Length")) {
    const bool no_length = (status_ >= 100 && status_ <= 199) || status_ == 204;
    const std::int64_t length = ParseContentLength(value);
    // The first valid length wins: of "x", "5" and "7" only "5" is forwarded, so the client never
    // sees two lengths that disagree.
    if (no_length || length < 0 || facts_.declared_length >= 0) return false;
    facts_.declared_length = length;
  } else if (HeaderNameEquals(name, "Content-Type")) {
    facts_.has_content_type = true;
  } else if (HeaderNameEquals(name, "Date")) {
    facts_.has_date = true;
  } else if (HeaderNameEquals(name, "Connection")) {
    // Once set it stays set, even if a later Connection header lacks the token.
    facts_.wants_close = facts_.wants_close || HasToken(value, "close");
  }
  return true;
}

ReplyHeaderFacts ReplyHeaderFilter::Facts() const noexcept {
  ReplyHeaderFacts facts = facts_;
  // The header may have been forwarded for such a status, but no body follows, so the framing must
  // not count on that length.
  if (!StatusAllowsBody(status_)) facts.declared_length = -1;
  return facts;
}

std::string_view ImpliedContentType(const ReplyHeaderFacts& facts, int status, std::uint64_t written,
                                    std::string_view body_start) noexcept {
  if (!StatusAllowsBody(status) || facts.has_content_type || written == 0) return {};
  return DetectContentType(body_start);
}

std::string_view BodyStart(std::string_view held, std::string_view more, std::string& scratch) {
  // The result may point into `held` or `scratch`, so both must stay unchanged while it is in use.
  if (held.size() >= kSniffLength || more.empty()) return held.substr(0, kSniffLength);
  scratch.assign(held);
  scratch.append(more.substr(0, kSniffLength - held.size()));
  return scratch;
}

std::int64_t ImpliedContentLength(const ReplyHeaderFacts& facts, int status, bool complete, bool head_request,
                                  std::uint64_t written) noexcept {
  if (!complete || !StatusAllowsBody(status) || facts.declared_length >= 0) return -1;
  // An empty GET reply still gets length 0; for HEAD, nothing written does not mean an empty body.
  if (head_request && written == 0) return -1;
  return static_cast<std::int64_t>(written);
}

void AppendHeaderValue(std::string& out, std::string_view value) {
  // Line breaks and NULs in a value become blanks, so that a value can never end the header
  // line early; values without one (nearly all) go in whole, without a pass per character.
  const std::size_t start = out.size();
  out.append(value);
  const auto has = [&](char c) { return std::memchr(value.data(), c, value.size()) != nullptr; };
  if (value.empty() || !(has('\r') || has('\n') || has('\0'))) return;
  // Starts at the old end of `out`, so the line ends of earlier headers stay intact. Each byte is
  // replaced by one blank: "a\r\nb" becomes "a", two blanks, "b".
  for (std::size_t i = start; i < out.size(); ++i) {
    char& c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
}

std::string SuperfluousWriteHeaderNote(std::source_location where) {
  std::string note = "http: superfluous response.WriteHeader call from ";
  note.append(where.function_name()).append(" (");
  const std::string_view file = BaseName(where.file_name());
  note.append(file.empty() ? std::string_view(".") : file).push_back(':');
  note.append(std::to_string(where.line())).push_back(')');
  return note;
}

}  // namespace vantor::httpserver
