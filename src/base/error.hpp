// Errors as values.
//
// An `Error` is a message, an optional wrapped cause and an optional kind. Copies share one
// immutable node, so a sentinel such as `ErrCanceled` keeps its identity wherever it travels
// and `is()` can recognise it at any depth of the cause chain. A kind is a subclass of
// `Error::Node` that carries fields of its own (for example an API problem with its status);
// `as<Kind>()` finds the first node of that kind in the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace parlox {

class Error {
 public:
  // The shared, immutable body of an error. Kinds derive from it and may compute their
  // message from their fields.
  class Node {
   public:
    explicit Node(std::string message = {}, std::shared_ptr<const Node> cause = {})
        : message_(std::move(message)), cause_(std::move(cause)) {}
    virtual ~Node() = default;
    virtual std::string message() const { return message_; }
    const std::shared_ptr<const Node>& cause() const { return cause_; }

   private:
    std::string message_;
    std::shared_ptr<const Node> cause_;
  };

  explicit Error(std::string message) : node_(std::make_shared<Node>(std::move(message))) {}
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  // An error with its own full message that keeps `cause` inside it (the "%w" of a format).
  static Error with_cause(std::string message, const Error& cause) {
    return Error(std::make_shared<Node>(std::move(message), cause.node_));
  }
  // The common "context: cause" form.
  static Error wrap(std::string_view context, const Error& cause) {
    return with_cause(std::string(context) + ": " + cause.message(), cause);
  }
  // A new error of kind `K`, built from `K`'s constructor arguments.
  template <class K, class... Args>
  static Error make(Args&&... args) {
    return Error(std::shared_ptr<const Node>(std::make_shared<K>(std::forward<Args>(args)...)));
  }

  // A new error of kind `K` that wraps `cause`: `K`'s constructor takes the cause's node
  // first (to hand to `Node`), then `args`.
  template <class K, class... Args>
  static Error make_wrapping(const Error& cause, Args&&... args) {
    return Error(std::shared_ptr<const Node>(std::make_shared<K>(cause.node_, std::forward<Args>(args)...)));
  }

  std::string message() const { return node_->message(); }
  const Node& node() const { return *node_; }
  // The wrapped cause, if any.
  std::unique_ptr<Error> cause() const {
    return node_->cause() ? std::make_unique<Error>(node_->cause()) : nullptr;
  }

  // True when this error or any error it wraps is `target` itself (not merely equal text).
  bool is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause().get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

  // The first error of kind `K` in the cause chain, or null.
  template <class K>
  const K* as() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause().get()) {
      if (auto* k = dynamic_cast<const K*>(n)) return k;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, const Error& target) { return err.is(target); }
template <class K>
const K* as(const Error& err) {
  return err.as<K>();
}

// A value or the error that took its place. A class rather than an alias of std::expected
// only so that it can be [[nodiscard]]: a caller cannot drop an error without saying so
// (`(void)`).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// Shorthand for the failing side of a `Result`: `return fail_with(err);`.
inline std::unexpected<Error> fail_with(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail_with(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Text in double quotes with backslash escapes, as the "%q" of a format: printable
// characters (UTF-8 included) stay, control bytes and invalid UTF-8 become escapes.
std::string quote(std::string_view text);

}  // namespace parlox
