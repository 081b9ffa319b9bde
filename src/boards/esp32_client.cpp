/*
 * Turns hits and raises into POST requests sent by one thread per board, and runs status and probe
 * queries on the caller's thread. A hit first passes the firmware and debounce checks; hits and
 * raises then go through enqueue, which collapses the board's queue, and run_lane, which pops a
 * command and hands it to send. Each request looks the address up again through resolve, so a
 * reload also affects commands already waiting. What status learns about a board's firmware is
 * consulted by later hits. The two mutexes are taken one after the other, never nested.
 */
#include "boards/esp32_client.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "boards/http.h"
#include "common/json_rules.h"
#include "common/utf8.h"

namespace boards {

namespace {

// The starting point is arbitrary, so only differences between two readings mean anything. Setting
// the system time does not move this clock, which keeps the debounce steady.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The cast cuts toward zero, so the added 0.5 rounds to the nearest millisecond: 1.5 s gives
// 1500.5, cut to 1500.
long ms(double seconds) { return static_cast<long>(seconds * 1000.0 + 0.5); }

// Text from outside (a stored address, a board's error) on one printable line.
std::string one_line(const std::string& text, std::size_t max = 80) {
  std::string out;
  // With a signed char, bytes from 0x80 up would be negative, pass the < 0x20 test and turn UTF-8
  // text into question marks.
  for (unsigned char c : text) {
    // Tested before a byte is added: a text of exactly `max` bytes comes through whole, one byte
    // more gives `max` bytes and the dots.
    if (out.size() >= max) {
      out += "...";
      break;
    }
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  return out;
}

// Board replies are decoded as UTF-8 with bad bytes replaced, then parsed with the nesting
// limit every JSON reader here keeps.
std::optional<nlohmann::ordered_json> parse_reply(const std::string& body, std::string& why) {
  const std::string text = common::repair_utf8(body);
  // Depth is measured on the text, so a deeply nested reply is refused before the parser starts on
  // it.
  if (common::json_depth(text) > common::kMaxJsonDepth) {
    why = "JSON terlalu dalam";
    return std::nullopt;
  }
  auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    why = body.empty() ? "jawaban kosong" : "jawaban bukan JSON";
    return std::nullopt;
  }
  return doc;
}

// "HTTP 409 channel_disconnected": the status plus the board's own error word when it gave one.
std::string describe(const HttpResult& r) {
  // http_request empties the body when a transfer fails, so the board's own word can only come
  // from a reply that was read whole.
  std::string text = r.error;
  if (r.status != 0 && !r.body.empty()) {
    std::string ignored;
    if (auto doc = parse_reply(r.body, ignored); doc && doc->is_object()) {
      if (auto it = doc->find("error"); it != doc->end() && it->is_string())
        text += " " + one_line(it->get<std::string>(), 40);
    }
  }
  return text;
}

nlohmann::ordered_json value_or(const nlohmann::ordered_json& obj, const char* key, nlohmann::ordered_json fallback) {
  auto it = obj.find(key);
  return it != obj.end() ? *it : fallback;
}

// A version 1 board's status in the multi-channel shape. Defaults fill only missing keys; a key
// the board sent is copied as it is, null included.
nlohmann::ordered_json legacy_record(const nlohmann::ordered_json& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = value_or(s, "ok", true);
  out["id"] = value_or(s, "id", nullptr);
  out["fw"] = value_or(s, "fw", "1.x");
  out["rssi"] = value_or(s, "rssi", nullptr);
  out["uptime_s"] = value_or(s, "uptime_s", nullptr);
  out["state"] = value_or(s, "state", "up");
  out["legacy"] = true;
  out["channel_count"] = 1;
  out["active_channels"] = nullptr;
  // The single channel repeats the board's `state`; what the reply is not asked for stays null,
  // which a reader can tell apart from false or 0.
  nlohmann::ordered_json ch = nlohmann::ordered_json::object();
  ch["ch"] = 1;
  ch["enabled"] = true;
  ch["present"] = nullptr;
  ch["state"] = value_or(s, "state", "up");
  ch["sensed"] = nullptr;
  ch["health"] = "unknown";
  ch["sense"] = "none";
  ch["mv"] = nullptr;
  out["channels"] = nlohmann::ordered_json::array({ch});
  return out;
}

}  // namespace

// The table starts as an empty object, not a null pointer, because the lookups dereference it
// unchecked. Options left out are zero or empty and select the defaults. load_config comes last
// since it needs the lock, the path and the log.
Esp32Client::Esp32Client(std::filesystem::path config_path, Options options)
    : config_path_(std::move(config_path)),
      clock_(options.clock ? std::move(options.clock) : Clock(monotonic_seconds)),
      log_(options.log ? std::move(options.log)
                       : Log([](const std::string& line) { std::cout << (line + "\n") << std::flush; })),
      devices_(std::make_shared<DeviceTable>()),
      backoff_first_(options.backoff_first > 0 ? options.backoff_first : BACKOFF_FIRST),
      backoff_max_(options.backoff_max > 0 ? options.backoff_max : BACKOFF_MAX) {
  load_config();
}

// The lanes are moved out under the lock but stopped after it is released: a sender needs
// queue_mutex_ to see `closing_` and return, so joining with the lock held would hang. The local
// map keeps each lane alive until its thread has ended.
Esp32Client::~Esp32Client() {
  std::map<std::int64_t, std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard lk(queue_mutex_);
    closing_ = true;
    lanes.swap(lanes_);
    for (auto& [id, lane] : lanes) lane->queue.clear();
  }
  // Raised before the joins, so a request in flight is cut short instead of running to its
  // deadline.
  abort_ = true;
  queue_cv_.notify_all();
  for (auto& [id, lane] : lanes) lane->sender.stop();  // joined outside the lock
}

void Esp32Client::log(const std::string& line) const { log_("[esp32] " + line); }

void Esp32Client::load_config() {
  std::string problems;
  // The file is read and parsed before the lock is taken, so hits and lookups do not wait for the
  // disk; the finished table then replaces the old one in one step.
  auto table = std::make_shared<const DeviceTable>(load_device_table(config_path_, &problems));
  {
    std::lock_guard lk(lock_);
    devices_ = std::move(table);
    warned_.clear();
  }
  if (!problems.empty()) log(config_path_.filename().string() + ": " + problems);
}

std::vector<std::int64_t> Esp32Client::enabled_ids() const {
  std::lock_guard lk(lock_);
  std::vector<std::int64_t> ids;
  // Each id in `order` must also be a key of `by_id`; at() throws otherwise.
  for (auto id : devices_->order)
    if (devices_->by_id.at(id).enabled) ids.push_back(id);
  return ids;
}

// Hands out a copy of the address, so the caller can go on using it without the lock while a
// reload replaces the table.
std::optional<nlohmann::json> Esp32Client::resolve(std::int64_t device_id) const {
  std::lock_guard lk(lock_);
  auto it = devices_->by_id.find(device_id);
  if (it == devices_->by_id.end() || !it->second.enabled) return std::nullopt;
  return it->second.ip;
}

bool Esp32Client::first_warning(const std::string& kind, std::int64_t device_id) {
  std::lock_guard lk(lock_);
  // Test and mark are one step under the lock: of two threads meeting the same failure, one
  // prints.
  return warned_.insert({kind, device_id}).second;
}

void Esp32Client::forget_warning(const std::string& kind, std::int64_t device_id) {
  std::lock_guard lk(lock_);
  warned_.erase({kind, device_id});
}

void Esp32Client::hit(std::int64_t device_id, std::int64_t channel) {
  const double now = clock_();
  bool accepted = false, warn = false;
  {
    std::lock_guard lk(lock_);
    auto kind = legacy_.find(device_id);
    // A board whose firmware kind is not yet recorded passes with any channel; the restriction
    // starts once status has seen a reply without `channels`.
    if (channel != 1 && kind != legacy_.end() && kind->second) {
      warn = warned_.insert({"legacy_ch", device_id}).second;
    } else {
      // A pair never hit is always accepted; only accepted hits move the debounce window.
      auto [it, fresh] = last_hit_.try_emplace({device_id, channel}, now);
      // `fresh` is needed because try_emplace has just stored `now`, which makes the difference 0.
      // With hits at 10.0, 10.6 and 11.1 s the second is refused and the third accepted, as the
      // window still counts from 10.0.
      if (fresh || now - it->second >= HIT_DEBOUNCE) {
        it->second = now;
        accepted = true;
      }
    }
  }
  if (warn)
    log("device " + std::to_string(device_id) + " firmware lama (1 channel) \u2014 hit ch=" + std::to_string(channel) +
        " diabaikan");
  if (accepted) enqueue({Action::Hit, device_id, channel});
}

void Esp32Client::reset(std::int64_t device_id, std::int64_t channel) {
  // The explicit optional selects the other overload; a bare number would call this one again
  // without end.
  reset(device_id, std::optional<std::int64_t>(channel));
}

void Esp32Client::reset(std::int64_t device_id, std::optional<std::int64_t> channel) {
  enqueue({Action::Reset, device_id, channel});
}

void Esp32Client::reset_all() {
  // enabled_ids returns a copy and has released `lock_` by the time enqueue takes it again through
  // resolve.
  for (auto id : enabled_ids()) enqueue({Action::Reset, id, std::nullopt});
}

void Esp32Client::enqueue(Command c) {
  // Only boards in the table get a lane: a client naming made-up ids cannot make threads.
  if (!resolve(c.device_id)) return;
  // Fetched before the lock below, since lane_for takes queue_mutex_ itself.
  std::shared_ptr<Lane> lane = lane_for(c.device_id);
  if (!lane) return;
  bool overflow = false;
  {
    std::lock_guard lk(queue_mutex_);
    // Checked again because shutdown may have begun after lane_for returned.
    if (closing_) return;
    // A replaced command moves to the back: hit 1, hit 2, then reset 1 leaves hit 2, reset 1. A
    // waiting whole-board raise has no channel and so differs from channel 3: a later hit on 3
    // queues behind it and the order holds.
    auto& q = lane->queue;
    // Only the last wish per channel matters; a whole-board raise outdates every waiting one.
    for (auto it = q.begin(); it != q.end();)
      it = (!c.channel || it->channel == c.channel) ? q.erase(it) : std::next(it);
    if (q.size() >= MAX_QUEUED) {
      q.pop_front();
      overflow = true;
    }
    q.push_back(c);
  }
  // All lanes and wait_idle share this condition variable, so waking a single waiter could reach
  // the wrong one.
  queue_cv_.notify_all();
  if (overflow && first_warning("queue", c.device_id))
    log("antrian device " + std::to_string(c.device_id) + " penuh (" + std::to_string(MAX_QUEUED) +
        "), perintah tertua dibuang");
}

std::shared_ptr<Esp32Client::Lane> Esp32Client::lane_for(std::int64_t device_id) {
  {
    std::lock_guard lk(queue_mutex_);
    if (closing_) return nullptr;
    if (auto it = lanes_.find(device_id); it != lanes_.end()) return it->second;
  }
  // The sender is started before the lane is shared, so no lock is held while it starts; a
  // caller that loses the race for the same board retires its own lane.
  auto fresh = std::make_shared<Lane>();
  // The thread gets a bare pointer, as a shared one could make the lane keep itself alive through
  // its own sender. The lane must therefore outlive the thread, which stop() ensures by joining.
  fresh->sender.start(
      [this, lane = fresh.get(), device_id](common::StopSignal& stop) { run_lane(*lane, device_id, stop); });
  std::shared_ptr<Lane> kept;
  {
    std::lock_guard lk(queue_mutex_);
    // try_emplace leaves an existing lane in place and returns it. During shutdown `kept` stays
    // null, so the new lane is retired and the caller gets nothing.
    if (!closing_) kept = lanes_.try_emplace(device_id, fresh).first->second;
    if (kept != fresh) fresh->retired = true;
  }
  if (kept != fresh) {
    // The sender may already be asleep on the condition variable and must wake to see `retired`,
    // or the join would wait.
    queue_cv_.notify_all();
    fresh->sender.stop();
  }
  return kept;
}

bool Esp32Client::wait_idle(double seconds) const {
  std::unique_lock lk(queue_mutex_);
  return queue_cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] {
    // A command being sent has left its queue, so empty queues alone would report idle too early.
    // A paused board with waiting commands is not idle either.
    if (in_flight_ != 0) return false;
    for (const auto& [id, lane] : lanes_)
      if (!lane->queue.empty()) return false;
    return true;
  });
}

std::size_t Esp32Client::queued(std::int64_t device_id) const {
  std::lock_guard lk(queue_mutex_);
  auto it = lanes_.find(device_id);
  return it == lanes_.end() ? 0 : it->second->queue.size();
}

bool Esp32Client::paused(std::int64_t device_id) const {
  std::lock_guard lk(queue_mutex_);
  auto it = lanes_.find(device_id);
  // Pauses run on the real steady clock, not on the injected `clock_`, which serves the debounce.
  return it != lanes_.end() && std::chrono::steady_clock::now() < it->second->paused_until;
}

void Esp32Client::run_lane(Lane& lane, std::int64_t device_id, common::StopSignal& stop) {
  for (;;) {
    Command c;
    {
      std::unique_lock lk(queue_mutex_);
      for (;;) {
        // Looked at after each wake-up and before the queue, so commands still waiting at shutdown
        // are not sent.
        if (closing_ || lane.retired || stop.is_set()) return;
        if (lane.queue.empty()) {
          queue_cv_.wait(lk);
        } else if (std::chrono::steady_clock::now() < lane.paused_until) {
          // The command stays in the queue during the pause, where a newer one can still replace
          // it.
          queue_cv_.wait_until(lk, lane.paused_until);
        } else {
          break;
        }
      }
      c = lane.queue.front();
      lane.queue.pop_front();
      // Counted under the same lock as the pop, so wait_idle cannot look in between and see
      // neither.
      ++in_flight_;
    }
    const bool answered = send(c);
    double pause = 0;
    {
      std::lock_guard lk(queue_mutex_);
      --in_flight_;
      if (answered) {
        lane.backoff = 0;
      } else {
        // With the defaults, time-outs in a row pause the lane for 2, 4, 8, 16, then 30 s, since
        // 32 is capped. The command that timed out is not put back.
        lane.backoff = lane.backoff > 0 ? std::min(lane.backoff * 2, backoff_max_) : backoff_first_;
        pause = lane.backoff;
        lane.paused_until =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(pause));
      }
    }
    queue_cv_.notify_all();
    if (pause > 0 && !abort_ && first_warning("pause", device_id))
      log("device " + std::to_string(device_id) + " tidak menjawab, perintah ditahan " + std::to_string(ms(pause)) +
          " ms");
    if (answered) forget_warning("pause", device_id);
  }
}

bool Esp32Client::send(const Command& c) {
  auto ip = resolve(c.device_id);
  if (!ip) return true;  // unknown or disabled board: dropped without a word
  const char* action = c.action == Action::Hit ? "hit" : "reset";
  std::string path = std::string("/") + action;
  if (c.channel) path += "?ch=" + std::to_string(*c.channel);
  HttpResult r = http_request(HttpMethod::Post, base_url(*ip) + path, {ms(HTTP_TIMEOUT), MAX_REPLY_BYTES, &abort_});
  if (r.ok) {
    forget_warning("send", c.device_id);
    return true;
  }
  // Reported as answered so that shutdown causes no pause and no warning.
  if (abort_) return true;  // cut short by shutdown, not the board's fault
  if (first_warning("send", c.device_id))
    log("gagal " + std::string(action) + " device " + std::to_string(c.device_id) +
        " ch=" + (c.channel ? std::to_string(*c.channel) : std::string("semua")) + " (" + one_line(text_of(*ip)) +
        "): " + describe(r));
  // A refused connection or an HTTP error counts as answered and the next command follows at once;
  // a board that hangs would cost the full deadline for each command.
  return !r.timed_out;
}

std::optional<nlohmann::ordered_json> Esp32Client::status(std::int64_t device_id) {
  auto ip = resolve(device_id);
  if (!ip) return std::nullopt;
  HttpResult r =
      http_request(HttpMethod::Get, base_url(*ip) + "/status", {ms(STATUS_TIMEOUT), MAX_REPLY_BYTES, &abort_});
  std::string why;
  std::optional<nlohmann::ordered_json> doc;
  if (!r.ok)
    why = describe(r);
  else if (doc = parse_reply(r.body, why); doc && !doc->is_object()) {
    why = "jawaban bukan objek JSON";
    doc.reset();
  }
  // Transport errors, unreadable JSON and non-object replies all arrive here with `doc` empty and
  // the reason in `why`.
  if (!doc) {
    // A board that stays away is named once, not at every listing, until it answers again.
    if (first_warning("status", device_id))
      log("status device " + std::to_string(device_id) + " (" + one_line(text_of(*ip)) + "): " + why);
    return std::nullopt;
  }
  forget_warning("status", device_id);
  // The mere presence of the key marks multi-channel firmware; its value is not examined.
  const bool multi = doc->contains("channels");
  {
    std::lock_guard lk(lock_);
    legacy_[device_id] = !multi;
  }
  if (multi) {
    (*doc)["legacy"] = false;
    return doc;
  }
  return legacy_record(*doc);
}

std::optional<nlohmann::ordered_json> Esp32Client::test(std::int64_t device_id, std::int64_t channel) {
  auto ip = resolve(device_id);
  if (!ip) return std::nullopt;
  HttpResult r = http_request(HttpMethod::Post, base_url(*ip) + "/test?ch=" + std::to_string(channel),
                              {ms(TEST_TIMEOUT), MAX_REPLY_BYTES, &abort_});
  std::string why;
  std::optional<nlohmann::ordered_json> doc;
  if (!r.ok)
    why = describe(r);
  else
    doc = parse_reply(r.body, why);
  // Unlike status, this prints each failed probe, with no once-only filter.
  if (!doc)
    log("uji device " + std::to_string(device_id) + " ch=" + std::to_string(channel) + " (" + one_line(text_of(*ip)) +
        "): " + why);
  return doc;
}

}  // namespace boards
