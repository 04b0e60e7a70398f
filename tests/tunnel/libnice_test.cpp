// Our controlling agent against libnice, an independent ICE implementation, in the
// controlled role on loopback.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <fstream>
#include <sstream>

#include "ice/loopback.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/ice.hpp"
#include "support/coroutine_test.hpp"

namespace parlox::ice {
namespace {

namespace asio = boost::asio;

TEST(Libnice, ControllingAgentConnectsAndExchangesDatagrams) {
  asio::io_context io;
  bool finished = false;
  // The detached token drops an exception thrown in the coroutine, so the flag set on its last
  // line is what proves that it ran to the end.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto config = testing::loopback_config();
        if (std::getenv("PARLOX_ICE_DEBUG") != nullptr) config.core.log = Logger(Level::debug);
        auto ours = *tunnel::new_agent(ex, {}, config);
        // Gathering comes before the peer starts, because the peer takes our credentials and
        // candidates on its command line.
        auto local = co_await tunnel::gather(Context::background(), *ours);
        CO_ASSERT(local);

        parlox::testing::TempDir dir;
        const auto out_file = (dir.path() / "peer.txt").string();
        std::vector<std::string> args{out_file, local->ufrag, local->pwd};
        args.insert(args.end(), local->candidates.begin(), local->candidates.end());
        parlox::testing::Process peer(NICE_PEER_PATH, args);
        // The peer closes its output file before it prints "ready", so after this wait the
        // credentials and candidates can be read whole.
        CO_ASSERT(peer.wait_for_output("ready", std::chrono::seconds(5)));

        std::ifstream in(out_file);
        std::string ufrag, pwd, line;
        in >> ufrag >> pwd;
        // Extraction stops before the newline; this takes the rest of the credentials line, so the
        // loop starts at the first candidate.
        std::getline(in, line);
        std::vector<std::string> remote;
        while (std::getline(in, line)) {
          // "a=candidate:..." becomes "candidate:...", without the SDP line prefix.
          if (line.starts_with("a=")) line.erase(0, 2);
          if (!line.empty()) remote.push_back(line);
        }
        CO_ASSERT(!remote.empty());
        CO_ASSERT(tunnel::add_remote(*ours, remote));

        const auto ctx = Context::with_timeout(Context::background(), seconds(10));
        auto conn = co_await ours->dial(ctx, ufrag, pwd);
        CO_ASSERT(conn);
        EXPECT_EQ(tunnel::path_of(ours->selected_pair()).path, "p2p");

        // libnice sends once its side is ready, and answers only from then on: its greeting
        // comes first, then our datagram and its echo.
        std::vector<std::uint8_t> buf(2048);
        (*conn)->set_read_deadline(Clock::now() + seconds(5));
        // A failed read is returned as text, so the comparison after it fails and shows the error
        // message.
        auto read_text = [&]() -> asio::awaitable<std::string> {
          auto n = co_await (*conn)->read(buf);
          if (!n) co_return "error: " + n.error().message();
          co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        };
        const auto greeting = co_await read_text();
        EXPECT_EQ(greeting, "hello from libnice");
        const std::string hello = "hello from parlox";
        EXPECT_TRUE((*conn)->write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
        const auto echo = co_await read_text();
        EXPECT_EQ(echo, "echo:" + hello);
        ours->close();
        // SIGTERM makes the peer quit its main loop and return 0, while its early failures return
        // 1 or 2.
        peer.send_signal(SIGTERM);
        const auto result = peer.finish();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        finished = true;
      },
      asio::detached);
  // Leaves room for the waits inside: 5 seconds for the peer, 10 for the dial and 5 for both reads
  // together. It returns sooner once no work is left.
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace parlox::ice
