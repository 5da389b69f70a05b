// Proxy choice for outgoing HTTP requests, shared by the HTTP client and the
// download client so that both follow one rule.
//
// The rule is read from the environment by our own code and the result is
// handed to libcurl explicitly (libcurl alone ignores upper-case HTTP_PROXY
// and has its own idea of exclusions):
//   - http addresses use HTTP_PROXY, else http_proxy; https addresses use
//     HTTPS_PROXY, else https_proxy; other schemes use none;
//   - a proxy written without a scheme is taken as "http://" + it;
//   - "localhost" and loopback addresses (127.0.0.0/8, ::1) never go through
//     a proxy;
//   - NO_PROXY, else no_proxy: a comma-separated list; "*" excludes every
//     host; an IP address or CIDR range excludes matching hosts; a name
//     "example.com" excludes it and its subdomains, ".example.com" or
//     "*.example.com" only its subdomains; an entry with ":port" only
//     matches that port (80 and 443 stand in for a missing port).
//
// The environment is read at every call; any thread may call it as long as
// nothing changes the environment at the same time.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The proxy address to use for `url`, or "" for a direct connection.
std::string ProxyFor(std::string_view url);

}  // namespace platform
