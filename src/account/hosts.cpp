// Hosts, play sessions and tunnel tickets.
#include "account/account.hpp"

namespace parlox::account {
namespace {

namespace asio = boost::asio;

struct Relay {
  std::string State;
  static constexpr auto json_members() { return std::tuple{json::member("state", &Relay::State)}; }
};

// One item of the host list answer: a `Host` and the details that fold into it.
struct HostItem {
  Host Fields;
  std::optional<std::string> LanAddress;
  std::optional<std::string> MoonlightAddress;
  std::optional<AgentUpdate> Update;
  std::optional<Relay> RelayInfo;

  static constexpr auto json_members() {
    return std::tuple{json::member("lan_address", &HostItem::LanAddress),
                      json::member("moonlight_address", &HostItem::MoonlightAddress),
                      json::member("agent_update", &HostItem::Update), json::member("relay", &HostItem::RelayInfo)};
  }
};

struct HostList {
  std::vector<boost::json::value> Items;
  static constexpr auto json_members() { return std::tuple{json::member("items", &HostList::Items)}; }
};

Host fold(HostItem item) {
  Host host = std::move(item.Fields);
  if (host.BetterPath == "lan" && item.LanAddress) {
    host.Address = *item.LanAddress;
  } else if (host.BetterPath == "direct" && item.MoonlightAddress) {
    host.Address = *item.MoonlightAddress;
  }
  if (item.RelayInfo && item.RelayInfo->State == "up" && item.MoonlightAddress) host.RelayAddress = *item.MoonlightAddress;
  host.Update = item.Update;
  return host;
}

struct SessionAnswer {
  std::string ID;
  static constexpr auto json_members() { return std::tuple{json::member("id", &SessionAnswer::ID)}; }
};

// The list answer is decoded item by item: each item is both a `Host` and the details that
// fold into it, read from the same object.
Decoder host_list_into(std::vector<Host>& hosts) {
  return [&hosts](std::string_view body) -> Result<> {
    HostList list;
    if (auto r = json::decode(body, list); !r) return r;
    std::vector<Host> folded;
    folded.reserve(list.Items.size());
    for (const auto& value : list.Items) {
      HostItem item;
      if (auto r = json::from_value(value, item.Fields, "items"); !r) return r;
      if (auto r = json::from_value(value, item, "items"); !r) return r;
      folded.push_back(fold(std::move(item)));
    }
    hosts = std::move(folded);
    return {};
  };
}

}  // namespace

std::string escape_segment(std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : segment) {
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

asio::awaitable<Result<std::vector<account::Host>>> Account::Hosts(Context ctx) const {
  std::vector<account::Host> hosts;
  auto listed = co_await Call(std::move(ctx), "GET", "/hosts?limit=100", std::nullopt, host_list_into(hosts));
  if (!listed) co_return fail_with(listed.error());
  co_return hosts;
}

asio::awaitable<Result<std::string>> Account::StartSession(Context ctx, std::string host_id) const {
  SessionAnswer answer;
  boost::json::object body{{"store", "steam"}, {"host_id", host_id}};
  auto started = co_await Call(std::move(ctx), "POST", "/sessions", boost::json::value(std::move(body)), into(answer));
  if (!started) co_return fail_with(started.error());
  co_return answer.ID;
}

asio::awaitable<Result<Ticket>> Account::TunnelTicket(Context ctx, std::string session_id) const {
  Ticket ticket;
  auto issued = co_await Call(std::move(ctx), "POST", "/sessions/" + escape_segment(session_id) + "/tunnel-token",
                              std::nullopt, into(ticket));
  if (!issued) co_return fail_with(issued.error());
  co_return ticket;
}

asio::awaitable<Result<>> Account::StopSession(Context ctx, std::string session_id) const {
  co_return co_await Call(std::move(ctx), "POST", "/sessions/" + escape_segment(session_id) + "/stop");
}

}  // namespace parlox::account
