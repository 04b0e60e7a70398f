/*
 * Builds the SSDP search request and turns the answers to it into URLs that can be fetched. A
 * received datagram goes through parse_answer and then location_on, which parses the location with
 * parse_http_url and requires its host to be the sender. resolve reads a further URL against one
 * already parsed, and to_string writes a URL back as text. The functions keep no state between
 * calls, and bad input comes back as a failed Result.
 */
#include "portmap/ssdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace parlox::portmap::ssdp {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, so a char above 0x7f has to become unsigned
           // first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool printable(std::string_view s) {
  // Refuses spaces and control characters, CR and LF included. Bytes from 0x80 up pass, and so
  // does an empty string, so callers test for emptiness themselves.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

}  // namespace

std::string m_search(std::string_view search_target, int wait_seconds) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " +
         std::to_string(wait_seconds) + "\r\nST: " + std::string(search_target) + "\r\n\r\n";
}

Result<Answer> parse_answer(std::string_view datagram) {
  if (datagram.size() > kMaxAnswer) return fail_with("ssdp: answer over " + std::to_string(kMaxAnswer) + " bytes");
  const auto first_end = datagram.find("\r\n");
  if (first_end == std::string_view::npos) return fail_with("ssdp: not an answer");
  const auto status = datagram.substr(0, first_end);
  if (!status.starts_with("HTTP/1.1 200") && !status.starts_with("HTTP/1.0 200")) return fail_with("ssdp: not an answer");
  Answer answer;
  std::size_t at = first_end + 2;
  while (at < datagram.size()) {
    auto end = datagram.find("\r\n", at);
    if (end == std::string_view::npos) end = datagram.size();
    const auto line = datagram.substr(at, end - at);
    // After a last line without CRLF, end is the datagram's size, so this steps past it and the
    // loop ends.
    at = end + 2;
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    // The first non-empty value wins; a repeated header cannot replace it.
    if (iequals(name, "LOCATION") && answer.location.empty()) answer.location = value;
    if (iequals(name, "ST") && answer.search_target.empty()) answer.search_target = value;
  }
  if (answer.location.empty() || !printable(answer.location)) return fail_with("ssdp: answer without a location");
  return answer;
}

Result<HttpUrl> parse_http_url(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (text.size() < kScheme.size() || !iequals(text.substr(0, kScheme.size()), kScheme) || !printable(text)) {
    return fail_with("not an http URL");
  }
  text.remove_prefix(kScheme.size());
  const auto slash = text.find_first_of("/?");
  const auto authority = text.substr(0, slash);
  HttpUrl url;
  url.target = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  if (url.target.front() == '?') url.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return fail_with("a URL with user information");
  std::string_view host = authority, port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[fe80::1]:5000" gives the host "fe80::1" and the port "5000".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail_with("not an http URL");
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail_with("not an http URL");
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  auto ip = net::IpAddress::parse(host);
  if (!ip) return fail_with("a URL whose host is not an address");
  url.host = *ip;
  // Without port digits the default of 80 from HttpUrl stays.
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters, as in "80x", which from_chars alone would read as
    // 80.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail_with("a URL with a bad port");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

Result<HttpUrl> resolve(const HttpUrl& base, std::string_view relative) {
  if (relative.find("://") != std::string_view::npos) return parse_http_url(relative);
  // A leading "//" would name another host, not a path on the base.
  if (relative.empty() || !printable(relative) || relative.starts_with("//")) return fail_with("not a URL path");
  HttpUrl url = base;
  if (relative.front() == '/') {
    url.target = relative;
  } else {
    // Searches backwards from the query, so that a slash inside it does not count: "ctl" against
    // "/a/b.xml?x=/y" gives "/a/ctl". A target from parse_http_url starts with a slash, so one is
    // found.
    const auto dir_end = base.target.find_last_of('/', base.target.find('?'));
    url.target = base.target.substr(0, dir_end + 1) + std::string(relative);
  }
  return url;
}

std::string to_string(const HttpUrl& url) {
  return "http://" + net::join_host_port(url.host.to_string(), std::to_string(url.port)) + url.target;
}

Result<HttpUrl> location_on(const Answer& answer, const net::IpAddress& sender) {
  auto url = parse_http_url(answer.location);
  if (!url) return fail_with("ssdp: location " + quote(answer.location) + ": " + url.error().message());
  if (url->host != sender) {
    return fail_with("ssdp: location " + quote(answer.location) + " is not on the answering router " + sender.to_string());
  }
  return url;
}

}  // namespace parlox::portmap::ssdp
