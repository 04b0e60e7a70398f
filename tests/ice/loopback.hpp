// Two of our agents on real sockets in one event loop: the set-up that the adapter tests,
// the TURN interop tests and the benchmarks share.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/asio_context.hpp"
#include "ice/udp_agent.hpp"

namespace parlox::ice::testing {

inline UdpAgentConfig loopback_config(std::vector<ServerUri> servers = {}) {
  UdpAgentConfig c;
  c.servers = std::move(servers);
  c.local_ips = {Address::v4({127, 0, 0, 1}, 0)};
  c.core.log = Logger(Level::error, [](std::string_view) {});
  return c;
}

// Gathers on the agent and waits for the end of gathering.
inline boost::asio::awaitable<Result<void>> gather(UdpAgent& agent) {
  bool done = false;
  agent.on_candidate([&done](const std::optional<Candidate>& c) {
    if (!c) done = true;
  });
  if (auto r = agent.gather(); !r) co_return r;
  while (!done) co_await sleep_for(Context::background(), milliseconds(1));
  agent.on_candidate(nullptr);
  co_return Result<void>{};
}

inline void exchange_candidates(UdpAgent& a, UdpAgent& b) {
  for (const auto& c : b.local_candidates()) (void)a.add_remote_candidate(c);
  for (const auto& c : a.local_candidates()) (void)b.add_remote_candidate(c);
}

struct Connected {
  std::shared_ptr<Conn> dialer, acceptor;
  std::optional<Error> error;
};

// Dials from `a` and accepts on `b` at the same time.
inline boost::asio::awaitable<Connected> connect_pair(UdpAgent& a, UdpAgent& b, const Context& ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  Connected out;
  const auto b_cred = b.local_credentials();
  const auto a_cred = a.local_credentials();
  bool accepted = false;
  boost::asio::co_spawn(
      ex,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await b.accept(ctx, a_cred.ufrag, a_cred.password);
        if (r) out.acceptor = *r;
        if (!r) out.error = r.error();
        accepted = true;
      },
      boost::asio::detached);
  auto r = co_await a.dial(ctx, b_cred.ufrag, b_cred.password);
  if (r) out.dialer = *r;
  if (!r) out.error = r.error();
  while (!accepted) co_await sleep_for(Context::background(), milliseconds(1));
  co_return out;
}

// Gathers on both agents, gives each the other's candidates and connects them, all within
// `limit` for the connection.
inline boost::asio::awaitable<Connected> gather_and_connect(UdpAgent& a, UdpAgent& b, Context::Clock::duration limit) {
  for (UdpAgent* agent : {&a, &b}) {
    if (auto gathered = co_await gather(*agent); !gathered) co_return Connected{.error = gathered.error()};
  }
  exchange_candidates(a, b);
  const auto ctx = Context::with_timeout(Context::background(), limit);
  co_return co_await connect_pair(a, b, ctx);
}

}  // namespace parlox::ice::testing
