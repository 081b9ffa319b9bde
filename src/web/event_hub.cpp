#include "web/event_hub.h"

#include <algorithm>
#include <memory>

#include "web/server.h"

namespace web {

namespace {

std::string one_line_json(const nlohmann::ordered_json& data) {
  // Stored text of any age may hold bytes that are not UTF-8; they show as U+FFFD.
  return data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The id a reconnecting browser names; 0 when absent or not a plain number (a fresh start).
std::uint64_t last_event_id(const httplib::Request& req) {
  const std::string text = req.get_header_value("Last-Event-ID");
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoull(text);
}

}  // namespace

std::string sse_text(const Event& event) {
  return "id: " + std::to_string(event.id) + "\nevent: " + event.name + "\ndata: " + event.data + "\n\n";
}

EventHub::EventHub(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::uint64_t EventHub::publish_line(const std::string& name, std::string line) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(m_);
    id = next_id_++;
    ring_.push_back(Event{id, name, std::move(line)});
    if (ring_.size() > capacity_) ring_.pop_front();
  }
  cv_.notify_all();
  return id;
}

bool EventHub::heard() {
  std::lock_guard lk(m_);
  if (listeners_ > 0) return true;
  // Decided under the lock a new stream counts itself under: one that starts after this reads
  // the id and then a state that already holds what this event would have said.
  ring_.clear();
  ++next_id_;
  return false;
}

std::shared_ptr<void> EventHub::listen() {
  {
    std::lock_guard lk(m_);
    ++listeners_;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard lk(m_);
    --listeners_;
  });
}

std::size_t EventHub::listeners() const {
  std::lock_guard lk(m_);
  return listeners_;
}

EventHub::Batch EventHub::after(std::uint64_t after, std::chrono::milliseconds max_wait) const {
  Batch batch;
  std::unique_lock lk(m_);
  cv_.wait_for(lk, max_wait, [&] { return closed_ || next_id_ - 1 > after; });
  if (next_id_ - 1 <= after) return batch;
  // The ring holds ids front..next_id_-1 without holes.
  const std::uint64_t front = ring_.empty() ? next_id_ : ring_.front().id;
  batch.gap = after + 1 < front;
  for (const Event& e : ring_)
    if (e.id > after) batch.events.push_back(e);
  return batch;
}

std::uint64_t EventHub::last_id() const {
  std::lock_guard lk(m_);
  return next_id_ - 1;
}

void EventHub::close() {
  {
    std::lock_guard lk(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventHub::closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

void register_event_routes(Server& server, EventHub& hub, std::function<nlohmann::ordered_json()> current_sesi) {
  server.get_raw("/api/events", [&server, &hub, current_sesi](const httplib::Request& req, StreamAnswer& res) {
    res.set_header("Cache-Control", "no-store");
    // Up to which id this stream has sent; 0 (or an unknown id) means "send the state first".
    struct Position {
      std::uint64_t sent = 0;
      bool started = false;
      std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
    };
    auto pos = std::make_shared<Position>();
    // Counted from before the stream reads the state until its provider is gone.
    auto listening = hub.listen();
    pos->sent = last_event_id(req);
    if (pos->sent > hub.last_id()) pos->sent = 0;  // an id from before a restart
    res.set_content_provider(
        "text/event-stream", [&server, &hub, current_sesi, pos, listening](std::size_t, httplib::DataSink& sink) {
          using Clock = std::chrono::steady_clock;
          std::string out;
          if (!pos->started) {
            pos->started = true;
            // Tells the browser how soon to reconnect after a drop (the page falls back to polling
            // meanwhile), and makes the head reach it at once.
            out = "retry: 2000\n\n";
            const bool resumable = pos->sent != 0 && !hub.after(pos->sent, std::chrono::milliseconds(0)).gap;
            if (!resumable) {
              // The id first, then the state: whatever happens after the id comes as events, and
              // the state already holds all before it.
              const std::uint64_t id = hub.last_id();
              out += sse_text(Event{id, "sesi", one_line_json(current_sesi())});
              pos->sent = id;
            }
          } else {
            const auto since = Clock::now() - pos->last_write;
            const auto beat = hub.heartbeat();
            const auto left = beat > since ? std::chrono::duration_cast<std::chrono::milliseconds>(beat - since)
                                           : std::chrono::milliseconds(0);
            // Short waits: a closed tab is noticed (is_writable) within a second.
            EventHub::Batch batch = hub.after(pos->sent, std::min(left, std::chrono::milliseconds(500)));
            if (!server.serving() || hub.closed()) return false;
            if (batch.gap) {
              // The stream fell so far behind that the ring moved on: start over from the state.
              const std::uint64_t id = hub.last_id();
              out = sse_text(Event{id, "sesi", one_line_json(current_sesi())});
              pos->sent = id;
            } else {
              for (const Event& e : batch.events) {
                out += sse_text(e);
                pos->sent = e.id;
              }
            }
            if (out.empty() && Clock::now() - pos->last_write >= beat) out = ": detak\n\n";
          }
          if (out.empty()) return sink.is_writable();
          pos->last_write = Clock::now();
          return sink.write(out.data(), out.size());
        });
  });
}

}  // namespace web
