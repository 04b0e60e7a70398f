// Lab programs serve until SIGINT or SIGTERM. Make one `TerminationSignals` before any
// thread starts (threads inherit the blocked set), then `wait()` takes the signal.
#pragma once

#include <pthread.h>

#include <csignal>

namespace parlox::lab {

class TerminationSignals {
 public:
  // `also` is one more signal that `wait` gives back (0: none), for a program that acts on it.
  explicit TerminationSignals(int also = 0) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    if (also != 0) sigaddset(&set_, also);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // The signal taken.
  int wait() const {
    int received = 0;
    sigwait(&set_, &received);
    return received;
  }

 private:
  sigset_t set_;
};

}  // namespace parlox::lab
