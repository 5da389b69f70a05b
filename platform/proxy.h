// The proxy rule that every HTTP request of the system follows, read from the
// environment the way Go programs read it:
//   http URLs:  HTTP_PROXY, else http_proxy
//   https URLs: HTTPS_PROXY, else https_proxy
//   NO_PROXY (else no_proxy): comma-separated entries, each a domain
//   ("example.com" matches itself and its sub-domains, ".example.com" and
//   "*.example.com" only its sub-domains), an IP address, any of these with
//   ":port" ("[v6]:port" for IPv6), a CIDR range, or "*" for all.
// Requests to loopback ("localhost", 127.0.0.0/8, ::1) never use a proxy.
#pragma once

#include <string>

namespace platform {

// The proxy to use for `url` ("http://proxy:3128"), or "" for a direct connection.
std::string ProxyFor(const std::string& url);

}  // namespace platform
