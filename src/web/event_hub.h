// What the pages show, pushed as it changes: every producer (a shot scored, the session's state,
// the camera status, the start signal) publishes one event into the hub, and each open
// `GET /api/events` stream (Server-Sent Events) sends them on in order. Every event gets the
// next id; a bounded ring keeps the recent ones, so a page that reconnects with `Last-Event-ID`
// gets exactly what it missed. One whose id has left the ring gets the whole current state
// instead (a fresh `sesi` event), which the page treats as a reset.
//
// The hub's lock is held for the ring only: publishing never waits on a stream, and streams copy
// what they send before writing. An idle stream sleeps on the condition variable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace web {

class Server;

struct Event {
  std::uint64_t id = 0;
  std::string name;
  std::string data;  // one line of JSON
};

// The event as the stream carries it: "id: …\nevent: …\ndata: …\n\n".
std::string sse_text(const Event& event);

class EventHub {
 public:
  explicit EventHub(std::size_t capacity = 512);

  // Adds an event and wakes every stream; answers its id. `data` is any JSON value type.
  template <class Json = nlohmann::ordered_json>
  std::uint64_t publish(const std::string& name, const Json& data) {
    // Stored text of any age may hold bytes that are not UTF-8; they show as U+FFFD.
    return publish_line(name, data.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  std::uint64_t publish_line(const std::string& name, std::string json_line);
  // The same for an event that costs something to build: `build()` (answering the JSON) is only
  // called while a stream listens. Otherwise the event passes unsent and 0 is answered; it still
  // takes its id and empties the ring, so a page that reconnects afterwards gets the whole state
  // instead of resuming past an event it never got.
  template <class Build>
  std::uint64_t publish_heard(const std::string& name, Build&& build) {
    if (!heard()) return 0;
    return publish(name, build());
  }
  // Held by each open stream for as long as it is open: what publish_heard asks about.
  std::shared_ptr<void> listen();
  std::size_t listeners() const;

  struct Batch {
    std::vector<Event> events;  // the ones after the asked id, oldest first
    bool gap = false;           // some after the asked id have left the ring already
  };
  // The events after `after`; waits up to `max_wait` when there are none (an empty batch then).
  Batch after(std::uint64_t after, std::chrono::milliseconds max_wait) const;
  // The id of the newest event (0 before any).
  std::uint64_t last_id() const;
  // Wakes every waiting stream for good (the program is ending).
  void close();
  bool closed() const;

  // How long a stream stays silent before it sends a comment line, so proxies and the browser
  // see the connection alive (tests make it short).
  std::chrono::milliseconds heartbeat() const { return std::chrono::milliseconds(heartbeat_ms_.load()); }
  void set_heartbeat(std::chrono::milliseconds every) { heartbeat_ms_ = every.count(); }

 private:
  bool heard();  // a stream listens; when none does, the next id passes unsent (see publish_heard)

  const std::size_t capacity_;
  std::atomic<long long> heartbeat_ms_{15000};
  mutable std::mutex m_;  // guards the fields below
  mutable std::condition_variable cv_;
  std::deque<Event> ring_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  std::size_t listeners_ = 0;
};

// GET /api/events. A stream first sends what the page needs to be current: the events after its
// `Last-Event-ID` when the ring still has them all, else the state from `current_sesi` as a
// `sesi` event (with the newest id, so what follows is neither lost nor repeated). Counted
// against the server's stream cap.
void register_event_routes(Server& server, EventHub& hub, std::function<nlohmann::ordered_json()> current_sesi);

}  // namespace web
