// Which proxy a server is reached through: the environment's variables and which of them
// wins, NO_PROXY's forms, the loopback exemption, the Windows setting's strings, and the
// proxy URL with its credentials.
#include "base/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace parlox::net {
namespace {

using Env = std::map<std::string, std::string>;

ProxyConfig from(const Env& env) {
  return proxy_config_from_environment([&env](const std::string& name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
}

// "direct", "<proxy name>" or "error: <message>".
std::string choice(const ProxyConfig& config, ProxyScheme scheme, std::string_view host, std::string_view port) {
  const auto proxy = proxy_for(config, scheme, host, port);
  if (!proxy) return "error: " + proxy.error().message();
  return *proxy ? (*proxy)->name() : "direct";
}

TEST(ProxyEnvironment, TheSchemesOwnVariableWinsLowerCaseFirst) {
  const struct {
    const char* name;
    Env env;
    std::string http, https;  // "url from SOURCE", or empty
    std::string no_proxy;
  } cases[] = {
      {"nothing set", {}, "", "", ""},
      {"https only", {{"HTTPS_PROXY", "p:1"}}, "", "p:1 from HTTPS_PROXY", ""},
      {"lower case before upper", {{"HTTPS_PROXY", "up:1"}, {"https_proxy", "low:2"}}, "", "low:2 from https_proxy", ""},
      {"an empty value is as if unset", {{"https_proxy", ""}, {"HTTPS_PROXY", "up:1"}}, "", "up:1 from HTTPS_PROXY", ""},
      {"ALL_PROXY for every scheme", {{"ALL_PROXY", "all:3"}}, "all:3 from ALL_PROXY", "all:3 from ALL_PROXY", ""},
      {"all_proxy before ALL_PROXY", {{"ALL_PROXY", "up:3"}, {"all_proxy", "low:4"}}, "low:4 from all_proxy",
       "low:4 from all_proxy", ""},
      {"the scheme's own before ALL_PROXY", {{"all_proxy", "all:3"}, {"HTTPS_PROXY", "s:1"}}, "all:3 from all_proxy",
       "s:1 from HTTPS_PROXY", ""},
      {"http_proxy before HTTP_PROXY", {{"HTTP_PROXY", "up:5"}, {"http_proxy", "low:6"}}, "low:6 from http_proxy", "",
       ""},
      {"HTTP_PROXY outside CGI", {{"HTTP_PROXY", "up:5"}}, "up:5 from HTTP_PROXY", "", ""},
      {"HTTP_PROXY not in CGI", {{"HTTP_PROXY", "evil:5"}, {"REQUEST_METHOD", "GET"}, {"ALL_PROXY", "all:3"}},
       "all:3 from ALL_PROXY", "all:3 from ALL_PROXY", ""},
      {"no_proxy before NO_PROXY", {{"NO_PROXY", "upper"}, {"no_proxy", "lower"}}, "", "", "lower"},
      {"NO_PROXY", {{"NO_PROXY", "upper"}}, "", "", "upper"},
  };
  const auto shown = [](const ProxySetting& s) { return s.url.empty() ? "" : s.url + " from " + s.source; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyConfig config = from(c.env);
    EXPECT_EQ(shown(config.http), c.http);
    EXPECT_EQ(shown(config.https), c.https);
    EXPECT_EQ(config.no_proxy, c.no_proxy);
    EXPECT_FALSE(config.proxy_loopback_for_tests);
  }
}

TEST(ProxyFor, PicksTheSettingOfTheTrafficAndExemptsLoopback) {
  ProxyConfig config = from({{"http_proxy", "plain.example:3128"}, {"HTTPS_PROXY", "http://secure.example:8080/"}});
  const struct {
    ProxyScheme scheme;
    std::string host;
    std::string want;
  } cases[] = {
      {ProxyScheme::http, "api.example", "plain.example:3128"},
      {ProxyScheme::https, "api.example", "secure.example:8080"},
      {ProxyScheme::https, "192.0.2.1", "secure.example:8080"},
      {ProxyScheme::https, "127.0.0.1", "direct"},
      {ProxyScheme::https, "127.8.9.10", "direct"},
      {ProxyScheme::http, "::1", "direct"},
      {ProxyScheme::https, "::ffff:127.0.0.1", "direct"},
      {ProxyScheme::https, "localhost", "direct"},
      {ProxyScheme::https, "LocalHost.", "direct"},
      {ProxyScheme::https, "agent.localhost", "direct"},
      {ProxyScheme::https, "localhost.example", "secure.example:8080"},
      {ProxyScheme::https, "128.0.0.1", "secure.example:8080"},
      {ProxyScheme::https, "::2", "secure.example:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(choice(config, c.scheme, c.host, "443"), c.want) << c.host;

  config.proxy_loopback_for_tests = true;
  EXPECT_EQ(choice(config, ProxyScheme::https, "127.0.0.1", "443"), "secure.example:8080");
  EXPECT_EQ(choice(config, ProxyScheme::http, "localhost", "80"), "plain.example:3128");

  EXPECT_EQ(choice(from({{"HTTPS_PROXY", "p:1"}}), ProxyScheme::http, "api.example", "80"), "direct");
  EXPECT_EQ(choice(ProxyConfig::direct(), ProxyScheme::https, "api.example", "443"), "direct");
}

TEST(NoProxy, MatchesAsCurlDoes) {
  const struct {
    std::string list;
    std::string host;
    std::string port;
    bool direct;
  } cases[] = {
      {"*", "anything.example", "443", true},
      {" * ", "192.0.2.1", "443", true},
      {"example.com,*", "other.example", "443", false},  // "*" counts only alone
      {"", "example.com", "443", false},
      // names: the name itself and every name under it, any case, a trailing dot ignored
      {"example.com", "example.com", "443", true},
      {"example.com", "www.example.com", "443", true},
      {"example.com", "notexample.com", "443", false},
      {"example.com", "example.com.org", "443", false},
      {"ample.com", "example.com", "443", false},
      {".example.com", "example.com", "443", true},
      {".example.com", "deep.www.example.com", "443", true},
      {"*.example.com", "www.example.com", "443", true},
      {"EXAMPLE.com.", "Www.Example.COM", "443", true},
      {"example.com", "example.com.", "443", true},
      {"other.example, example.com", "example.com", "443", true},
      {"other.example\texample.com", "example.com", "443", true},
      {",,other.example,, ,example.com,", "example.com", "443", true},
      {".", "example.com", "443", false},
      // ports: an entry with one matches on it alone
      {"example.com:8443", "example.com", "8443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:", "example.com", "443", false},
      {"192.0.2.1:443", "192.0.2.1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      // addresses and ranges: compared as addresses, names never resolved
      {"192.0.2.1", "192.0.2.1", "443", true},
      {"192.0.2.1", "192.0.2.10", "443", false},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.0/24", "192.168.2.1", "443", false},
      {"192.168.1.7/32", "192.168.1.7", "443", true},
      {"0.0.0.0/0", "203.0.113.9", "443", true},
      {"10.0.0.0/33", "10.0.0.1", "443", false},
      {"10.0.0.0/", "10.0.0.1", "443", false},
      {"10.0.0.0/x", "10.0.0.1", "443", false},
      {"2001:db8::/32", "2001:db8:ffff::1", "443", true},
      {"2001:db8::/32", "2001:db9::1", "443", false},
      {"[2001:db8::]/32", "2001:db8::5", "443", true},
      {"::1", "2001:db8::1", "443", false},
      {"2001:db8::1", "2001:DB8:0::1", "443", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", "443", false},
      {"192.0.2.1", "host.example", "443", false},
      {"host.example", "192.0.2.1", "443", false},
      {"example.com/8", "example.com", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.direct) << quote(c.list) << " " << c.host << ":" << c.port;
  }

  // Through proxy_for: NO_PROXY exempts, also from a proxy URL that could not be used.
  const ProxyConfig config = from({{"https_proxy", "socks5://p:1"}, {"no_proxy", ".corp.example"}});
  EXPECT_EQ(choice(config, ProxyScheme::https, "api.corp.example", "443"), "direct");
  EXPECT_NE(choice(config, ProxyScheme::https, "api.example", "443"), "direct");
}

TEST(ProxyUrl, GivesTheProxyAndItsCredentialsAndNeverShowsThem) {
  const struct {
    std::string url;
    std::string name;  // or "error: ..."
    std::string authorization;
  } cases[] = {
      {"proxy.example:3128", "proxy.example:3128", ""},
      {"http://proxy.example:3128", "proxy.example:3128", ""},
      {"HTTP://Proxy.Example:3128/", "Proxy.Example:3128", ""},
      {"http://proxy.example", "proxy.example:1080", ""},
      {"proxy.example", "proxy.example:1080", ""},
      {"http://proxy.example:", "proxy.example:1080", ""},
      {"http://10.0.0.1:3128", "10.0.0.1:3128", ""},
      {"http://[2001:db8::5]:3128", "[2001:db8::5]:3128", ""},
      {"http://alice:s3cret@proxy.example:3128", "proxy.example:3128", "Basic YWxpY2U6czNjcmV0"},
      {"alice:s3cret@proxy.example:3128", "proxy.example:3128", "Basic YWxpY2U6czNjcmV0"},
      {"http://al%69ce:p%40ss%3Aw%20rd@proxy.example:3128", "proxy.example:3128", "Basic YWxpY2U6cEBzczp3IHJk"},
      {"http://bob@proxy.example:3128", "proxy.example:3128", "Basic Ym9iOg=="},
      {"  http://proxy.example:3128  ", "proxy.example:3128", ""},
      {"https://alice:s3cret@proxy.example:443",
       "error: HTTPS_PROXY: proxy scheme \"https\" is not supported (only http:// proxies are)", ""},
      {"socks5h://alice:s3cret@proxy.example:1080",
       "error: HTTPS_PROXY: proxy scheme \"socks5h\" is not supported (only http:// proxies are)", ""},
      {"http://alice:s3cret@proxy.example:99999", "error: HTTPS_PROXY: the proxy URL's port is not a port number", ""},
      {"http://alice:s3cret@proxy.example:0", "error: HTTPS_PROXY: the proxy URL's port is not a port number", ""},
      {"http://alice:s3cret@:3128", "error: HTTPS_PROXY: the proxy URL names no host", ""},
      {"http://alice:s3cret@pro xy:3128", "error: HTTPS_PROXY: not a proxy URL: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto proxy = proxy_for(from({{"HTTPS_PROXY", c.url}}), ProxyScheme::https, "api.example", "443");
    if (c.name.starts_with("error: ")) {
      ASSERT_FALSE(proxy);
      EXPECT_TRUE(("error: " + proxy.error().message()).starts_with(c.name)) << proxy.error().message();
      EXPECT_EQ(proxy.error().message().find("s3cret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(proxy && *proxy) << (proxy ? "direct" : proxy.error().message());
    EXPECT_EQ((*proxy)->name(), c.name);
    EXPECT_EQ((*proxy)->authorization, c.authorization);
  }
}

TEST(WindowsProxySetting, ReadsTheStaticProxyAndItsBypassList) {
  const struct {
    std::string proxy, bypass;
    std::string host, port;
    std::string http, https;  // the choice for each scheme
  } cases[] = {
      {"proxy.corp:8080", "", "api.example", "443", "proxy.corp:8080", "proxy.corp:8080"},
      {"proxy.corp", "", "api.example", "443", "proxy.corp:80", "proxy.corp:80"},
      {"http://proxy.corp:8080/", "", "api.example", "443", "proxy.corp:8080", "proxy.corp:8080"},
      {"http=web.corp:80;https=tls.corp:8443", "", "api.example", "443", "web.corp:80", "tls.corp:8443"},
      {"https=tls.corp:8443 ftp=files.corp:21", "", "api.example", "443", "direct", "tls.corp:8443"},
      {"socks=socks.corp:1080", "", "api.example", "443", "direct", "direct"},
      {"HTTPS=tls.corp:8443;every.corp:3128", "", "api.example", "443", "every.corp:3128", "tls.corp:8443"},
      {"", "", "api.example", "443", "direct", "direct"},
      // the bypass list: wildcards, <local>, a scheme ignored, a port compared
      {"p:1", "*.corp.example;<local>", "api.corp.example", "443", "direct", "direct"},
      {"p:1", "*.corp.example;<local>", "corp.example", "443", "p:1", "p:1"},
      {"p:1", "*.corp.example;<local>", "intranet", "443", "direct", "direct"},
      {"p:1", "<local>", "192.0.2.1", "443", "p:1", "p:1"},
      {"p:1", "<local>", "2001:db8::1", "443", "p:1", "p:1"},
      {"p:1", "10.*", "10.1.2.3", "443", "direct", "direct"},
      {"p:1", "10.*", "110.1.2.3", "443", "p:1", "p:1"},
      {"p:1", "API.Example", "api.example", "443", "direct", "direct"},
      {"p:1", "https://api.example", "api.example", "443", "direct", "direct"},
      {"p:1", "api.example:8443", "api.example", "443", "p:1", "p:1"},
      {"p:1", "api.example:8443", "api.example", "8443", "direct", "direct"},
      {"p:1", "*api*", "my-api-server", "443", "direct", "direct"},
      {"p:1", "<-loopback>; other", "api.example", "443", "p:1", "p:1"},
      {"p:1", "<-loopback>", "127.0.0.1", "443", "direct", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " / " + c.bypass + " / " + c.host);
    const ProxyConfig config = proxy_config_from_windows_setting(c.proxy, c.bypass);
    EXPECT_EQ(choice(config, ProxyScheme::http, c.host, c.port), c.http);
    EXPECT_EQ(choice(config, ProxyScheme::https, c.host, c.port), c.https);
  }
  const auto bad = proxy_for(proxy_config_from_windows_setting("socks5://s:1", ""), ProxyScheme::https, "a.b", "443");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "the Windows proxy setting: proxy scheme \"socks5\" is not supported (only http:// proxies are)");
}

TEST(WindowsProxySetting, TheEnvironmentWinsWhenItNamesAProxy) {
  const ProxyConfig user = proxy_config_from_windows_setting("user.corp:8080", "*.corp");
  const struct {
    const char* name;
    Env env;
    // The choice for https to api.example, wiki.internal and x.corp (in the user's bypass list).
    std::string api, internal, bypassed;
  } cases[] = {
      {"nothing in the environment", {}, "user.corp:8080", "user.corp:8080", "direct"},
      {"a proxy in the environment", {{"HTTPS_PROXY", "env.proxy:3128"}}, "env.proxy:3128", "env.proxy:3128",
       "env.proxy:3128"},
      {"only http in the environment", {{"http_proxy", "env.proxy:3128"}}, "direct", "direct", "direct"},
      {"only NO_PROXY in the environment", {{"NO_PROXY", ".internal"}}, "user.corp:8080", "direct", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyConfig config = prefer_environment(from(c.env), user);
    EXPECT_EQ(choice(config, ProxyScheme::https, "api.example", "443"), c.api);
    EXPECT_EQ(choice(config, ProxyScheme::https, "wiki.internal", "443"), c.internal);
    EXPECT_EQ(choice(config, ProxyScheme::https, "x.corp", "443"), c.bypassed);
  }
}

}  // namespace
}  // namespace parlox::net
