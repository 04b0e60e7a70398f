#include "cli/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <thread>

#include "base/asio_context.hpp"
#include "base/console.hpp"

namespace parlox::cli {
namespace {

using namespace std::chrono_literals;

TEST(Event, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  EXPECT_EQ(json::encode(Event{.event = "closed"}), R"({"event":"closed"})");

  Event pairings{.event = "pairings", .host_name = "Den PC", .host_id = "h1"};
  EXPECT_EQ(json::encode(pairings), R"({"event":"pairings","host_name":"Den PC","host_id":"h1"})");

  Event all{.event = "e", .message = "m", .host_name = "hn", .better_path = "bp", .path = "p2p", .local = "host",
            .remote = "srflx", .listen = "127.0.0.2", .address = "a", .code = "c", .url = "u", .name = "n",
            .host_id = "h", .requests = {{"s", "10.0.0.2"}}, .status = "online",
            .agent = account::AgentLive{"1.2.3", account::AgentUpdate{"downloading", "1.3.0", 40, ""}},
            .session = protocol::MeSession{"h", "hn", "s1", "running"}};
  EXPECT_EQ(json::encode(all),
            R"({"event":"e","message":"m","host_name":"hn","better_path":"bp","path":"p2p","local":"host",)"
            R"("remote":"srflx","listen":"127.0.0.2","address":"a","code":"c","url":"u","name":"n","host_id":"h",)"
            R"("requests":[{"pair_secret":"s","client_ip":"10.0.0.2"}],"status":"online",)"
            R"("agent":{"version":"1.2.3","update":{"state":"downloading","target_version":"1.3.0","progress":40}},)"
            R"("session":{"host_id":"h","host_name":"hn","session_id":"s1","status":"running"}})");
}

// The tunnel's figures come after every other member, in a fixed order, and a figure that
// is set shows even when it is zero: a count of nothing is news to the app.
TEST(Event, FiguresFollowTheOtherMembersAndShowZeros) {
  Event stats{.event = "stats", .path = "relay", .local = "srflx", .remote = "relay"};
  stats.up_s = 61;
  stats.path_losses = 0;
  stats.round_trip_ms = 0.25;
  stats.handshake_age_s = 3;
  stats.tcp_bytes_sent = 1;
  stats.tcp_bytes_received = 2;
  stats.udp_bytes_sent = 0;
  stats.udp_bytes_received = 4;
  stats.udp_datagrams_sent = 5;
  stats.udp_datagrams_received = 6;
  stats.rate_sent_mbit_s = 0;
  stats.rate_received_mbit_s = 12.5;
  stats.speed_mbit_s = 553.25;
  stats.speed_bytes = 4194304;
  EXPECT_EQ(json::encode(stats),
            R"({"event":"stats","path":"relay","local":"srflx","remote":"relay","up_s":61,"path_losses":0,)"
            R"("round_trip_ms":0.25,"handshake_age_s":3,"tcp_bytes_sent":1,"tcp_bytes_received":2,)"
            R"("udp_bytes_sent":0,"udp_bytes_received":4,"udp_datagrams_sent":5,"udp_datagrams_received":6,)"
            R"("rate_sent_mbit_s":0,"rate_received_mbit_s":12.5,"speed_mbit_s":553.25,"speed_bytes":4194304})");
}

// A line written while a status line shows goes above it: the status is erased, the line
// written, the status drawn again; clearing erases it and forgets it.
TEST(Console, LinesWrittenUnderAStatusLineGoAboveIt) {
  ::testing::internal::CaptureStdout();
  console::show_status("up 0:01");
  print_line("path lost, trying to recover");
  console::show_status("up 0:02");
  console::clear_status();
  print_line("disconnecting");
  console::clear_status();  // nothing shown: nothing written
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\rup 0:01\x1b[K"
            "\r\x1b[Kpath lost, trying to recover\n\rup 0:01\x1b[K"
            "\rup 0:02\x1b[K"
            "\r\x1b[K"
            "disconnecting\n");
}

// The status line is cut to the terminal's width, a cut one ending in an ellipsis.
TEST(Console, FitLineCutsToTheWidthByCharacter) {
  const struct {
    const char* text;
    std::size_t columns;
    const char* fitted;
  } cases[] = {
      {"  p2p \u00b7 up 0:01", 20, "  p2p \u00b7 up 0:01"},
      {"  p2p \u00b7 up 0:01", 15, "  p2p \u00b7 up 0:01"},
      {"  p2p \u00b7 up 0:01", 10, "  p2p \u00b7 u\u2026"},
      {"\u2193\u2191\u2193\u2191", 3, "\u2193\u2191\u2026"},
      {"abc", 1, "\u2026"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(console::fit_line(c.text, c.columns), c.fitted) << c.text << " " << c.columns;
}

// Standard input replaced by a pipe whose write end the test holds.
class StdinPipe {
 public:
  StdinPipe() {
    saved_ = ::dup(0);
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    writer_ = fds[1];
  }
  ~StdinPipe() {
    close_writer();
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  void close_writer() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  void write(std::string_view text) { (void)!::write(writer_, text.data(), text.size()); }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

// Runs the loop until `ctx` ends or `limit` passes; true when it ended.
bool ends_within(boost::asio::io_context& loop, const Context& ctx, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ctx.done() && std::chrono::steady_clock::now() < until) loop.run_for(5ms);
  return ctx.done();
}

TEST(Interruptible, AnInterruptCancelsItAndLaterOnesAreSwallowed) {
  boost::asio::io_context loop;
  Interruptible interrupt(loop.get_executor(), false);
  ::raise(SIGINT);
  ASSERT_TRUE(ends_within(loop, interrupt.context(), 2s));
  EXPECT_TRUE(is(*interrupt.context().err(), ErrCanceled));
  ::raise(SIGTERM);  // still registered: this must not end the test process
  loop.run_for(20ms);
  interrupt.stop();
}

// A hang-up ends the context as an interrupt does; a context asked for after the first
// interrupt ends on the next one, for a clean-up that a second Ctrl+C cuts short.
TEST(Interruptible, AHangUpEndsItAndTheNextInterruptEndsWhatWaitsForIt) {
  boost::asio::io_context loop;
  Interruptible interrupt(loop.get_executor(), false);
  ::raise(SIGHUP);
  ASSERT_TRUE(ends_within(loop, interrupt.context(), 2s));
  const Context later = interrupt.next_interrupt();
  EXPECT_FALSE(ends_within(loop, later, 50ms));
  ::raise(SIGINT);
  EXPECT_TRUE(ends_within(loop, later, 2s));
  interrupt.stop();
}

TEST(Interruptible, EndOfStandardInputCancelsOnlyInJsonMode) {
  {
    StdinPipe input;
    boost::asio::io_context loop;
    Interruptible text_mode(loop.get_executor(), false);
    input.close_writer();
    EXPECT_FALSE(ends_within(loop, text_mode.context(), 100ms));
  }
  {
    StdinPipe input;
    boost::asio::io_context loop;
    Interruptible json_mode(loop.get_executor(), true);
    input.write("anything the app writes is discarded\n");
    EXPECT_FALSE(ends_within(loop, json_mode.context(), 50ms));
    input.close_writer();
    EXPECT_TRUE(ends_within(loop, json_mode.context(), 2s));
  }
}

// A waiting command that returns just as standard input ends: the reader thread runs the
// context's callbacks (which post to the loop) while the command drops its watch and its
// loop. Sanitizers see the use after free this used to be; the loop makes the race likely.
TEST(Interruptible, TheCommandsLoopCanGoWhileTheReaderEndsTheContext) {
  for (int i = 0; i < 200; ++i) {
    StdinPipe input;
    boost::asio::io_context loop;
    Interruptible interrupt(loop.get_executor(), true);
    const Context until_expiry = Context::with_timeout(interrupt.context(), 1h);  // as a sign-in derives it
    ContextWatch watch(loop.get_executor(), until_expiry, [] {});
    input.close_writer();
    while (!interrupt.context().done()) std::this_thread::yield();
  }
}

TEST(Interruptible, StopEndsTheContext) {
  boost::asio::io_context loop;
  Interruptible interrupt(loop.get_executor(), false);
  interrupt.stop();
  EXPECT_TRUE(interrupt.context().done());
}

}  // namespace
}  // namespace parlox::cli
