#include "platform/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

namespace platform {
namespace {

const char* const kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                       "https_proxy", "NO_PROXY",   "no_proxy"};

// Sets exactly the given proxy variables for the test's lifetime.
class ScopedProxyEnvironment {
 public:
  explicit ScopedProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedProxyEnvironment() {
    for (const char* name : kProxyVariables) unsetenv(name);
  }
};

TEST(ProxyForTest, FollowsTheEnvironmentRules) {
  static const struct {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  } cases[] = {
      {{}, "http://updates.example/x", ""},
      {{{"HTTP_PROXY", "http://p:3128"}}, "http://updates.example/x", "http://p:3128"},
      {{{"http_proxy", "p:3128"}}, "http://updates.example/x", "http://p:3128"},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
       "http://updates.example/",
       "http://upper:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}},
       "http://updates.example/",
       "http://lower:2"},
      // Each scheme has its own variable.
      {{{"HTTP_PROXY", "http://p:1"}}, "https://updates.example/x", ""},
      {{{"HTTPS_PROXY", "http://s:2"}}, "https://updates.example/x", "http://s:2"},
      {{{"https_proxy", "http://s:2"}}, "HTTPS://updates.example/x", "http://s:2"},
      {{{"HTTPS_PROXY", "http://s:2"}}, "http://updates.example/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "ftp://updates.example/x", ""},
      // Loopback is never proxied.
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8080/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.9.9.9/x", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost:4337/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://LOCALHOST/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:80/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://user:pw@127.0.0.1/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://128.0.0.1/", "http://p:1"},
      // Exclusions.
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://a.example/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other, example.com"}},
       "http://cdn.Example.com/",
       ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://badexample.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com:8080/",
       ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:80"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.1.2.3/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.1.7"}}, "http://192.168.1.7:99/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "NO_PROXY_WINS"}, {"no_proxy", "*"}},
       "http://a.example/",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    ScopedProxyEnvironment env(c.env);
    EXPECT_EQ(c.want, ProxyFor(c.url)) << c.url;
  }
}

}  // namespace
}  // namespace platform
