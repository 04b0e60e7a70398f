// One stream to one TURN server, TCP or TLS over TCP, on the event loop: the Asio side of
// the TURN client's stream mode.
//
// `open` starts it and returns at once. Under the context it is given it connects (the
// connector gives a connected TCP socket: a direct dial by default, a web proxy's CONNECT
// where one applies), and for TLS runs the client handshake: TLS 1.2 or newer, SNI for a
// host name, and the server's certificate checked against the system's roots (and
// `ca_file`) and against the URL's host: its names for a host name, its IP addresses for an
// IP-literal URL. Then one read task hands every whole message (STUN or ChannelData, see
// stream_framing.hpp) to `on_message`, and one write task sends what `write` queued, in
// order. Messages written before the connection is up wait in the queue.
//
// The stream ends once, and `on_end` says why: the connection or the handshake failed
// (a refused certificate names its problem and carries ErrCertificateRefused), the server
// closed it, a read or write failed, the stream went out of step, or the context ended.
// Nothing is called after `on_end`, and nothing at all once the owner called `close`. What
// is still queued then is dropped: the server ends the allocation with the connection.
//
// Threads: `open` and the handlers run on the executor's one thread. `write` and `close`
// may be called from any thread: they take the queue's lock, and what touches the socket
// goes to the executor. A handler may be running on the executor while another thread
// closes; on the executor's own thread, no handler runs once `close` has returned.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ice/address.hpp"
#include "ice/uri.hpp"
#include "ice/wire.hpp"

namespace parlox::ice {

// Carried inside the end of a stream whose server's certificate was not accepted; the
// message names the problem ("certificate verify failed: hostname mismatch").
extern const Error ErrCertificateRefused;  // "certificate refused"

// How the TCP connection to `host`:`port` is made. It honours `ctx` and fails with an error
// that names what it tried.
using TcpConnector = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(
    Context ctx, std::string host, std::string port)>;

// Bytes of framed messages that may wait to be written; past this a write is refused and
// counted. A stream that holds this much unsent has stopped moving, and its datagrams are
// better dropped, as a full UDP socket would.
constexpr std::size_t kMaxStreamQueue = 256 * 1024;

struct StreamOptions {
  std::string host;  // the URL's host, without brackets: dialed, sent as SNI, checked
  std::uint16_t port = 0;
  bool tls = false;
  // Empty: resolve `host` and connect directly.
  TcpConnector connect;
  // Roots to trust besides the system's (which the usual SSL_CERT_FILE setting names on
  // POSIX systems), as the HTTP client takes them.
  std::string ca_file;
  std::size_t max_queued = kMaxStreamQueue;
};

// TCP for turn:...?transport=tcp, TLS for turns:; nothing for a URI that is not reached
// over a stream.
std::optional<StreamOptions> stream_options(const ServerUri& uri);

struct StreamStats {
  std::uint64_t messages_in = 0;
  std::uint64_t messages_out = 0;
  std::uint64_t bytes_in = 0;   // of the stream, padding included
  std::uint64_t bytes_out = 0;
  // Writes refused, per reason.
  std::uint64_t dropped_queue_full = 0;
  std::uint64_t dropped_not_a_message = 0;
  std::uint64_t dropped_after_end = 0;
};

class StreamConnection {
 public:
  struct Handlers {
    // The stream is up; `remote` is the far end of the TCP connection (a proxy's, through
    // one). May be empty.
    std::function<void(const Address& remote)> on_connected;
    // One whole message; the bytes are valid during the call.
    std::function<void(wire::Bytes message)> on_message;
    std::function<void(const Error& why)> on_end;
  };

  static std::shared_ptr<StreamConnection> open(boost::asio::any_io_executor executor, const Context& ctx,
                                                StreamOptions options, Handlers handlers);
  ~StreamConnection();
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  // Queues one STUN message or ChannelData, framed for the stream. Refused (and counted)
  // when it is not one whole message, when the queue is full, or after the end.
  Result<void> write(wire::Bytes message);
  // Ends the stream without calling `on_end`; so does dropping the handle. Idempotent.
  void close();

  bool connected() const;
  bool ended() const;
  // "TCP" or "TLS" and the server as the URL names it: "TLS turn.example.net:443".
  std::string description() const;
  StreamStats stats() const;

  struct Impl;

 private:
  explicit StreamConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Shared with the connection's tasks, which outlive this handle until they see the end.
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlox::ice
