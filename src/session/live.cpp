#include "session/live.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>

#include <httplib.h>

#include "common/json_rules.h"
#include "session/db.h"
#include "vision/calibration_routes.h"
#include "vision/detector.h"
#include "web/event_hub.h"
#include "web/request.h"

namespace session {

namespace {

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// Fallen plates stand up again by themselves only in a hit-count challenge on steel.
bool rearms(const std::string& tipe, const std::string& kind, const std::string& target) {
  return tipe == "challenge" && kind == CHALLENGE_HIT_COUNT && vision::needs_baja(vision::target_from(target));
}

std::size_t count_hits(const std::vector<Shot>& shots) {
  std::size_t n = 0;
  for (const auto& s : shots) n += s.nilai > 0;
  return n;
}

// At most `limit` characters (code points) of well-formed UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == limit) return s.substr(0, i);
  }
  return s;
}

std::string strip(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Seconds as a shooter types them: "2.5" or "2,5". None for anything else, and for a value
// that is not finite.
std::optional<double> parse_seconds(const std::string& text) {
  std::string s = strip(text);
  for (auto& ch : s)
    if (ch == ',') ch = '.';
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Drawn fresh per delay; the generator is shared, so it is guarded.
double default_random(double lo, double hi) {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(m);
  return std::uniform_real_distribution<double>(lo, hi)(gen);
}

// Milliseconds of a time in seconds, on whichever clock it was read from.
std::int64_t to_ms(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

// Every flash the camera saw, scored or early: a click before the beep was seen all the same.
std::vector<std::int64_t> flash_times_ms(const std::vector<Shot>& shots, const std::vector<double>& early) {
  std::vector<std::int64_t> out;
  out.reserve(shots.size() + early.size());
  for (double t : early) out.push_back(to_ms(t));
  for (const auto& shot : shots) out.push_back(to_ms(shot.pada));
  return out;
}

// The click pairing of a session, taken under its lock: the cached one when still current, else
// the lists to pair (outside the lock) and the change they belong to.
struct WitnessRead {
  std::shared_ptr<const Witness> ready;
  std::vector<std::int64_t> clicks, flashes;
  std::uint64_t versi = 0;
};

std::optional<WitnessRead> read_witness_locked(const LiveSession& s) {
  if (!s.klik_dikirim) return std::nullopt;
  WitnessRead r;
  r.versi = s.saksi_versi;
  if (s.saksi && s.saksi_dari == s.saksi_versi) {
    r.ready = s.saksi;
  } else {
    r.clicks = s.klik_ms;
    r.flashes = flash_times_ms(s.shots, s.dini_pada);
  }
  return r;
}

// Pairs what read_witness_locked copied, outside the lock, and keeps the result for the next
// reader unless the lists changed meanwhile.
std::shared_ptr<const Witness> finish_witness(LiveSession& s, WitnessRead r) {
  if (r.ready) return r.ready;
  auto w = std::make_shared<const Witness>(pair_clicks(std::move(r.clicks), std::move(r.flashes)));
  std::lock_guard lk(s.lock);
  if (s.saksi_versi == r.versi) {
    s.saksi = w;
    s.saksi_dari = r.versi;
  }
  return w;
}

// Hundredths of a millimetre: far below what the camera resolves, and short in the stored text.
double round2(double x) { return std::round(x * 100.0) / 100.0; }

ShotPlace place_of(const vision::Hit& hit) {
  ShotPlace place;
  if (hit.mm) {
    place.x_mm = round2(hit.mm->x);
    place.y_mm = round2(hit.mm->y);
  }
  if (hit.plate) {
    place.zona = hit.plate->label;
    place.papan = hit.plate->device_id;
    place.kanal = hit.plate->channel;
  }
  return place;
}

// The session's hit callback for a detector run: the shot with where it landed, delivered to the
// run's own session only while that record is alive.
vision::PlacedHitCallback hits_for(Live& live, std::weak_ptr<LiveSession> weak,
                                   ShotResult (Live::*deliver)(const std::shared_ptr<LiveSession>&, std::int64_t,
                                                               const ShotPlace&)) {
  return [&live, weak = std::move(weak), deliver](const vision::Hit& hit) {
    if (auto s = weak.lock()) (live.*deliver)(s, hit.value, place_of(hit));
  };
}

// A session without a shot holds nothing to keep, unless somebody is storing it already (its
// store then answers for it).
bool worth_storing(LiveSession& s) {
  std::lock_guard lk(s.lock);
  return !s.shots.empty() || s.saved;
}

}  // namespace

DistanceParse parse_distance(const StartForm& form) {
  if (!form.jarak_m || strip(*form.jarak_m).empty()) return {std::nullopt, {}};
  auto v = parse_seconds(*form.jarak_m);  // the same reading of a typed decimal number
  if (!v || *v < JARAK_MIN || *v > JARAK_MAX) return {std::nullopt, "Jarak harus angka antara 1 dan 100 meter."};
  return {*v, {}};
}

std::vector<double> splits_of(const std::vector<double>& t0s) {
  std::vector<double> out;
  out.reserve(t0s.size());
  double prev = 0.0;
  for (double t : t0s) {
    out.push_back(round3(t - prev));
    prev = t;
  }
  return out;
}

DrillParse parse_drill(const StartForm& form) {
  Drill d;
  d.aba = form.aba_aba == "1";
  d.par_dihitung = form.par_dihitung == "1";
  if (d.aba) {
    const auto range_text = "Jeda aba-aba harus angka antara 0,5 dan 10 detik.";
    for (auto [field, target] : {std::pair{&form.jeda_min, &d.jeda_min}, std::pair{&form.jeda_max, &d.jeda_max}}) {
      if (!*field || strip(**field).empty()) continue;  // default
      auto v = parse_seconds(**field);
      if (!v || *v < JEDA_MIN || *v > JEDA_MAX) return {std::nullopt, range_text};
      *target = *v;
    }
    if (d.jeda_min > d.jeda_max) return {std::nullopt, "Jeda minimum tidak boleh lebih besar dari jeda maksimum."};
  }
  if (form.par && !strip(*form.par).empty()) {
    auto v = parse_seconds(*form.par);
    if (!v || *v < PAR_MIN || *v > PAR_MAX) return {std::nullopt, "Waktu par harus angka antara 0,5 dan 60 detik."};
    d.par = *v;
  }
  return {d, {}};
}

LiveSession::LiveSession(std::string nama_, std::string target_, std::string tipe_, double mulai_,
                         std::optional<Challenge> challenge_, Drill drill_, std::optional<double> bunyi_pada_,
                         std::optional<double> jarak_m_)
    : nama(std::move(nama_)),
      target(std::move(target_)),
      tipe(std::move(tipe_)),
      mulai(mulai_),
      challenge_kind(challenge_ ? std::optional(challenge_->kind) : std::nullopt),
      target_n(challenge_ ? std::optional(challenge_->target_n) : std::nullopt),
      drill(drill_),
      bunyi_pada(bunyi_pada_),
      jarak_m(jarak_m_),
      challenge(std::move(challenge_)) {}

std::int64_t accuracy(std::size_t hits, std::size_t shots) {
  if (shots == 0) return 0;
  double pct = static_cast<double>(hits) / static_cast<double>(shots) * 100.0;
  return static_cast<std::int64_t>(std::nearbyint(pct));  // default rounding: half to even
}

Live::Live(vision::Detector& detector, std::filesystem::path data_dir, std::filesystem::path db_path,
           common::Clocks clocks)
    : detector_(detector),
      data_dir_(std::move(data_dir)),
      db_path_(std::move(db_path)),
      clocks_(std::move(clocks)),
      random_(default_random),
      store_(db_path_, data_dir_ / PENDING_FILE) {}

Live::~Live() {
  std::vector<std::unique_ptr<common::OwnedThread>> pending;
  {
    std::lock_guard lk(finishers_mutex_);
    pending.swap(finishers_);
  }
  for (auto& f : pending) f->stop();
}

double Live::now() const { return clocks_.steady(); }

std::shared_ptr<LiveSession> Live::current() const {
  std::lock_guard lk(current_mutex_);
  return current_;
}

void Live::set_current(std::shared_ptr<LiveSession> s) {
  std::lock_guard lk(current_mutex_);
  current_ = std::move(s);
}

nlohmann::ordered_json Live::calib_status() const { return vision::calib_status(data_dir_); }

std::string Live::start(const StartForm& form) { return begin(form).url; }

Started Live::begin(const StartForm& form) {
  const DrillParse parsed = parse_drill(form);
  if (!parsed.drill) return {"", parsed.error};
  const Drill drill = *parsed.drill;
  const DistanceParse distance = parse_distance(form);
  if (!distance.error.empty()) return {"", distance.error};
  // The form caps the name; a longer one from elsewhere would only stretch every page.
  std::string nama = strip(cut_chars(form.nama.value_or(""), MAX_NAME_CHARS));
  if (nama.empty()) nama = "Penembak";
  std::string target = form.target.value_or("baja");
  std::string tipe = form.tipe.value_or("free_fire");
  std::string kind = form.challenge_kind.value_or(CHALLENGE_SHOT_COUNT);
  if (kind != CHALLENGE_SHOT_COUNT && kind != CHALLENGE_HIT_COUNT) kind = CHALLENGE_SHOT_COUNT;
  std::int64_t wanted = 0;
  if (form.target_tembakan)
    if (auto n = common::parse_int_text(*form.target_tembakan)) wanted = *n;
  if (wanted == 0) wanted = 10;

  auto status = calib_status();
  for (const auto& need : needed_calibrations(target)) {
    if (!status[need].get<bool>()) return {vision::calibration_page_needing(target), {}};
  }
  {
    std::lock_guard lk(last_form_mutex_);
    last_form_ = form;
    last_form_->sesi_lama.reset();  // a repeat never stores or drops anything by itself
  }

  // The shooter chose to keep the running session: it is stored before its run is replaced.
  // One without a shot holds nothing to keep; it is most likely the session a first click of
  // the same "keep and start" has just begun, and storing it would add an empty row.
  if (form.sesi_lama == "simpan") {
    if (auto running = current()) {
      const bool worth_it = worth_storing(*running);
      detector_.stop_run(running->detector_run.load());
      if (worth_it) store(*running);
    }
  }

  std::optional<Challenge> challenge;
  if (tipe == "challenge") challenge = Challenge{kind, std::max<std::int64_t>(1, wanted), {}, {}};
  const double mulai = now();
  std::optional<double> bunyi_pada;
  // Drawn here, not by the page, so a reload cannot learn or change it.
  if (drill.aba)
    bunyi_pada = mulai + std::clamp(random_(drill.jeda_min, drill.jeda_max), drill.jeda_min, drill.jeda_max);
  auto record =
      std::make_shared<LiveSession>(nama, target, tipe, mulai, challenge, drill, bunyi_pada, distance.jarak_m);

  vision::RunRequest run;
  run.mode = target;
  // The run's shots go to this record only, and only while it is the live one.
  run.on_placed_hit = hits_for(*this, record, &Live::shot_for);
  run.scoring = true;
  run.auto_rearm = rearms(tipe, kind, target);
  // The previous run has stopped by now; the record becomes live in the order the runs start,
  // so two starts at once leave the session of the run that is actually running. A session
  // still live is dropped unsaved.
  run.on_started = [this, record](vision::RunId id) {
    record->detector_run = id;
    set_current(record);
  };
  detector_.start(std::move(run));
  publish_state();
  if (bunyi_pada) publish("aba", [&] { return aba_json(*record, now(), clocks_.wall()); });
  return {"/sesi/live", {}};
}

Started Live::repeat() {
  if (auto s = current()) {
    std::lock_guard lk(s->lock);
    if (!(s->selesai && s->stored_as)) return {"", "sesi_berjalan", true};
  }
  std::optional<StartForm> form;
  {
    std::lock_guard lk(last_form_mutex_);
    form = last_form_;
  }
  if (!form) return {"", "belum ada latihan untuk diulang", true};
  return begin(*form);
}

bool Live::discard() {
  auto s = current();
  if (!s) return false;
  {
    std::lock_guard lk(s->lock);
    // Whoever stores it later finds it taken and stores nothing; one already stored stays.
    if (!s->saved) {
      s->saved = true;
      s->stored_as = FinishResult::NoSession;
    }
  }
  s->stored_cv.notify_all();
  detector_.stop_run(s->detector_run.load());
  {
    std::lock_guard lk(current_mutex_);
    if (current_ == s) current_.reset();
  }
  publish_state();
  return true;
}

bool Live::retry_camera() {
  auto s = current();
  if (!s) return false;
  {
    std::lock_guard lk(s->lock);
    if (s->selesai) return false;
  }
  vision::RunRequest run;
  run.mode = s->target;
  run.on_placed_hit = hits_for(*this, s, &Live::shot_for);
  run.scoring = true;
  run.auto_rearm = rearms(s->tipe, s->challenge_kind.value_or(""), s->target);
  // Only while the session's own run is still the current one: a session started meanwhile
  // keeps its camera.
  run.only_replacing = s->detector_run.load();
  run.on_started = [s](vision::RunId id) { s->detector_run = id; };
  return run.only_replacing != 0 && detector_.start(std::move(run)) != 0;
}

bool Live::challenge_done_locked(LiveSession& s, double t) {
  if (!s.challenge) return false;
  const Challenge& c = *s.challenge;
  std::size_t progress = c.kind == CHALLENGE_HIT_COUNT ? count_hits(s.shots) : s.shots.size();
  bool done = static_cast<std::int64_t>(progress) >= c.target_n;
  if (done && !s.selesai) {
    s.challenge->finished_at = t;
    s.selesai = true;
  }
  return done && !s.finishing;
}

ShotResult Live::on_shot(std::int64_t nilai, const ShotPlace& place) { return shot_for(current(), nilai, place); }

std::optional<std::size_t> Live::on_clicks(const std::vector<std::int64_t>& t_ms) {
  auto s = current();
  if (!s) return std::nullopt;
  std::lock_guard lk(s->lock);
  if (s->selesai) return std::nullopt;
  s->klik_dikirim = true;
  // The page's times are server epoch ms; the flashes they pair with are on the steady clock.
  const double shift = clocks_.steady_at(0.0);
  std::size_t kept = 0;
  for (const std::int64_t epoch_click : t_ms) {
    const std::int64_t click = epoch_click + to_ms(shift);
    if (s->klik_ms.size() >= MAX_KLIK) break;
    // Kept in order. One click heard twice (a reply lost and the batch sent again, two tabs
    // listening) is one click: no trigger is pulled twice within this gap.
    auto at = std::lower_bound(s->klik_ms.begin(), s->klik_ms.end(), click);
    const bool near_next = at != s->klik_ms.end() && *at - click < SAME_CLICK_MS;
    const bool near_prev = at != s->klik_ms.begin() && click - *std::prev(at) < SAME_CLICK_MS;
    if (near_next || near_prev) continue;
    s->klik_ms.insert(at, click);
    ++kept;
  }
  if (kept > 0) ++s->saksi_versi;
  return kept;
}

ShotResult Live::shot_for(const std::shared_ptr<LiveSession>& s, std::int64_t nilai, const ShotPlace& place) {
  if (!s || current() != s) return ShotResult::NoSession;
  bool finish = false;
  bool early = false;
  bool push = false;  // this caller pushes the waiting shots
  const bool heard = events_.load() != nullptr;
  {
    std::lock_guard lk(s->lock);
    if (s->selesai) return ShotResult::Dropped;
    double t = now();
    ++s->saksi_versi;  // one more flash for the clicks to pair with (or, over the score's limit, none)
    if (s->bunyi_pada && t < *s->bunyi_pada) {
      ++s->dini;
      if (s->dini_pada.size() < MAX_KLIK) s->dini_pada.push_back(t);
      early = true;
    } else {
      const double t0 = round3(t - s->time_zero());
      const bool late = s->drill.par && t0 > *s->drill.par;
      if (late && !s->drill.par_dihitung) nilai = 0;  // fired, but earns nothing
      std::int64_t skor = 0;
      if (__builtin_add_overflow(s->skor, nilai, &skor)) return ShotResult::TooLarge;
      s->skor = skor;
      if (s->challenge && !s->challenge->first_shot_at) s->challenge->first_shot_at = t;
      double ref = s->challenge ? *s->challenge->first_shot_at : s->mulai;
      s->shots.push_back({nilai, round3(t - ref), t0, late, place});
      s->shots.back().pada = t;
      if (heard) {
        const std::size_t n = s->shots.size();
        s->kabar.push_back({s->shots.back(), n, n > 1 ? round3(t0 - s->shots[n - 2].t0) : t0, s->skor});
        push = !s->mengirim;
        s->mengirim = true;
      }
      finish = challenge_done_locked(*s, t);
      if (finish) s->finishing = true;
    }
  }
  if (push) push_shots(*s);
  publish_state();  // score, challenge progress, or the false start
  if (early) return ShotResult::Early;
  if (finish) finish_and_stop(s);
  return ShotResult::Recorded;
}

void Live::set_events(web::EventHub* hub) { events_.store(hub); }

template <class Build>
void Live::publish(const std::string& name, Build&& build) const {
  if (web::EventHub* hub = events_.load()) hub->publish_heard(name, std::forward<Build>(build));
}

void Live::publish_state() const {
  publish("sesi", [this] { return state_dict(); });
}

void Live::push_shots(LiveSession& s) const {
  for (;;) {
    std::vector<ShotNews> batch;
    {
      std::lock_guard lk(s.lock);
      batch.swap(s.kabar);
      if (batch.empty()) {
        s.mengirim = false;
        return;
      }
    }
    try {
      for (const ShotNews& news : batch) {
        // The record as stored, plus its number, split and the score, so a page can add it
        // without asking.
        publish("tembakan", [&news] {
          nlohmann::json event = shot_json(news.shot);
          event["nomor"] = news.nomor;
          event["split"] = news.split;
          event["skor"] = news.skor;
          return event;
        });
      }
    } catch (...) {
      std::lock_guard lk(s.lock);
      s.mengirim = false;  // the next shot pushes again rather than waiting on this caller forever
      throw;
    }
  }
}

void Live::finish_and_stop(std::shared_ptr<LiveSession> s) {
  // Storing and stopping happen off the frame worker, which usually delivers the completing shot:
  // it must neither wait for the database nor stop itself from inside its own callback.
  auto worker = std::make_unique<common::OwnedThread>([this, s](common::StopSignal&) {
    store(*s);  // a refused store stays with the store and is retried: the session is not lost
    // Only the run this session started: a session started meanwhile keeps its camera.
    detector_.stop_run(s->detector_run.load());
  });

  std::vector<std::unique_ptr<common::OwnedThread>> finished;
  {
    std::lock_guard lk(finishers_mutex_);
    for (auto it = finishers_.begin(); it != finishers_.end();) {
      if ((*it)->finished()) {
        finished.push_back(std::move(*it));
        it = finishers_.erase(it);
      } else {
        ++it;
      }
    }
    finishers_.push_back(std::move(worker));
  }
  for (auto& f : finished) f->stop();
}

FinishResult Live::store(LiveSession& s) {
  std::vector<Shot> shots;
  std::optional<Challenge> challenge;
  std::int64_t skor = 0;
  std::optional<WitnessRead> witness;
  {
    std::unique_lock lk(s.lock);
    if (s.saved) {
      // Another caller is storing it: answer only once it is safe, as that caller will.
      s.stored_cv.wait(lk, [&s] { return s.stored_as.has_value(); });
      return *s.stored_as;
    }
    s.saved = true;
    shots = s.shots;
    challenge = s.challenge;
    skor = s.skor;
    witness = read_witness_locked(s);
  }
  const double t = now();
  SessionRow row;
  row.nama = s.nama;
  row.mode = s.target + "/" + s.tipe;
  row.waktu = local_time_text(clocks_.wall());
  row.kunci = s.kunci;
  row.skor = skor;
  row.durasi = s.bunyi_pada ? std::max(0.0, t - *s.bunyi_pada) : t - s.mulai;
  if (challenge && challenge->first_shot_at) {
    row.durasi = challenge->finished_at.value_or(t) - *challenge->first_shot_at;
    row.durasi_challenge = row.durasi;
  }
  nlohmann::json shots_json = nlohmann::json::array();
  // `nilai` and `t` as every reader knows them; the drill's times beside them.
  for (const auto& shot : shots) shots_json.push_back(shot_json(shot));
  row.shots = shots_json.dump();
  row.jumlah_tembakan = static_cast<std::int64_t>(shots.size());
  row.akurasi = accuracy(count_hits(shots), shots.size());
  row.tipe = s.tipe;
  if (challenge) {
    row.target_n = challenge->target_n;
    row.jenis = challenge->kind;
  }
  if (witness) row.saksi = finish_witness(s, std::move(*witness))->counts_json().dump();
  row.jarak_m = s.jarak_m;
  FinishResult result = FinishResult::Pending;
  try {
    result = store_.save(row) ? FinishResult::Pending : FinishResult::Stored;
  } catch (...) {
    mark_stored(s, FinishResult::Pending);  // waiters must not hang on a store that threw
    throw;
  }
  mark_stored(s, result);
  publish_state();  // "selesai" once stored
  return result;
}

void Live::mark_stored(LiveSession& s, FinishResult result) {
  {
    std::lock_guard lk(s.lock);
    s.stored_as = result;
  }
  s.stored_cv.notify_all();
}

FinishResult Live::store_before_exit() {
  auto s = current();
  if (!s) return FinishResult::NoSession;
  if (!worth_storing(*s)) return FinishResult::NoSession;
  return store(*s);
}

void Live::wait_until_stored(std::chrono::milliseconds limit) {
  auto s = current();
  if (!s) return;
  std::unique_lock lk(s->lock);
  if (!s->selesai) return;
  s->stored_cv.wait_for(lk, limit, [&s] { return s->stored_as.has_value(); });
}

FinishResult Live::finish_session() {
  if (auto s = current()) return store(*s);
  return FinishResult::NoSession;
}

FinishResult Live::finish_by_hand() {
  auto s = current();
  if (!s) {
    detector_.stop();
    return FinishResult::NoSession;
  }
  // The session's own run: a session started in the meantime keeps its camera.
  detector_.stop_run(s->detector_run.load());
  FinishResult result = store(*s);
  {
    std::lock_guard lk(current_mutex_);
    if (current_ == s) current_.reset();
  }
  publish_state();
  return result;
}

nlohmann::json shot_json(const Shot& shot) {
  nlohmann::json one{{"nilai", shot.nilai}, {"t", shot.t}, {"t0", shot.t0}};
  if (shot.lewat_par) one["lewat_par"] = true;
  const ShotPlace& p = shot.place;
  if (p.x_mm && p.y_mm) {
    one["x_mm"] = *p.x_mm;
    one["y_mm"] = *p.y_mm;
  }
  if (p.zona) one["zona"] = *p.zona;
  if (p.papan) one["papan"] = *p.papan;
  if (p.kanal) one["kanal"] = *p.kanal;
  return one;
}

nlohmann::ordered_json aba_json(const LiveSession& s, double now, double wall_now) {
  if (!s.bunyi_pada) return nullptr;
  // The beep as an epoch time by the wall clock of this moment: the page counts down from the
  // difference, which a wall-clock step does not change.
  return {{"status", now < *s.bunyi_pada ? "siap" : "mulai"},
          {"bunyi_pada", to_ms(wall_now + (*s.bunyi_pada - now))},
          {"sekarang", to_ms(wall_now)},
          {"par", s.drill.par ? nlohmann::ordered_json(*s.drill.par) : nlohmann::ordered_json(nullptr)}};
}

// The camera's health figures (null while no camera runs); the viewer count always.
static nlohmann::ordered_json health_json(const vision::Detector& detector) {
  const auto h = detector.health();
  auto value = [&](auto member) { return h ? nlohmann::ordered_json(member(*h)) : nlohmann::ordered_json(nullptr); };
  auto ms = [](double v) { return std::round(v * 100.0) / 100.0; };
  return {{"fps_kamera", value([&](const vision::Health& x) { return ms(x.fps_kamera); })},
          {"fps_olah", value([&](const vision::Health& x) { return ms(x.fps_olah); })},
          {"biaya_ms_p50", value([&](const vision::Health& x) { return ms(x.biaya_ms_p50); })},
          {"biaya_ms_p99", value([&](const vision::Health& x) { return ms(x.biaya_ms_p99); })},
          {"frame_hilang", value([](const vision::Health& x) { return x.frame_hilang; })},
          {"penonton", detector.feed().viewers()}};
}

nlohmann::ordered_json Live::state_dict() const {
  auto s = current();
  if (!s)
    return {{"aktif", false},
            {"cam", detector_.status()},
            {"preview", detector_.running()},
            {"kesehatan", health_json(detector_)}};

  std::vector<Shot> shots;
  std::optional<Challenge> challenge;
  bool selesai = false;
  double timer = 0.0;
  std::int64_t skor = 0;
  std::int64_t dini = 0;
  double t = 0.0;
  double wall = 0.0;
  std::optional<WitnessRead> witness;
  {
    std::lock_guard lk(s->lock);
    shots = s->shots;
    witness = read_witness_locked(*s);
    skor = s->skor;
    dini = s->dini;
    challenge = s->challenge;
    // Finished only once stored: a page that says so may be closed, or the program killed.
    selesai = s->selesai && s->stored_as.has_value();
    t = now();
    wall = clocks_.wall();
    if (challenge) {
      timer = challenge->first_shot_at ? challenge->finished_at.value_or(t) - *challenge->first_shot_at : 0.0;
    } else if (s->bunyi_pada) {
      timer = std::max(0.0, t - *s->bunyi_pada);  // the drill's clock starts at the beep
    } else {
      timer = t - s->mulai;
    }
  }
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const auto& shot : shots) values.push_back(shot.nilai);
  const std::size_t hits = count_hits(shots);

  nlohmann::ordered_json challenge_json = nullptr;
  if (challenge) {
    std::int64_t progress = static_cast<std::int64_t>(challenge->kind == CHALLENGE_HIT_COUNT ? hits : shots.size());
    nlohmann::ordered_json dc = nullptr;
    if (challenge->first_shot_at && challenge->finished_at) dc = *challenge->finished_at - *challenge->first_shot_at;
    challenge_json = {{"kind", challenge->kind},
                      {"target_n", challenge->target_n},
                      {"sisa", std::max<std::int64_t>(0, challenge->target_n - progress)},
                      {"durasi_challenge", dc}};
  }
  const nlohmann::ordered_json aba = aba_json(*s, t, wall);
  // Pairing covers the whole lists whenever they change: a click heard before the camera reported
  // its shot pairs once the shot is there. A click is called a possible miss only once no shot
  // can still come for it, which depends on the time, so that part is decided on each read.
  nlohmann::ordered_json saksi = nullptr;
  nlohmann::ordered_json missed = nlohmann::ordered_json::array();
  if (witness) {
    const WitnessWindow window;
    const std::shared_ptr<const Witness> w = finish_witness(*s, std::move(*witness));
    saksi = w->counts_json();
    for (const std::int64_t click : w->unpaired_clicks)
      if (click + window.after_ms < to_ms(t)) missed.push_back(round3(click / 1000.0 - s->time_zero()));
  }
  std::vector<double> t0s;
  std::int64_t late = 0;
  // Beside `shots`, one entry per shot: [x, y] in millimetres, or null where none is known.
  nlohmann::ordered_json places = nlohmann::ordered_json::array();
  for (const auto& shot : shots) {
    t0s.push_back(shot.t0);
    late += shot.lewat_par;
    const ShotPlace& p = shot.place;
    places.push_back(p.x_mm && p.y_mm ? nlohmann::ordered_json::array({*p.x_mm, *p.y_mm})
                                      : nlohmann::ordered_json(nullptr));
  }
  return {{"aktif", true},
          {"nama", s->nama},
          {"target", s->target},
          {"tipe", s->tipe},
          {"skor", skor},
          {"jumlah", shots.size()},
          {"akurasi", accuracy(hits, shots.size())},
          {"durasi", timer},
          {"timer", timer},
          {"shots", values},
          {"selesai", selesai},
          {"challenge", challenge_json},
          {"cam", detector_.status()},
          {"popper_down", detector_.popper_down()},
          {"poppers", detector_.zone_states()},
          {"aba", aba},
          {"waktu_tembakan", t0s},
          {"split", splits_of(t0s)},
          {"dini", dini},
          {"lewat_par", late},
          {"posisi_mm", places},
          {"saksi", saksi},
          {"saksi_terlewat", missed},
          {"server_ms", to_ms(wall)},
          {"kesehatan", health_json(detector_)}};
}

std::optional<nlohmann::ordered_json> Live::live_page() const {
  auto s = current();
  if (!s) return std::nullopt;
  // The offset the detector scores paper with, said in words beside the mode; none on steel.
  nlohmann::ordered_json koreksi = nullptr;
  if (auto k = detector_.koreksi_mm(); k && vision::needs_paper(vision::target_from(s->target))) {
    char text[160];
    std::snprintf(text, sizeof text, "Koreksi titik bidik: %.1f mm %s, %.1f mm %s", std::abs(k->x),
                  k->x >= 0 ? "ke kanan" : "ke kiri", std::abs(k->y), k->y >= 0 ? "ke atas" : "ke bawah");
    koreksi = {{"teks", text}, {"mm", {k->x, k->y}}};
  }
  return nlohmann::ordered_json{
      {"koreksi", koreksi},
      {"nama", s->nama},
      {"target", s->target},
      {"tipe", s->tipe},
      {"target_n", s->target_n ? nlohmann::ordered_json(*s->target_n) : nlohmann::ordered_json(nullptr)},
      {"challenge_kind",
       s->challenge_kind ? nlohmann::ordered_json(*s->challenge_kind) : nlohmann::ordered_json(nullptr)},
      {"mode_label", mode_label(s->target, s->tipe)},
      {"aba", s->drill.aba},
      {"par", s->drill.par ? nlohmann::ordered_json(*s->drill.par) : nlohmann::ordered_json(nullptr)},
      {"par_dihitung", s->drill.par_dihitung},
      // Without a start signal the page times the par from the session's start, which a
      // challenge's timer (running from its first shot) does not tell.
      {"mulai_lalu", round3(now() - s->mulai)}};
}

}  // namespace session
