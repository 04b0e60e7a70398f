#include "connect/signaling.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "base/http.hpp"
#include "base/text.hpp"
#include "build_config.hpp"

namespace parlox::connect {
namespace {

namespace asio = boost::asio;

struct Problem {
  std::string title;
  std::string detail;
  int status = 0;  // read, not used: the reply's own status line is what is shown

  static constexpr auto json_members() {
    return std::tuple{json::member("title", &Problem::title), json::member("detail", &Problem::detail),
                      json::member("status", &Problem::status)};
  }
};

Error problem_error(const http::Response& response) {
  Problem problem;
  std::string message = !json::decode(response.body, problem) || problem.detail.empty()
                            ? "api returned " + response.status_line()
                            : text::to_lower(problem.title) + ": " + problem.detail;
  if (refuses_for_good(response.status)) return Error::make<RefusedError>(response.status, std::move(message));
  return Error(std::move(message));
}

// The word after each "typ", counted under the category it belongs to.
struct TypeCounts {
  int local = 0;
  int public_ = 0;
  int relay = 0;

  void count(std::string_view type) {
    if (type == "host") {
      ++local;
    } else if (type == "srflx" || type == "prflx") {
      ++public_;
    } else if (type == "relay") {
      ++relay;
    }
  }
};

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  for (std::size_t at = text.find_first_not_of(kSpace); at != std::string_view::npos;) {
    const std::size_t end = text.find_first_of(kSpace, at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : text.find_first_not_of(kSpace, end);
  }
  return out;
}

// A link can come from anywhere, and the run sends the tunnel token, a WireGuard key, ICE
// credentials and this computer's addresses to its API: over TLS, or over plain http to
// this computer only (the lab).
bool safe_link_api(std::string_view api_url) {
  const auto url = boost::urls::parse_uri(api_url);
  if (!url) return false;
  const std::string scheme = text::to_lower_ascii(url->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4: return url->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: return url->host_ipv6_address().is_loopback();
    default: return false;
  }
}

}  // namespace

bool refuses_for_good(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

std::string api_base(std::string_view api_url) {
  while (!api_url.empty() && api_url.back() == '/') api_url.remove_suffix(1);
  return std::string(api_url);
}

asio::awaitable<Result<>> post(Context ctx, std::string url, std::string body,
                               std::function<Result<>(std::string_view)> out) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"User-Agent", build::kUserAgent}};

  http::Options options;
  options.timeout = kSignalingTimeout;
  options.body_limit = kSignalingBodyLimit;
  auto response = co_await http::send_once(std::move(ctx), std::move(request), std::move(options));
  if (!response) co_return fail_with(response.error());
  // A body that broke off is used as far as it came.
  if (response->status >= 300) co_return fail_with(problem_error(*response));
  co_return out(response->body);
}

asio::awaitable<Result<IceServersResponse>> ice_servers(Context ctx, std::string api_url, std::string token) {
  // (Request and URL are named locals: g++ 12 destroys temporaries that share a full
  // expression with co_await twice.)
  const IceServersRequest request{std::move(token)};
  const std::string url = api_base(api_url) + "/tunnels/ice-servers";
  IceServersResponse reply;
  auto posted = co_await post(std::move(ctx), url, request, reply);
  if (!posted) co_return fail_with(posted.error());
  co_return reply;
}

asio::awaitable<Result<Answer>> send_offer(Context ctx, std::string api_url, Offer offer) {
  const std::string url = api_base(api_url) + "/tunnels";
  Answer answer;
  auto posted = co_await post(std::move(ctx), url, offer, answer);
  if (!posted) co_return fail_with(posted.error());
  co_return answer;
}

asio::awaitable<Result<Info>> probe(Context ctx, std::string api_url, std::string token) {
  auto reply = co_await ice_servers(std::move(ctx), std::move(api_url), std::move(token));
  if (!reply) co_return fail_with(reply.error());
  co_return Info{std::move(reply->host_name), std::move(reply->better_path)};
}

Result<DeepLink> parse_deep_link(std::string_view link) {
  const auto url = boost::urls::parse_uri(link);
  if (!url || text::to_lower_ascii(url->scheme()) != "parlox" || url->host_type() != boost::urls::host_type::name ||
      url->encoded_host() != "connect" || url->has_port()) {
    return fail_with("not a parlox://connect link");
  }
  DeepLink out;
  bool have_api = false;
  bool have_token = false;
  for (const auto& param : url->params(boost::urls::encoding_opts(/*space_as_plus=*/true))) {
    if (param.key == "api" && !have_api) {
      out.api_url = param.value;
      have_api = true;
    } else if (param.key == "token" && !have_token) {
      out.token = param.value;
      have_token = true;
    }
  }
  if (out.api_url.empty() || out.token.empty()) return fail_with("link is missing api or token");
  if (!safe_link_api(out.api_url)) {
    return fail_with("the link's api must be https (plain http only on this computer's loopback address)");
  }
  return out;
}

std::string describe(const std::vector<std::string>& candidates) {
  TypeCounts counts;
  for (const std::string& candidate : candidates) {
    const auto list = words(candidate);
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      if (list[i] == "typ") counts.count(list[i + 1]);
    }
  }
  std::string out;
  const auto add = [&out](int n, std::string_view name) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + std::string(name);
  };
  add(counts.local, "local");
  add(counts.public_, "public");
  add(counts.relay, "TURN relay");
  if (out.empty()) return "no addresses";
  out += candidates.size() >= 2 ? " addresses" : " address";
  if (counts.relay == 0) out += " (no TURN relay)";
  return out;
}

}  // namespace parlox::connect
