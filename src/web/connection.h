// One accepted connection from its first byte to its close, on its own thread: reads each request
// with the framing rules and deadlines below, so that no client can make the server wait on it
// or hold memory beyond the caps, and hands each whole request, parsed once, to whoever answers
// it. Requests sent back to back in one write are answered one after the other, in order.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "web/connections.h"
#include "web/framing.h"

namespace web {

struct ConnectionLimits {
  // Keep-alive: how long an open connection may wait for its next request.
  std::chrono::milliseconds idle{5000};
  // The whole request head, counted from its first byte, however slowly the bytes trickle in.
  std::chrono::milliseconds head{5000};
  // The whole body (at most 64 KiB), counted from the end of the head.
  std::chrono::milliseconds body{10000};
  // How long a write may wait for the client to make room.
  std::chrono::milliseconds write{5000};
  // After an answer that closes the connection: how long to keep reading (and dropping) what
  // the client still sends, so that the answer is not lost to a reset.
  std::chrono::milliseconds linger{1000};
  std::size_t max_requests = 100;
};

// Where one answer goes: the connection's socket. Every wait for room is bounded by the write
// limit, so a client that stops reading cannot hold the thread.
class AnswerOut {
 public:
  virtual ~AnswerOut() = default;
  // All of `bytes`, or false once the client is gone or stopped reading.
  virtual bool send(std::string_view bytes) = 0;
  // True once the client has closed its end (checked without waiting). A stream that has nothing
  // to write for a while asks this, since only a write would notice otherwise.
  virtual bool peer_closed() { return false; }
};

// Answers one parsed request (its head as read by the framing rules, its whole body); returns
// false when the connection must close after the answer. `last`: it closes anyway, and the
// answer should say so.
using ParsedRequestServer = std::function<bool(RequestHead& head, std::string& body, AnswerOut& out, bool last)>;

// Serves the connection on `fd` until it ends, then closes `fd`.
void serve_connection(int fd, Connections& connections, const ConnectionLimits& limits,
                      const ParsedRequestServer& serve, const std::function<bool()>& stopping);

// The same for servers that read the request as bytes themselves (the firmware file server):
// the request is rebuilt from the parsed head, Content-Length always stated, and read from
// `stream` (all of it in memory; writes go to the socket). Returns false when the connection
// must close; `close_connection` asks for a last answer.
using RequestServer = std::function<bool(httplib::Stream& stream, bool close_connection, bool& connection_closed)>;
void serve_connection(int fd, Connections& connections, const ConnectionLimits& limits, const RequestServer& serve,
                      const std::function<bool()>& stopping);

}  // namespace web
