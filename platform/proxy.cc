/*
 * Chooses the proxy for a URL from the environment. ProxyFor splits the URL into scheme, host and
 * port, sends loopback hosts direct and picks the proxy variable by scheme. It then goes through
 * the NO_PROXY entries one by one, each matched as a CIDR range, an IP address or a domain,
 * optionally with a port. A URL that names no host, a scheme other than http or https, or an unset
 * variable all mean a direct connection ("").
 */
#include "platform/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The upper-case name wins unless it is unset or empty; a missing pair gives "".
std::string Env(const char* upper, const char* lower) {
  const char* value = getenv(upper);
  if (value == nullptr || *value == '\0') value = getenv(lower);
  return value ? value : "";
}

struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets, lower case
  std::string port;
};

UrlParts Split(const std::string& url) {
  UrlParts parts;
  size_t colon = url.find("://");
  if (colon == std::string::npos) return parts;
  parts.scheme = Lower(url.substr(0, colon));
  std::string_view rest(url);
  rest.remove_prefix(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    parts.host = Lower(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      parts.port = std::string(rest.substr(close + 2));
    }
  } else {
    // The last colon splits an unbracketed host from its port; with no colon, substr takes the
    // whole rest as the host.
    size_t port = rest.rfind(':');
    parts.host = Lower(rest.substr(0, port));
    if (port != std::string_view::npos) parts.port = std::string(rest.substr(port + 1));
  }
  if (parts.port.empty()) parts.port = parts.scheme == "https" ? "443" : "80";
  return parts;
}

struct Address {
  int family = 0;
  unsigned char bytes[16] = {};
};

// An IPv4 address fills only the first 4 of the 16 bytes; the family tells how many count.
bool ParseAddress(const std::string& text, Address* out) {
  if (inet_pton(AF_INET, text.c_str(), out->bytes) == 1) {
    out->family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out->bytes) == 1) {
    out->family = AF_INET6;
    return true;
  }
  return false;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  Address address;
  if (!ParseAddress(host, &address)) return false;
  if (address.family == AF_INET) return address.bytes[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(address.bytes, kLoopback6, 16) == 0;
}

bool InRange(const Address& address, const std::string& cidr) {
  size_t slash = cidr.find('/');
  Address network;
  if (slash == std::string::npos || !ParseAddress(cidr.substr(0, slash), &network)) return false;
  if (network.family != address.family) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  int total = address.family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((address.bytes[i / 8] & mask) != (network.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry split into host and port: "host:port", "[v6]:port",
// "[v6]", or the whole entry when it names no port.
void SplitEntry(const std::string& entry, std::string* host, std::string* port) {
  *host = entry;
  port->clear();
  // The caller passes only non-empty entries, so front() has a byte to read.
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return;
    *host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') *port = entry.substr(close + 2);
    return;
  }
  size_t colon = entry.find(':');
  // Only an entry with exactly one colon is host:port; a bare IPv6 address, having several colons,
  // stays whole as the host.
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    *host = entry.substr(0, colon);
    *port = entry.substr(colon + 1);
  }
}

bool Excluded(const UrlParts& url, const std::string& no_proxy) {
  Address address;
  bool is_ip = ParseAddress(url.host, &address);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    // With no comma left, npos takes the rest of the list. Setting start past the end ends the
    // loop, and `<=` still lets an empty last entry pass.
    std::string entry = no_proxy.substr(start, comma == std::string::npos ? comma : comma - start);
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    // An all-blank entry is erased to nothing by the first erase, and the empty check below skips
    // it.
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = Lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (is_ip && InRange(address, entry)) return true;
      continue;
    }
    std::string host, port;
    SplitEntry(entry, &host, &port);
    // An entry naming a port matches only that port, which Split has already defaulted for the
    // URL.
    if (host.empty() || (!port.empty() && port != url.port)) continue;
    Address entry_address;
    if (ParseAddress(host, &entry_address)) {
      if (is_ip && entry_address.family == address.family &&
          std::memcmp(entry_address.bytes, address.bytes, sizeof address.bytes) == 0) {
        return true;
      }
      // An IP entry never matches a name, so it goes on to the next entry.
      continue;
    }
    // "example.com" matches itself and its sub-domains; ".example.com" and
    // "*.example.com" only its sub-domains.
    if (host.starts_with("*.")) host.erase(0, 1);
    // After "*." loses its star the host starts with ".", so it matches sub-domains only.
    bool match_itself = host.front() != '.';
    std::string domain = match_itself ? "." + host : host;
    // For "example.com" the suffix is ".example.com": it matches "a.b.example.com" and, by the
    // equality check, "example.com", but not "notexample.com".
    if (url.host.ends_with(domain) || (match_itself && url.host == host)) return true;
  }
  return false;
}

}  // namespace

std::string ProxyFor(const std::string& url) {
  UrlParts parts = Split(url);
  // Loopback is checked before any variable is read, so a proxy set in the environment never
  // applies to localhost.
  if (parts.host.empty() || IsLoopback(parts.host)) return "";
  std::string proxy;
  if (parts.scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  } else if (parts.scheme == "http") {
    proxy = Env("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  if (Excluded(parts, Env("NO_PROXY", "no_proxy"))) return "";
  // A proxy given without a scheme is an http proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace platform
