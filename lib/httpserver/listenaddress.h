// Turns the listening address "host:port" into an endpoint to bind.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vantor::httpserver {

// Splits "host:port" at its last colon. A host holding a colon must be written in
// brackets ("[::1]:8080"); "::1:8080" fails with "address ::1:8080: too many colons in
// address". The port is a decimal number from 0 to 65535. An empty host means every
// local address; a name is resolved (IPv4 preferred). Errors read "listen tcp: ...".
Result<boost::asio::ip::tcp::endpoint> ResolveListenAddress(std::string_view address);

// The endpoint as "host:port", with brackets around an IPv6 host.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vantor::httpserver
