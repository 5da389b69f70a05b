#include "platform/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace platform {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// An address of either family, as 16 bytes (IPv4 in its mapped form).
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Address> ParseAddress(const std::string& text) {
  Address address;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    address.bytes[10] = address.bytes[11] = 0xff;
    std::memcpy(&address.bytes[12], v4, 4);
    address.v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    address.v4 = std::memcmp(address.bytes.data(), kMapped, 12) == 0;
    return address;
  }
  return std::nullopt;
}

bool IsLoopback(const Address& address) {
  if (address.v4) return address.bytes[12] == 127;
  static const std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kLoopback6;
}

// The first `bits` bits of both addresses agree (bits counted in the
// 16-byte form).
bool SamePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, without brackets
  std::string port;  // the scheme's default when none is written
};

std::optional<UrlParts> SplitUrl(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = Lower(url.substr(0, colon));
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = Lower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') port = after.substr(1);
  } else {
    size_t port_colon = authority.rfind(':');
    parts.host = Lower(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
  }
  if (port.empty()) port = parts.scheme == "https" ? "443" : "80";
  parts.port = std::string(port);
  return parts;
}

// One NO_PROXY entry against the request's host and port.
bool Excludes(std::string_view raw_entry, const UrlParts& url,
              const std::optional<Address>& host_address) {
  std::string entry = Lower(Trim(raw_entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;

  // CIDR range.
  size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    auto network = ParseAddress(entry.substr(0, slash));
    if (!network || !host_address) return false;
    int bits = std::atoi(entry.c_str() + slash + 1);
    if (network->v4) bits += 96;
    return network->v4 == host_address->v4 && SamePrefix(*network, *host_address, bits);
  }

  // Plain address, with or without a port.
  std::string host = entry;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    size_t colon = host.find(':');
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (auto address = ParseAddress(host)) {
    return host_address && address->bytes == host_address->bytes &&
           (port.empty() || port == url.port);
  }
  if (!port.empty() && port != url.port) return false;

  // Domain name.
  if (host.rfind("*.", 0) == 0) host.erase(0, 1);
  if (host.empty()) return false;
  bool match_self = host.front() != '.';
  if (match_self) {
    if (url.host == host) return true;
    host.insert(0, 1, '.');
  }
  return url.host.size() > host.size() && url.host.ends_with(host);
}

}  // namespace

std::string ProxyFor(std::string_view url) {
  auto parts = SplitUrl(url);
  if (!parts) return "";
  std::string proxy;
  if (parts->scheme == "http") {
    proxy = EnvAny("HTTP_PROXY", "http_proxy");
  } else if (parts->scheme == "https") {
    proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  }
  if (proxy.empty()) return "";

  if (parts->host == "localhost") return "";
  auto host_address = ParseAddress(parts->host);
  if (host_address && IsLoopback(*host_address)) return "";

  std::string no_proxy = EnvAny("NO_PROXY", "no_proxy");
  size_t begin = 0;
  while (begin <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', begin);
    if (comma == std::string::npos) comma = no_proxy.size();
    if (Excludes(std::string_view(no_proxy).substr(begin, comma - begin), *parts, host_address)) {
      return "";
    }
    begin = comma + 1;
  }

  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace platform
