/*
 * Decides whether a connection to a host and port goes through an HTTP proxy, and through which
 * one. Settings are read either from environment variables or from the text of the Windows proxy
 * setting, and `prefer_environment` picks between the two results. `proxy_for` then takes the
 * chosen config for each destination: no URL, a loopback host or a match in either bypass list
 * means a direct connection, and only after those checks is the URL parsed. A malformed proxy URL
 * therefore shows up as an error only for destinations that would have used it.
 */
#include "base/proxy.hpp"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <vector>

#include "base/net/endpoint.hpp"
#include "base/text.hpp"

namespace parlox::net {
namespace {

constexpr std::string_view kWindowsSource = "the Windows proxy setting";
// The port of a Windows proxy entry that names none, as WinHTTP takes it.
constexpr std::string_view kWindowsDefaultPort = "80";

// Runs of separators give no empty pieces. The pieces are views into `text`, which must outlive
// them.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    // With no separator left, `npos` is cut down to the text's size, so the last piece is taken
    // whole and `start` moves past the end, which stops the loop.
    const size_t end = std::min(text.find_first_of(separators, start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view strip_trailing_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// The whole text must be digits: `from_chars` takes no leading space or sign for an unsigned
// value, and the check on `end` refuses trailing characters such as in "80x".
std::optional<unsigned> parse_number(std::string_view text, unsigned max) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Ports compare as numbers, so "0443" equals "443". Text that is no port equals nothing, not even
// itself, which is what makes the "-" placeholder of `split_entry` match no port.
bool same_port(std::string_view a, std::string_view b) {
  const auto x = parse_number(a, 65535);
  return x && x == parse_number(b, 65535);
}

bool is_loopback(std::string_view host) {
  const std::string name = text::to_lower_ascii(strip_trailing_dot(host));
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  // Only literal addresses are recognised beyond the localhost names; no name is resolved here.
  const auto ip = IpAddress::parse(host);
  if (!ip) return false;
  const auto& b = ip->bytes;
  if (ip->family == Family::v4) return b[0] == 127;
  const auto zeros = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  if (zeros(0, 15) && b[15] == 1) return true;                           // ::1
  return zeros(0, 10) && b[10] == 0xff && b[11] == 0xff && b[12] == 127;  // ::ffff:127.x.y.z
}

// Both addresses must be of one family and `bits` no more than their length, or the index runs
// past the address; `address_matches` checks both. Zero bits match every address.
bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  for (size_t i = 0; bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// One list entry taken apart: "host", "host:port", "[v6]:port", "v6", any of them with "/bits".
struct Entry {
  // All three are views into the token, so an entry must not outlive the list text it came from.
  std::string_view host;
  std::string_view port;  // empty: every port
  std::string_view bits;  // empty: the whole address
};

Entry split_entry(std::string_view token) {
  Entry entry;
  if (const size_t slash = token.find('/'); slash != std::string_view::npos) {
    entry.bits = token.substr(slash + 1);
    token = token.substr(0, slash);
    if (entry.bits.empty()) entry.bits = "-";  // "10.0.0.0/": matches nothing
  }
  if (token.starts_with('[')) {
    const size_t close = token.find(']');
    if (close == std::string_view::npos) return {token, {}, entry.bits};
    entry.host = token.substr(1, close - 1);
    if (const auto rest = token.substr(close + 1); rest.starts_with(':')) entry.port = rest.substr(1);
    return entry;
  }
  const size_t colon = token.find(':');
  // Exactly one colon separates a host from a port. Two or more mean a bare IPv6 address such as
  // "::1", which can carry a port only when written in brackets.
  if (colon != std::string_view::npos && token.find(':', colon + 1) == std::string_view::npos) {
    entry.host = token.substr(0, colon);
    entry.port = token.substr(colon + 1);
    if (entry.port.empty()) entry.port = "-";  // "host:": matches nothing
    return entry;
  }
  entry.host = token;  // a name, an IPv4 address, or an IPv6 address without brackets
  return entry;
}

bool address_matches(const IpAddress& host, const Entry& entry) {
  const auto network = IpAddress::parse(entry.host);
  if (!network || network->family != host.family) return false;
  unsigned bits = host.bit_length();
  if (!entry.bits.empty()) {
    // A prefix longer than the address, such as /33 for IPv4, or one that is no number drops the
    // entry rather than widening it to a match.
    const auto given = parse_number(entry.bits, host.bit_length());
    if (!given) return false;
    bits = *given;
  }
  return same_prefix(host, *network, bits);
}

// "example.com", ".example.com" and "*.example.com" all mean the domain itself and everything
// below it. `name` must already be in lower case and without its trailing dot, and `pattern` in
// lower case.
bool name_matches(std::string_view name, std::string_view pattern) {
  if (pattern.starts_with("*.")) pattern.remove_prefix(1);
  if (pattern.starts_with('.')) pattern.remove_prefix(1);
  pattern = strip_trailing_dot(pattern);
  if (pattern.empty()) return false;
  if (name.size() == pattern.size()) return name == pattern;
  return name.size() > pattern.size() && name.ends_with(pattern) && name[name.size() - pattern.size() - 1] == '.';
}

// "*" stands for any run of characters, every other character for itself.
bool glob_matches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; `resume` remembers where the text after it was tried.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star swallows one more character and the rest of the pattern is
      // tried again. For "*.lan" against "a.b.lan", the dot after "a" fits but "l" against "b"
      // does not, so the attempt restarts until ".lan" lines up with the end. Going back to
      // earlier stars is never needed, as the latest one can absorb anything they could.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string encode_base64(std::string_view bytes) {
  // Four characters for every three bytes begun: 5 bytes give 8. `EVP_EncodeBlock` also writes a
  // terminating zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The value of a proxy URL is never put in a message: it may hold a password.
Result<Proxy> parse_proxy_url(const ProxySetting& setting) {
  // The parsed view refers to this string, so it must stay alive and unchanged until the fields
  // have been copied into `proxy`.
  std::string url(text::trim_space(setting.url));
  // Without a scheme, "proxy:3128" would have its host name read as the scheme.
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail_with(setting.source + ": not a proxy URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = text::to_lower_ascii(u.scheme());
  if (scheme != "http") {
    return fail_with(setting.source + ": proxy scheme " + quote(scheme) + " is not supported (only http:// proxies are)");
  }
  Proxy proxy;
  proxy.host = u.host_address();
  if (proxy.host.empty()) return fail_with(setting.source + ": the proxy URL names no host");
  proxy.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(kDefaultProxyPort);
  if (const auto port = parse_number(proxy.port, 65535); !port || *port == 0) {
    return fail_with(setting.source + ": the proxy URL's port is not a port number");
  }
  // `user()` and `password()` undo percent-encoding, so "p%40ss" is sent as "p@ss". The colon is
  // there even when the password is empty, as Basic authentication requires.
  if (u.has_userinfo()) proxy.authorization = "Basic " + encode_base64(u.user() + ":" + u.password());
  return proxy;
}

// The first variable of `names` that is set and not empty.
ProxySetting first_set(const EnvLookup& lookup, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // An empty variable counts as unset, so an empty `https_proxy` does not keep `all_proxy` from
    // applying. The variable's name becomes the source that error messages cite.
    if (auto value = lookup(name); value && !value->empty()) return {std::move(*value), name};
  }
  return {};
}

// A Windows proxy entry as a URL: "[scheme://]host[:port]", a server without a port on
// WinHTTP's default.
std::string windows_proxy_url(std::string_view server) {
  std::string_view scheme, rest = server;
  if (const size_t at = rest.find("://"); at != std::string_view::npos) {
    scheme = rest.substr(0, at + 3);
    rest = rest.substr(at + 3);
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::string url = std::string(scheme) + std::string(rest);
  const auto parts = split_host_port(rest);
  if (!parts) url += ":";
  // The port is always written out, because `parse_proxy_url` would otherwise fill in
  // `kDefaultProxyPort`. "proxy:" already ends in its colon and needs only the digits.
  if (!parts || parts->port.empty()) url += kWindowsDefaultPort;
  return url;
}

}  // namespace

// Leaves out the credentials held in `authorization`.
std::string Proxy::name() const { return join_host_port(host, port); }

bool no_proxy_matches(std::string_view list, std::string_view host, std::string_view port) {
  // The star switches proxies off only when it is the entire list; as one entry among others it is
  // an ordinary name.
  if (text::trim_space(list) == "*") return true;
  const auto address = IpAddress::parse(host);
  const std::string name = text::to_lower_ascii(strip_trailing_dot(host));
  for (const auto token : split_any(list, ", \t")) {
    const Entry entry = split_entry(token);
    if (!entry.port.empty() && !same_port(entry.port, port)) continue;
    // A literal address is compared by its bits and a name by its suffix, so an entry with "/bits"
    // can never match a name.
    if (address ? address_matches(*address, entry)
                : entry.bits.empty() && name_matches(name, text::to_lower_ascii(entry.host))) {
      return true;
    }
  }
  return false;
}

bool windows_bypass_matches(std::string_view list, std::string_view host, std::string_view port) {
  const std::string name = text::to_lower_ascii(host);
  for (const auto token : split_any(list, "; ,\t\r\n")) {
    const std::string pattern = text::to_lower_ascii(token);
    if (pattern == "<local>") {
      // `<local>` covers plain names such as "intranet"; the colon is checked too so that an IPv6
      // address without dots does not pass for one.
      if (name.find_first_of(".:") == std::string::npos) return true;
      continue;
    }
    if (pattern.starts_with('<')) continue;  // "<-loopback>" and the like: loopback is always direct
    std::string_view rest = pattern;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
    const Entry entry = split_entry(rest);
    if (!entry.port.empty() && !same_port(entry.port, port)) continue;
    if (glob_matches(entry.host, name)) return true;
  }
  return false;
}

// An empty optional means connect directly, while an error means a proxy was configured but cannot
// be used, so a caller can avoid silently going around it.
Result<std::optional<Proxy>> proxy_for(const ProxyConfig& config, ProxyScheme scheme, std::string_view host,
                                       std::string_view port) {
  const ProxySetting& setting = scheme == ProxyScheme::http ? config.http : config.https;
  if (text::trim_space(setting.url).empty()) return std::optional<Proxy>();
  if (is_loopback(host) && !config.proxy_loopback_for_tests) return std::optional<Proxy>();
  // Both lists count whatever the source of the URL, since `prefer_environment` can join a
  // `no_proxy` from the environment with a Windows bypass list.
  if (no_proxy_matches(config.no_proxy, host, port) || windows_bypass_matches(config.windows_bypass, host, port)) {
    return std::optional<Proxy>();
  }
  auto proxy = parse_proxy_url(setting);
  if (!proxy) return fail_with(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

ProxyConfig proxy_config_from_environment(const EnvLookup& lookup) {
  ProxyConfig config;
  // A CGI program's HTTP_PROXY may come from a request's "Proxy" header (curl never reads
  // it for that reason); anywhere else it is the user's own.
  const bool cgi = lookup("REQUEST_METHOD").has_value();
  config.http = cgi ? first_set(lookup, {"http_proxy", "all_proxy", "ALL_PROXY"})
                    : first_set(lookup, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  config.https = first_set(lookup, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  config.no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"}).url;
  return config;
}

ProxyConfig proxy_config_from_windows_setting(std::string_view proxy, std::string_view bypass) {
  std::string_view http, https, every;
  // The setting is either one server for everything or a list by scheme, and the first entry of
  // each kind wins. "http=a:1;b:2" gives a:1 for http and b:2 for https; entries for other schemes
  // are passed over.
  for (const auto entry : split_any(proxy, "; \t\r\n")) {
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (every.empty()) every = entry;
      continue;
    }
    const std::string scheme = text::to_lower_ascii(entry.substr(0, equals));
    const auto server = entry.substr(equals + 1);
    if (server.empty()) continue;
    if (scheme == "http" && http.empty()) http = server;
    if (scheme == "https" && https.empty()) https = server;
  }
  if (http.empty()) http = every;
  if (https.empty()) https = every;
  ProxyConfig config;
  if (!http.empty()) config.http = {windows_proxy_url(http), std::string(kWindowsSource)};
  if (!https.empty()) config.https = {windows_proxy_url(https), std::string(kWindowsSource)};
  config.windows_bypass = bypass;
  return config;
}

ProxyConfig prefer_environment(ProxyConfig environment, ProxyConfig user_setting) {
  // The environment wins as a whole: with only an http proxy set there, https goes direct even if
  // the user's setting names an https proxy.
  if (!environment.http.url.empty() || !environment.https.url.empty()) return environment;
  // A `no_proxy` set without any proxy variable still applies to the user's proxy, next to that
  // setting's own `windows_bypass`.
  user_setting.no_proxy = std::move(environment.no_proxy);
  return user_setting;
}

}  // namespace parlox::net
