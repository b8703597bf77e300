/*
 * Splits the address text by hand, then tries the host as an IP literal and asks the system
 * resolver only when that fails. Syntax and port are checked first, so a malformed address is
 * refused without a lookup. Failures return as Error values, and FormatEndpoint turns an endpoint
 * back into text of the same form.
 */
#include "lib/httpserver/listenaddress.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>

namespace vantor::httpserver {
namespace ip = boost::asio::ip;

namespace {

Error AddressError(std::string_view address, std::string_view why) {
  return Error("listen tcp: address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

Result<ip::tcp::endpoint> ResolveListenAddress(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return AddressError(address, "missing port in address");
    // For "[::1]:8080" `close` is 4, so the host is the 3 characters from index 1 and the port
    // starts at index 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos)
      return AddressError(address, "too many colons in address");
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return AddressError(address, "missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return AddressError(address, "too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return AddressError(address, "unexpected '[' or ']' in address");
  }

  unsigned long number = 0;
  // Five characters at most keep `number` within 99999, so the sum below cannot overflow; leading
  // zeros count, so "000080" is refused.
  if (port.empty() || port.size() > 5) return AddressError(address, "invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return AddressError(address, "invalid port");
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (number > 65535) return AddressError(address, "invalid port");
  auto port_number = static_cast<unsigned short>(number);

  // This is the IPv6 wildcard, also reached by "[]:80"; IPv4 clients get in only because
  // Listener::Open turns v6_only off.
  if (host.empty()) return ip::tcp::endpoint(ip::tcp::v6(), port_number);
  boost::system::error_code ec;
  // An error here only means that the host is not a literal, so it is looked up as a name.
  ip::address literal = ip::make_address(std::string(host), ec);
  if (!ec) return ip::tcp::endpoint(literal, port_number);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string name(host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return Error("listen tcp: lookup " + name + ": " +
                 (rc != 0 ? std::string(gai_strerror(rc)) : "no such host"));
  }
  std::optional<ip::tcp::endpoint> v4;
  std::optional<ip::tcp::endpoint> v6;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    ip::tcp::endpoint endpoint;
    if (a->ai_family == AF_INET && !v4) {
      // The copy brings the family along and overwrites the port with the resolver's, which is 0
      // as no service was asked for, so the port is set afterwards.
      std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
      endpoint.port(port_number);
      v4 = endpoint;
    } else if (a->ai_family == AF_INET6 && !v6) {
      std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
      endpoint.port(port_number);
      v6 = endpoint;
    }
  }
  ::freeaddrinfo(found);
  if (v4) return *v4;
  if (v6) return *v6;
  return Error("listen tcp: lookup " + name + ": no such host");
}

// The brackets keep the port's colon apart from the address's own: ::1 with port 8080 gives
// "[::1]:8080".
std::string FormatEndpoint(const ip::tcp::endpoint& endpoint) {
  std::string out;
  ip::address address = endpoint.address();
  if (address.is_v6()) {
    out.push_back('[');
    out.append(address.to_string());
    out.push_back(']');
  } else {
    out.append(address.to_string());
  }
  out.push_back(':');
  out.append(std::to_string(endpoint.port()));
  return out;
}

}  // namespace vantor::httpserver
