#include "base/context.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace parlox {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace detail {

struct ContextState {
  using Callbacks = std::vector<std::pair<uint64_t, std::function<void()>>>;

  std::mutex mu;
  bool root = false;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  Callbacks callbacks;
  uint64_t next_id = 1;
  Context::Registration from_parent;  // keeps the parent informing us until we go away

  // Ends the context with `why` unless it already ended; runs the callbacks outside the lock.
  void end(const Error& why) {
    Callbacks to_run;
    {
      std::lock_guard lock(mu);
      if (err || root) return;
      err = why;
      to_run.swap(callbacks);
    }
    for (auto& entry : to_run) entry.second();
  }
};

}  // namespace detail

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mu);
    std::erase_if(state->callbacks, [this](const auto& entry) { return entry.first == id_; });
  }
  state_.reset();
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
