// The two signaling requests that set up a tunnel, authorized by a tunnel token (a ticket)
// in the body rather than by the user's account; the parlox://connect deep link that
// carries an API URL and a token; the probe that asks for the host's name before
// connecting; and the one-line summary of a list of ICE candidates.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "protocol/protocol.hpp"

namespace parlox::connect {

// Every signaling request ends after this long.
inline constexpr std::chrono::seconds kSignalingTimeout{45};
// The most of a reply's body that is read; a longer body is cut and fails to decode.
inline constexpr std::size_t kSignalingBodyLimit = 1024 * 1024;

struct IceServersRequest {
  std::string token;

  static constexpr auto json_members() { return std::tuple{json::member("token", &IceServersRequest::token)}; }
};

struct IceServersResponse {
  std::string host_name;
  std::string better_path;
  std::vector<protocol::IceServer> ice_servers;
  std::vector<protocol::MoonlightPort> ports;  // read, not used

  static constexpr auto json_members() {
    return std::tuple{json::member("host_name", &IceServersResponse::host_name),
                      json::member("better_path", &IceServersResponse::better_path),
                      json::member("ice_servers", &IceServersResponse::ice_servers),
                      json::member("ports", &IceServersResponse::ports)};
  }
};

// What the probe tells of the host.
struct Info {
  std::string host_name;
  std::string better_path;

  static constexpr auto json_members() {
    return std::tuple{json::member("host_name", &Info::host_name, json::omit_empty),
                      json::member("better_path", &Info::better_path, json::omit_empty)};
  }
  friend bool operator==(const Info&, const Info&) = default;
};

// This side's offer; every member is always written, in this order.
struct Offer {
  std::string token;
  std::string wireguard_public_key;  // standard base64 of 32 bytes, 44 characters
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> candidates;  // candidate texts
  std::string client_version;

  static constexpr auto json_members() {
    return std::tuple{json::member("token", &Offer::token),
                      json::member("wireguard_public_key", &Offer::wireguard_public_key),
                      json::member("ice_ufrag", &Offer::ice_ufrag),
                      json::member("ice_pwd", &Offer::ice_pwd),
                      json::member("candidates", &Offer::candidates),
                      json::member("client_version", &Offer::client_version)};
  }
};

// The host's answer to the offer.
struct Answer {
  std::string tunnel_id;
  std::string wireguard_public_key;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> candidates;
  std::string agent_address;   // the host's address inside the tunnel
  std::string client_address;  // this side's address inside the tunnel
  std::vector<protocol::MoonlightPort> ports;  // empty: Moonlight's default ports

  static constexpr auto json_members() {
    return std::tuple{json::member("tunnel_id", &Answer::tunnel_id),
                      json::member("wireguard_public_key", &Answer::wireguard_public_key),
                      json::member("ice_ufrag", &Answer::ice_ufrag),
                      json::member("ice_pwd", &Answer::ice_pwd),
                      json::member("candidates", &Answer::candidates),
                      json::member("agent_address", &Answer::agent_address),
                      json::member("client_address", &Answer::client_address),
                      json::member("ports", &Answer::ports)};
  }
};

// The service turned a request down for what it carried (a client error other than a
// timeout or a rate limit): the ticket is not, or no longer, good for a tunnel, and asking
// again would be answered the same. Its message is the error's text.
class RefusedError final : public Error::Node {
 public:
  RefusedError(int status, std::string message) : Error::Node(std::move(message)), status(status) {}
  const int status;
};

// Whether `status` refuses the request for good.
bool refuses_for_good(int status);

// A signaling POST of a JSON body to `url`: a status below 300 decodes the body into `out`;
// any other status fails with "<title in lower case>: <detail>" from the problem body, or
// "api returned <status line>" when there is no problem with a detail (a `RefusedError` when
// the status refuses for good). Transport failures come back as the HTTP client gives them.
boost::asio::awaitable<Result<>> post(Context ctx, std::string url, std::string body,
                                      std::function<Result<>(std::string_view)> out);

template <json::Record Request, json::Record Reply>
boost::asio::awaitable<Result<>> post(Context ctx, std::string url, const Request& request, Reply& reply) {
  return post(std::move(ctx), std::move(url), json::encode(request),
              [&reply](std::string_view body) { return json::decode(body, reply); });
}

// The API URL with every trailing "/" removed.
std::string api_base(std::string_view api_url);

boost::asio::awaitable<Result<IceServersResponse>> ice_servers(Context ctx, std::string api_url, std::string token);
boost::asio::awaitable<Result<Answer>> send_offer(Context ctx, std::string api_url, Offer offer);

// The host's name and better path, from the ICE-servers request alone.
boost::asio::awaitable<Result<Info>> probe(Context ctx, std::string api_url, std::string token);

struct DeepLink {
  std::string api_url;
  std::string token;
};

// "parlox://connect?api=...&token=...": the first `api` and `token` values, percent-decoded.
// The api must be https, or http on a loopback address: a link from anywhere must not send
// the tunnel's secrets in the clear.
Result<DeepLink> parse_deep_link(std::string_view link);

// "2 local, 1 public, 1 TURN relay addresses", "1 local address (no TURN relay)" or
// "no addresses": what the candidate texts offer, counted by type.
std::string describe(const std::vector<std::string>& candidates);

}  // namespace parlox::connect
