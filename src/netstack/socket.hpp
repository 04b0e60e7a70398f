// What every socket of a stack shares: the errors its operations end with, and its link
// into the stack that ends it when the stack closes.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"

struct netif;

namespace parlox::netstack {

namespace asio = boost::asio;

// Sentinels, recognised by identity.
extern const Error ErrClosed;   // "use of closed network connection": this side closed it, or its stack
extern const Error ErrEof;      // "EOF": the peer will send nothing more
extern const Error ErrRefused;  // "connection refused"
extern const Error ErrReset;    // "connection reset by peer"
extern const Error ErrAborted;  // "connection timed out": retransmissions gave up

class Stack;

namespace detail {

// A socket registered with its stack. `stack_closed` runs once when the stack closes
// first: the socket lets go of its lwIP state and fails what waits on it.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual void stack_closed() = 0;

 private:
  friend class ::parlox::netstack::Stack;
  Socket* prev_ = nullptr;
  Socket* next_ = nullptr;
};

// The stack's side as sockets see it; null once the stack has closed.
struct StackLink {
  Stack* stack = nullptr;
  ::netif* netif = nullptr;
};

}  // namespace detail
}  // namespace parlox::netstack
