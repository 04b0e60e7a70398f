#include "base/context.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace parlox {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace detail {

struct ContextState {
  using Callbacks = std::deque<std::pair<uint64_t, std::function<void()>>>;

  std::mutex mu;
  std::condition_variable callback_done;
  bool root = false;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  Callbacks callbacks;
  uint64_t next_id = 1;
  uint64_t running = 0;            // the callback being run by `end`, 0 when none
  std::thread::id running_on;      // the thread that runs it
  Context::Registration from_parent;  // keeps the parent informing us until we go away

  // Ends the context with `why` unless it already ended. The callbacks run one at a time
  // outside the lock (they may end other contexts or register on this one); each is taken
  // from the list only when its turn comes, so one unregistered meanwhile never runs, and
  // `running` lets `Registration::reset` wait for the one under way.
  void end(const Error& why) {
    std::unique_lock lock(mu);
    if (err || root) return;
    err = why;
    running_on = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto fn = std::move(callbacks.front().second);
      running = callbacks.front().first;
      callbacks.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // its captures go before anyone is told it finished
      lock.lock();
      running = 0;
      callback_done.notify_all();
    }
  }

  // Removes callback `id`; if `end` is running it on another thread, waits until it
  // returned, so that what it uses may be destroyed once this returns. A callback that
  // unregisters itself does not wait for itself.
  void unregister(uint64_t id) {
    std::unique_lock lock(mu);
    std::erase_if(callbacks, [id](const auto& entry) { return entry.first == id; });
    callback_done.wait(lock, [&] { return running != id || running_on == std::this_thread::get_id(); });
  }
};

}  // namespace detail

Context::Registration::~Registration() { reset(); }

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::reset() {
  if (auto state = state_.lock()) state->unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  static const Context root = [] {
    auto state = std::make_shared<detail::ContextState>();
    state->root = true;
    return Context(std::move(state));
  }();
  return root;
}

Context Context::derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<detail::ContextState>();
  auto parent_deadline = parent.deadline();
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  state->deadline = deadline;
  if (!parent.state_->root) {
    std::weak_ptr<detail::ContextState> child = state;
    std::weak_ptr<detail::ContextState> weak_parent = parent.state_;
    state->from_parent = parent.on_done([child, weak_parent] {
      auto c = child.lock();
      auto p = weak_parent.lock();
      if (!c || !p) return;
      std::optional<Error> why;
      {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      if (why) c->end(*why);
    });
  }
  return Context(std::move(state));
}

Context Context::with_cancel(const Context& parent) { return derive(parent, std::nullopt); }

Context Context::with_deadline(const Context& parent, Clock::time_point deadline) {
  Context ctx = derive(parent, deadline);
  ctx.check_deadline();
  return ctx;
}

Context Context::with_timeout(const Context& parent, Clock::duration timeout) {
  return with_deadline(parent, Clock::now() + timeout);
}

void Context::cancel() const { state_->end(ErrCanceled); }

void Context::check_deadline() const {
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return;
    deadline = state_->deadline;
  }
  if (deadline && Clock::now() >= *deadline) state_->end(ErrDeadlineExceeded);
}

std::optional<Error> Context::err() const {
  check_deadline();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Context::Registration Context::on_done(std::function<void()> fn) const {
  check_deadline();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      if (state_->root) return Registration();
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

}  // namespace parlox
