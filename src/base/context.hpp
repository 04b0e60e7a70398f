// Cancellation contexts.
//
// A `Context` is a cheap handle on shared state: a cancellation signal, an optional deadline
// and a parent whose end ends it. It knows nothing of event loops: pending operations learn
// of its end through `on_done` callbacks (see `ContextWatch` in base/asio_context.hpp for the
// bridge to Asio, which also arms a timer for the deadline). The two errors it ends with are
// sentinels, so callers test them by identity with `is()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace parlox {

namespace detail {
struct ContextState;
}

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Ends a callback registration when destroyed; movable, not copyable. Ending it while
  // the callback runs on another thread waits until the callback has returned, so whatever
  // the callback touches may be destroyed right after.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Registration& operator=(Registration&& other) noexcept;  // ends the registration it held
    ~Registration();
    void reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };

  // The root: never ends, has no deadline.
  static Context background();
  // A child that ends when `cancel()` is called on it or when `parent` ends.
  static Context with_cancel(const Context& parent);
  // A child that also ends with `ErrDeadlineExceeded` at `deadline` (or the parent's, if sooner).
  static Context with_deadline(const Context& parent, Clock::time_point deadline);
  static Context with_timeout(const Context& parent, Clock::duration timeout);

  // Ends this context (and its children) with `ErrCanceled`; later calls do nothing, and so
  // does a call on the root.
  void cancel() const;
  // Ends this context with `ErrDeadlineExceeded` if its deadline has passed. Timers call it;
  // `done()` and `err()` call it too, so a deadline is never missed by a reader.
  void check_deadline() const;

  bool done() const { return err().has_value(); }
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Runs `fn` once when the context ends, on the thread that ends it; at once, on this
  // thread, when it has already ended. The registration ends with the returned handle.
  [[nodiscard]] Registration on_done(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  static Context derive(const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace parlox
