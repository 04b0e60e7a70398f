// Which web proxy, if any, a connection to a server goes through.
//
// The settings are read once per client from the platform (`system_proxy_config`): on every
// platform the environment, as curl reads it; on Windows, when the environment names no
// proxy, the user's proxy setting (proxy_windows.cpp). `proxy_for` picks the one proxy for
// one server, or none:
//   - the variable of the traffic's own kind before ALL_PROXY, the lower-case name before
//     the upper-case one, an empty value as if unset;
//   - NO_PROXY lists servers reached directly all the same (`no_proxy_matches` says how);
//   - loopback servers ("localhost", 127.0.0.0/8, ::1) are always reached directly.
// Only http:// proxies are spoken to; another scheme fails the request with a message that
// names the variable, never its value (it may hold a password).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlox::net {

// What a connection carries, which decides the setting that applies: plain HTTP (http://,
// ws://) goes by the http setting; everything else (https://, wss://, a TLS server such as
// a TURN server over TLS) by the https setting, through CONNECT.
enum class ProxyScheme { http, https };

struct ProxySetting {
  std::string url;     // "[http://][user[:password]@]host[:port]"; empty: direct
  std::string source;  // where it was read, for messages: "HTTPS_PROXY", "the Windows proxy setting"
};

struct ProxyConfig {
  ProxySetting http;
  ProxySetting https;
  std::string no_proxy;        // NO_PROXY's list, in curl's syntax
  std::string windows_bypass;  // the Windows setting's bypass list, in its own syntax
  // Tests whose servers all live on loopback set this to put a proxy in front of them.
  // Nothing read from the user's system or command line ever sets it.
  bool proxy_loopback_for_tests = false;

  static ProxyConfig direct() { return {}; }
};

// The port a proxy URL without one stands for, as curl takes it.
inline constexpr std::string_view kDefaultProxyPort = "1080";

struct Proxy {
  std::string host;           // without brackets
  std::string port;
  std::string authorization;  // the Proxy-Authorization value ("Basic ..."), or empty

  // "host:port" ("[v6]:port"): how messages name the proxy, never with its credentials.
  std::string name() const;
};

// The proxy for a connection of kind `scheme` to `host` (a name or an address without
// brackets) at `port`; none when it goes directly. An error when the setting that applies
// is no usable proxy URL.
Result<std::optional<Proxy>> proxy_for(const ProxyConfig& config, ProxyScheme scheme, std::string_view host,
                                       std::string_view port);

// NO_PROXY as curl reads it: "*" alone exempts every server; otherwise a list separated by
// commas and blanks. A name matches itself and every name under it ("example.com" and
// ".example.com" both match example.com and www.example.com, not notexample.com), without
// regard to letter case or a trailing dot; "*.example.com" is taken as ".example.com". An
// IP address or CIDR range ("10.0.0.0/8", "2001:db8::/32", IPv6 with or without brackets)
// matches a server given by an address in it; names are never resolved to compare them.
// An entry with a port ("example.com:8443", "[::1]:8080") matches on that port only; one
// without matches on every port.
bool no_proxy_matches(std::string_view list, std::string_view host, std::string_view port);

// The Windows bypass list: entries separated by ";" (or blanks, or commas), each a pattern
// with "*" wildcards matched against the host name without regard to letter case ("*.corp",
// "10.*"), optionally with a scheme before it (ignored) and a port after it (then that port
// only); "<local>" matches every name without a dot.
bool windows_bypass_matches(std::string_view list, std::string_view host, std::string_view port);

// Reads an environment variable: none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The settings the environment gives. Upper-case HTTP_PROXY is not read in a CGI
// program (REQUEST_METHOD set), where it would come from a request's "Proxy" header.
ProxyConfig proxy_config_from_environment(const EnvLookup& lookup);

// The settings of WinHTTP's current-user configuration: `proxy` as it stores it ("host:port"
// for every scheme, or "http=host:port;https=host:port", SOCKS entries ignored; a server
// without a port is on port 80) and its bypass list.
ProxyConfig proxy_config_from_windows_setting(std::string_view proxy, std::string_view bypass);

// The environment wins whenever it names a proxy at all; otherwise the user's setting
// applies, with the environment's NO_PROXY besides its own bypass list.
ProxyConfig prefer_environment(ProxyConfig environment, ProxyConfig user_setting);

// The settings of this process's platform (proxy_posix.cpp, proxy_windows.cpp).
ProxyConfig system_proxy_config();

}  // namespace parlox::net
