// Found before the real header when a protocol core (or the part of base it may use) is
// compiled: every Boost.Asio header includes this one first, so including Asio there stops
// the build. Cores take bytes and `now` and return what to send; the event loop belongs to
// their adapters.
#error "protocol cores do no I/O: Boost.Asio belongs in the adapter library"
