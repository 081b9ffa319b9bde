#include "web/connections.h"

#include <sys/socket.h>

namespace web {

Connections::Connections(std::size_t max_open) : max_open_(max_open == 0 ? 1 : max_open) {}

Connections::~Connections() { close_all(); }

void Connections::start(std::function<void()> work) {
  std::vector<std::unique_ptr<common::OwnedThread>> ended;
  {
    std::unique_lock lk(m_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->finished()) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    while (!closing_ && running_ >= max_open_) {
      // One at a time: the shut-down connection's thread ends within moments and frees its slot.
      std::optional<Clock::time_point> retry;
      if (evicting_ == 0) retry = evict_one_locked();
      if (retry)
        cv_.wait_until(lk, *retry);
      else
        cv_.wait(lk);
    }
    ++running_;
  }
  ended.clear();  // joins threads that have already returned

  auto thread = std::make_unique<common::OwnedThread>();
  thread->start([this, work = std::move(work)](common::StopSignal&) {
    work();
    finished();
  });
  std::lock_guard lk(m_);
  threads_.push_back(std::move(thread));
}

std::optional<Connections::Clock::time_point> Connections::evict_one_locked() {
  Entry* pick = nullptr;
  for (auto& [id, e] : entries_) {
    if (e.evicted || e.phase == Phase::Serving) continue;
    if (e.phase == Phase::Closing) {  // its answer is out: nothing is lost
      pick = &e;
      break;
    }
    if (!pick || e.since < pick->since) pick = &e;
  }
  if (!pick) return std::nullopt;
  if (pick->phase != Phase::Closing && Clock::now() - pick->since < STALLED) return pick->since + STALLED;
  pick->evicted = true;
  ++evicting_;
  // Under the lock on purpose: the owner closes its descriptor only after leave(), so the number
  // still names this connection. shutdown() never blocks.
  ::shutdown(pick->fd, SHUT_RDWR);
  return std::nullopt;
}

void Connections::finished() {
  std::lock_guard lk(m_);
  --running_;
  cv_.notify_all();
}

void Connections::shut_down() {
  std::lock_guard lk(m_);
  closing_ = true;
  for (auto& [id, e] : entries_) ::shutdown(e.fd, SHUT_RDWR);  // see evict_one_locked
  cv_.notify_all();
}

void Connections::close_all() {
  shut_down();
  std::vector<std::unique_ptr<common::OwnedThread>> all;
  {
    std::lock_guard lk(m_);
    all = std::move(threads_);
    threads_.clear();
  }
  all.clear();  // joins: every connection ends once its socket is shut down
}

std::optional<Connections::Id> Connections::enter(int fd) {
  std::lock_guard lk(m_);
  if (closing_) return std::nullopt;
  Id id = next_id_++;
  entries_.emplace(id, Entry{fd, Phase::Waiting, false, Clock::now()});
  cv_.notify_all();  // a new waiting connection can make room for the accept loop
  return id;
}

bool Connections::set_phase(Id id, Phase phase) {
  std::lock_guard lk(m_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.evicted || closing_) return false;
  if (it->second.phase != phase) it->second.since = Clock::now();
  it->second.phase = phase;
  if (phase != Phase::Serving) cv_.notify_all();
  return true;
}

void Connections::leave(Id id) {
  std::lock_guard lk(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.evicted) --evicting_;
  entries_.erase(it);
  cv_.notify_all();
}

}  // namespace web
