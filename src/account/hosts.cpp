// Hosts, play sessions and tunnel tickets.
#include "account/account.hpp"

namespace parlox::account {
namespace {

namespace asio = boost::asio;

struct Relay {
  std::string state;
  static constexpr auto json_members() { return std::tuple{json::member("state", &Relay::state)}; }
};

// One item of the host list answer: a `Host` and the details that fold into it.
struct HostItem {
  // Not listed in `json_members`, because these members lie flat in the same object.
  // `host_list_into` fills them in a pass of its own.
  Host fields;
  std::optional<std::string> lan_address;
  std::optional<std::string> moonlight_address;
  std::optional<AgentUpdate> update;
  std::optional<Relay> relay_info;

  static constexpr auto json_members() {
    return std::tuple{json::member("lan_address", &HostItem::lan_address),
                      json::member("moonlight_address", &HostItem::moonlight_address),
                      json::member("agent_update", &HostItem::update), json::member("relay", &HostItem::relay_info)};
  }
};

struct HostList {
  // Items stay as raw values so that each can be decoded twice, once into the `Host` and once into
  // the details.
  std::vector<boost::json::value> items;
  static constexpr auto json_members() { return std::tuple{json::member("items", &HostList::items)}; }
};

// Settles which address the host is reached at. With `better_path` "lan" and a `lan_address`, that
// one replaces the decoded address; with "direct" it is `moonlight_address`. If the matching
// detail is missing, or the path is another word, the address decoded with the `Host` stays.
Host fold(HostItem item) {
  Host host = std::move(item.fields);
  if (host.better_path == "lan" && item.lan_address) {
    host.address = *item.lan_address;
  } else if (host.better_path == "direct" && item.moonlight_address) {
    host.address = *item.moonlight_address;
  }
  // Independent of the choice above: a relay that is "up" also takes `moonlight_address`, so on a
  // "direct" host both fields can hold the same address.
  if (item.relay_info && item.relay_info->state == "up" && item.moonlight_address) host.relay_address = *item.moonlight_address;
  host.update = item.update;
  return host;
}

struct SessionAnswer {
  std::string id;
  static constexpr auto json_members() { return std::tuple{json::member("id", &SessionAnswer::id)}; }
};

// The list answer is decoded item by item: each item is both a `Host` and the details that
// fold into it, read from the same object.
Decoder host_list_into(std::vector<Host>& hosts) {
  // The decoder holds a reference, so the vector must outlive it. `Account::hosts` keeps its
  // vector in the coroutine frame until the call is done.
  return [&hosts](std::string_view body) -> Result<> {
    HostList list;
    if (auto r = json::decode(body, list); !r) return r;
    // Items gather here first, so one that fails to decode leaves the caller's vector as it was
    // instead of half filled.
    std::vector<Host> folded;
    folded.reserve(list.items.size());
    for (const auto& value : list.items) {
      HostItem item;
      if (auto r = json::from_value(value, item.fields, "items"); !r) return r;
      if (auto r = json::from_value(value, item, "items"); !r) return r;
      folded.push_back(fold(std::move(item)));
    }
    hosts = std::move(folded);
    return {};
  };
}

}  // namespace

// Makes an id fit for one path segment: "a b/c" becomes "a%20b%2Fc", so a slash in it cannot start
// a new segment.
std::string escape_segment(std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : segment) {
    // `char` may be signed, and a byte such as 0xC3 would then be negative and give a bad index
    // into `hex`. As unsigned it splits into 0xC and 0x3 and comes out as "%C3".
    const auto b = static_cast<unsigned char>(c);
    const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
    if (kept) {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

asio::awaitable<Result<std::vector<account::Host>>> Account::hosts(Context ctx) const {
  std::vector<account::Host> hosts;
  auto listed = co_await call(std::move(ctx), "GET", "/hosts?limit=100", std::nullopt, host_list_into(hosts));
  if (!listed) co_return fail_with(listed.error());
  co_return hosts;
}

asio::awaitable<Result<std::string>> Account::start_session(Context ctx, std::string host_id) const {
  SessionAnswer answer;
  boost::json::object body{{"store", "steam"}, {"host_id", host_id}};
  auto started = co_await call(std::move(ctx), "POST", "/sessions", boost::json::value(std::move(body)), into(answer));
  if (!started) co_return fail_with(started.error());
  // An answer without a body skips the decoder, which leaves this id empty.
  co_return answer.id;
}

asio::awaitable<Result<Ticket>> Account::tunnel_ticket(Context ctx, std::string session_id) const {
  Ticket ticket;
  auto issued = co_await call(std::move(ctx), "POST", "/sessions/" + escape_segment(session_id) + "/tunnel-token",
                              std::nullopt, into(ticket));
  if (!issued) co_return fail_with(issued.error());
  co_return ticket;
}

asio::awaitable<Result<>> Account::stop_session(Context ctx, std::string session_id) const {
  // No decoder is passed, so the answer's body is ignored and a status below 400 is enough for
  // success.
  co_return co_await call(std::move(ctx), "POST", "/sessions/" + escape_segment(session_id) + "/stop");
}

}  // namespace parlox::account
