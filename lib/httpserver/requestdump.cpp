/*
 * Builds the log text of a request from its parsed head, so it shows what the head holds rather
 * than the bytes that arrived. The host and framing lines come from fields of the head, the rest
 * from the header map, and the body follows raw or as one chunk. The shorter overload passes the
 * body's own size, which marks the body as complete.
 */
#include "lib/httpserver/requestdump.h"

#include <algorithm>
#include <vector>

#include "lib/base/print.h"

namespace vantor::httpserver {
namespace {

bool IsCredential(std::string_view name) {
  return HeaderNameEquals(name, "Authorization") || HeaderNameEquals(name, "Proxy-Authorization") ||
         HeaderNameEquals(name, "Cookie");
}

void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

void AppendRequestDump(std::string& out, const Request& request, std::string_view body) {
  AppendRequestDump(out, request, body, body.size());
}

void AppendRequestDump(std::string& out, const Request& request, std::string_view body,
                       std::uint64_t body_size) {
  const RequestHead& head = request.Head();
  AppendSprintf(out, "%s %s HTTP/%d.%d\r\n", head.method, head.target, head.proto_major, head.proto_minor);
  AppendLine(out, "Host", head.host);
  if (head.chunked) AppendLine(out, "Transfer-Encoding", "chunked");
  if (head.close) AppendLine(out, "Connection", "close");

  std::vector<const HeaderMap::Entry*> entries;
  entries.reserve(head.header.Size());
  for (const auto& entry : head.header) {
    if (head.close && HeaderNameEquals(entry.first, "Connection")) continue;  // written above
    entries.push_back(&entry);
  }
  // Stable, so repeated headers of one name stay in the map's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HeaderMap::Entry* a, const HeaderMap::Entry* b) { return a->first < b->first; });
  for (const auto* entry : entries)
    AppendLine(out, entry->first,
               IsCredential(entry->first) ? kMaskedValue : std::string_view(entry->second));
  out.append("\r\n");

  if (!head.chunked) {
    out.append(body);
    return;
  }
  // A chunk of size zero is the end marker, so an empty body writes that marker alone.
  if (body_size != 0) {
    AppendSprintf(out, "%x\r\n", body_size);
    out.append(body);
    // The size line gives the full length: for 26 bytes with 5 at hand it is "1a", and the dump
    // stops after those 5 without an end marker.
    if (body.size() < body_size) return;
    out.append("\r\n");
  }
  out.append("0\r\n\r\n");
}

}  // namespace vantor::httpserver
