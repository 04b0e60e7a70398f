// Lab programs serve until SIGINT or SIGTERM. Make one `TerminationSignals` before any
// thread starts (threads inherit the blocked set), then `wait()` takes the signal.
#pragma once

#include <pthread.h>

#include <csignal>

namespace parlox::lab {

class TerminationSignals {
 public:
  TerminationSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void wait() const {
    int received = 0;
    sigwait(&set_, &received);
  }

 private:
  sigset_t set_;
};

}  // namespace parlox::lab
