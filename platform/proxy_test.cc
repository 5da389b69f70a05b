/*
 * Table test of ProxyFor: each case sets exactly its own proxy variables through ScopedProxyEnv,
 * asks for one URL and compares the proxy returned. Cases cover the choice of variable by scheme
 * and case of its name, loopback hosts, and every NO_PROXY entry form: domains, IP addresses,
 * ports, CIDR ranges and "*".
 */
#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace platform {
namespace {

// Every name ProxyFor reads, upper and lower case, so no variable from the surrounding process
// leaks into a case.
const char* const kVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                  "https_proxy", "NO_PROXY",   "no_proxy"};

// Sets exactly the given proxy variables for one case and restores the
// process's own afterwards.
class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      // Saved before unsetting, so the destructor can restore the exact values.
      if (const char* value = getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
    // The third argument 1 overwrites any value, though every name was just unset.
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedProxyEnv() {
    // The case's own values are removed first, so a name the process never had stays unset.
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(ProxyForTest, EnvironmentRules) {
  const std::string kProxy = "http://proxy.test:3128";
  // The last case relies on NO_PROXY applying to https as well as http.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;  // "" for a direct connection
  } cases[] = {
      {"http through HTTP_PROXY", {{"HTTP_PROXY", kProxy}}, "http://a.test/x", kProxy},
      {"no variables, no proxy", {}, "http://a.test/x", ""},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", kProxy}}, "https://a.test/x", ""},
      {"https through HTTPS_PROXY", {{"HTTPS_PROXY", kProxy}}, "https://a.test/x", kProxy},
      {"http ignores HTTPS_PROXY", {{"HTTPS_PROXY", kProxy}}, "http://a.test/x", ""},
      {"lower-case name", {{"http_proxy", kProxy}}, "http://a.test/x", kProxy},
      {"lower-case https name", {{"https_proxy", kProxy}}, "https://a.test/x", kProxy},
      {"upper case wins",
       {{"HTTP_PROXY", kProxy}, {"http_proxy", "http://other:1"}},
       "http://a.test/x",
       kProxy},
      {"proxy without scheme", {{"HTTP_PROXY", "proxy.test:3128"}}, "http://a.test/", kProxy},
      {"loopback address", {{"HTTP_PROXY", kProxy}}, "http://127.0.0.1:8888/x", ""},
      {"loopback range", {{"HTTP_PROXY", kProxy}}, "http://127.1.2.3/x", ""},
      {"localhost", {{"HTTP_PROXY", kProxy}}, "http://localhost:4337/lf", ""},
      {"IPv6 loopback", {{"HTTP_PROXY", kProxy}}, "http://[::1]:8888/x", ""},
      {"domain matches itself",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com"}},
       "http://example.com/",
       ""},
      {"domain matches sub-domains",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com"}},
       "http://a.b.example.com/",
       ""},
      {"domain is a suffix of labels, not of text",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "example.com"}},
       "http://notexample.com/",
       kProxy},
      {"leading dot: sub-domains only",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", ".example.com"}},
       "http://example.com/",
       kProxy},
      {"leading dot matches a sub-domain",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", ".example.com"}},
       "http://a.example.com/",
       ""},
      {"star-dot: sub-domains only",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "*.example.com"}},
       "http://example.com/",
       kProxy},
      {"star-dot matches a sub-domain",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "*.example.com"}},
       "http://a.example.com/",
       ""},
      {"star excludes all", {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "*"}}, "http://a.test/", ""},
      {"list with blanks and case",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", " other.test , A.Test ,"}},
       "http://a.test/",
       ""},
      {"lower-case no_proxy",
       {{"HTTP_PROXY", kProxy}, {"no_proxy", "a.test"}},
       "http://a.test/",
       ""},
      {"host:port, same port",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "a.test:8080"}},
       "http://a.test:8080/",
       ""},
      {"host:port, other port",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "a.test:8080"}},
       "http://a.test:9090/",
       kProxy},
      {"host:port, default port of the scheme",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "a.test:80"}},
       "http://a.test/",
       ""},
      {"IP address", {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3"}}, "http://10.1.2.3/", ""},
      {"IP address and port",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.1.2.3:81"}},
       "http://10.1.2.3:80/",
       kProxy},
      {"IPv6 address and port",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "[fd00::1]:8080"}},
       "http://[fd00::1]:8080/",
       ""},
      {"CIDR, inside",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://10.200.0.1/",
       ""},
      {"CIDR, outside",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.0.0.1/",
       kProxy},
      {"CIDR does not match names",
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://a.test/",
       kProxy},
      {"IPv6 CIDR", {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "fd00::/16"}}, "http://[fd00::5]/", ""},
      {"https and NO_PROXY",
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "a.test"}},
       "https://a.test/",
       ""},
  };
  for (const auto& c : cases) {
    // A new ScopedProxyEnv per iteration restores the environment before the next case sets its
    // own.
    ScopedProxyEnv env(c.env);
    EXPECT_EQ(ProxyFor(c.url), c.proxy) << c.name;
  }
}

}  // namespace
}  // namespace platform
