#include "cli/output.hpp"

#include <cerrno>
#include <thread>
#include <vector>

#include "base/console.hpp"
#include "base/text.hpp"
#include "cli/interrupts.hpp"
#include "connect/path_reason.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace parlox::cli {

void print_line(std::string_view line) { console::write(console::Stream::out, std::string(line) + "\n"); }

void print_text_line(std::string_view line) { print_line(text::for_terminal(line, text::LineBreaks::keep)); }

void print_error_line(std::string_view line) {
  console::write(console::Stream::err, text::for_terminal(line, text::LineBreaks::keep) + "\n");
}

void Output::emit(const Event& event, std::string_view text) const {
  if (json_) {
    print_line(json::encode(event));
  } else if (!text.empty()) {
    print_text_line(text);
  }
}

int Output::fail(const Error& err, std::optional<Reason> reason) const {
  const std::string message = err.message();
  const Reason why = reason.value_or(reason_of(err));
  Event event{.event = "error", .message = message, .reason = std::string(to_string(why))};
  if (const auto* no_path = err.as<connect::NoPathError>()) event.path_reason = to_string(no_path->why.reason);
  emit(event, "");
  print_error_line(why == Reason::cancelled && !json_ ? "cancelled" : "error: " + message);
  return is(err, account::ErrNotSignedIn) ? kExitNotSignedIn : kExitFailure;
}

// The contexts that end on the next interrupt, shared with the watch's callback.
struct Interruptible::Later {
  std::mutex mu;
  std::vector<Context> waiting;

  void end_all() {
    std::vector<Context> ending;
    {
      std::lock_guard lock(mu);
      ending.swap(waiting);
    }
    for (const auto& ctx : ending) ctx.cancel();
  }
};

namespace {

// Reads standard input to its end, discarding it; any read error counts as the end.
void drain_standard_input() {
  char buf[4096];
  for (;;) {
#ifdef _WIN32
    const int n = ::_read(0, buf, sizeof buf);
#else
    const ssize_t n = ::read(0, buf, sizeof buf);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

Interruptible::Interruptible(boost::asio::any_io_executor executor, bool json)
    : ctx_(Context::with_cancel(Context::background())), later_(std::make_shared<Later>()) {
  watch_ = std::make_unique<InterruptWatch>(executor, [ctx = ctx_, later = later_] {
    ctx.cancel();
    later->end_all();
  });
  if (json) {
    // The reader blocks in read() and cannot be interrupted portably; it is left running
    // until the process exits, and only ever cancels. Its cancel may run the context's
    // callbacks (watches posting to the command's loop) while the command returns; the
    // watches wait for a callback under way when they go, so the loop never outlives them.
    std::thread([ctx = ctx_] {
      drain_standard_input();
      ctx.cancel();
    }).detach();
  }
}

Interruptible::~Interruptible() { stop(); }

Context Interruptible::next_interrupt() const {
  const Context ctx = Context::with_cancel(Context::background());
  std::lock_guard lock(later_->mu);
  later_->waiting.push_back(ctx);
  return ctx;
}

void Interruptible::stop() {
  ctx_.cancel();
  if (watch_) watch_->stop();
}

}  // namespace parlox::cli
