// The server's open connections: one thread each (a watched MJPEG stream holds its thread for as
// long as it is watched and never waits for a pool slot), a cap on how many are open at once, and
// what each one is doing, so that the cap cannot be filled by clients that never finish a
// request. Called from the accept loop (start), from each connection's own thread (enter,
// set_phase, leave) and from the server's stop (shut_down, close_all).
#pragma once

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
    Waiting,  // idle between requests (keep-alive) or closing: nothing is being done for it
    Reading,  // the request head or body is still arriving
    Serving,  // a request is being answered, however long that takes (an MJPEG stream)
  };
  using Id = std::uint64_t;

  explicit Connections(std::size_t max_open);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Accept loop: runs `work` (which serves one accepted socket) on a thread of its own. At the
  // cap the oldest connection that is waiting or still sending its request is shut down to make
  // room; one being served never is. When every open connection is being served, waits until
  // one ends or turns idle.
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
  struct Entry {
    int fd;
    Phase phase;
    bool evicted;
  };
  void evict_oldest_locked();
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
