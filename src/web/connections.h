// The server's open connections: one thread each (a watched MJPEG stream holds its thread for as
// long as it is watched and never waits for a pool slot), a cap on how many are open at once, and
// what each one is doing, so that the cap cannot be filled by clients that never finish a
// request. Called from the accept loop (start), from each connection's own thread (enter,
// set_phase, leave) and from the server's stop (shut_down, close_all).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/owned_thread.h"

namespace web {

class Connections {
 public:
  enum class Phase {
    Waiting,  // idle: before its first request or between requests (keep-alive)
    Reading,  // the request head or body is still arriving
    Serving,  // a request is being answered, however long that takes (an MJPEG stream)
    Closing,  // answered for the last time, waiting for the client to end it
  };
  // A connection waiting or reading is shut down to make room only once it has been so for this
  // long: one that has just come has its request on the way, and on a busy machine its thread
  // may not have read it yet. Shutting it down would lose that request; it is a slow client's
  // that is meant to go.
  static constexpr std::chrono::milliseconds STALLED{1000};
  using Id = std::uint64_t;

  explicit Connections(std::size_t max_open);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Accept loop: runs `work` (which serves one accepted socket) on a thread of its own. At the
  // cap a connection is shut down to make room: one closing if there is any, else the one that
  // has been waiting or sending its request the longest, once that is STALLED; one being served
  // never is. Until one can go, or one ends, waits.
  void start(std::function<void()> work);
  // Shuts every connection down without waiting; later connections are refused.
  void shut_down();
  // shut_down(), then joins every thread.
  void close_all();

  // A connection's own thread, with its socket: registers it (none once closing).
  std::optional<Id> enter(int fd);
  // False when the connection was shut down to make room, or the server is closing: the
  // thread must then stop using the socket and leave.
  bool set_phase(Id id, Phase phase);
  // Unregisters; only afterwards may the thread close its socket.
  void leave(Id id);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int fd;
    Phase phase;
    bool evicted;
    Clock::time_point since;  // when it entered its phase
  };
  // Shuts one connection down to make room, as start() says. When none can go yet: the time
  // the first one will be STALLED, or nothing when every one is being served.
  std::optional<Clock::time_point> evict_one_locked();
  void finished();

  const std::size_t max_open_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<Id, Entry> entries_;  // by age: ids grow
  Id next_id_ = 0;
  std::size_t running_ = 0;   // threads started and not yet finished
  std::size_t evicting_ = 0;  // entries shut down to make room that have not left yet
  bool closing_ = false;
  std::vector<std::unique_ptr<common::OwnedThread>> threads_;
};

}  // namespace web
