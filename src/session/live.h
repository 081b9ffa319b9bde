// The one live practice session: scoring every hit the detector (or a page) reports, the
// challenge rules, and handing the finished session to the store.
//
// `current` is replaced whole and read through a copy of the shared pointer, so each operation
// works on the record it loaded. A record's own lock is held only for in-memory work: never
// while calling the detector, touching the database or starting a thread, so the frame worker
// that delivers shots never waits on any of them. A detector run delivers its shots to the
// session that started it and to no other: a flash of an old run never counts in a new session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/data_files.h"
#include "common/owned_thread.h"
#include "session/labels.h"
#include "session/store.h"
#include "session/witness.h"

namespace vision {
class Detector;
}
namespace web {
class EventHub;
}

namespace session {

// Sessions the database refused, waiting in the data folder to be stored.
inline constexpr const char* PENDING_FILE = common::files::PENDING_SESSIONS;

// Where a shot landed, as far as the caller knows: a paper position (millimetres from the target
// centre, x right, y up), or the plate that fell. A caller with only a value leaves it empty.
struct ShotPlace {
  std::optional<double> x_mm, y_mm;
  std::optional<std::string> zona;           // the zone's label
  std::optional<std::int64_t> papan, kanal;  // its board id and channel
};

struct Shot {
  std::int64_t nilai = 0;
  double t = 0.0;   // seconds after the reference time, 3 decimals
  double t0 = 0.0;  // seconds after time zero (the start beep, else the start), 3 decimals
  bool lewat_par = false;
  ShotPlace place;
  double pada = 0.0;  // steady-clock seconds when it was recorded: what trigger clicks are paired with
};

// How a drill is run: an optional start signal after a random delay, and an optional par time.
struct Drill {
  bool aba = false;
  double jeda_min = 2.0, jeda_max = 5.0;  // seconds, the range the delay is drawn from
  std::optional<double> par;              // seconds after time zero
  bool par_dihitung = false;              // shots after par still score
};

// Trigger clicks a session keeps: far more than any practice session fires, and a page that
// keeps sending cannot grow the record without end.
inline constexpr std::size_t MAX_KLIK = 5000;
// Clicks closer than this are the same click reported twice.
inline constexpr std::int64_t SAME_CLICK_MS = 100;

inline constexpr double JEDA_MIN = 0.5, JEDA_MAX = 10.0;
inline constexpr double PAR_MIN = 0.5, PAR_MAX = 60.0;

// A shot as it is stored and pushed to the pages: every field of the record.
nlohmann::json shot_json(const Shot& shot);

// Times from a list of shot times (seconds after time zero): the first split is the draw time.
std::vector<double> splits_of(const std::vector<double>& t0s);

// A recorded shot on its way to the pages as a `tembakan` event: the plain record, copied under
// the session's lock and turned into JSON after it, and only when a page listens.
struct ShotNews {
  Shot shot;
  std::size_t nomor = 0;  // 1 for the session's first shot
  double split = 0.0;     // seconds since the shot before (time zero for the first)
  std::int64_t skor = 0;  // the session's score with this shot
};

struct Challenge {
  std::string kind;  // "shot_count" or "hit_count"
  std::int64_t target_n = 10;
  std::optional<double> first_shot_at;  // steady-clock seconds
  std::optional<double> finished_at;
};

enum class FinishResult { Stored, Pending, NoSession };

struct LiveSession {
  LiveSession(std::string nama, std::string target, std::string tipe, double mulai, std::optional<Challenge> challenge,
              Drill drill = {}, std::optional<double> bunyi_pada = std::nullopt,
              std::optional<double> jarak_m = std::nullopt);

  // Fixed at creation; readable without the lock.
  const std::string nama;
  const std::string target;
  const std::string tipe;
  const double mulai;  // steady-clock seconds, as every time below
  const std::optional<std::string> challenge_kind;
  const std::optional<std::int64_t> target_n;
  const Drill drill;
  const std::optional<double> bunyi_pada;  // steady-clock seconds of the start beep, with a start signal
  const std::string kunci = new_session_key();  // names the stored row, whatever it looks like
  const std::optional<double> jarak_m;     // shooting distance in metres, when the shooter gave it
  double time_zero() const { return bunyi_pada.value_or(mulai); }
  std::atomic<std::uint64_t> detector_run{0};  // the detector run this session started

  std::mutex lock;  // guards everything below
  std::vector<Shot> shots;
  std::int64_t skor = 0;  // sum of the shots' values
  std::int64_t dini = 0;  // flashes before the start beep: not scored
  std::vector<double> dini_pada;  // their steady-clock seconds: seen by the camera, so a click's pair
  std::optional<Challenge> challenge;
  std::vector<std::int64_t> klik_ms;  // trigger clicks the page heard, steady-clock ms, ascending
  bool klik_dikirim = false;          // a page has sent clicks: the witness is on
  // The click pairing, computed once per change of the clicks or the flashes rather than on
  // every poll: `saksi_versi` moves with each change, `saksi` holds the pairing made at
  // `saksi_dari` (none yet, or made before the last change, when the two differ).
  std::uint64_t saksi_versi = 0;
  std::uint64_t saksi_dari = 0;
  std::shared_ptr<const Witness> saksi;
  // Shots not yet pushed, oldest first; while `mengirim` one caller pushes them all, in order, so
  // two shots recorded at once reach the pages in the order they were numbered.
  std::vector<ShotNews> kabar;
  bool mengirim = false;
  bool selesai = false;
  bool saved = false;  // someone has taken the session to the store
  bool finishing = false;
  // Set once the store has the session in the database or in the pending file: only then may
  // any answer or page call it finished, since a crash before that point would lose it.
  std::optional<FinishResult> stored_as;
  std::condition_variable stored_cv;
};

// The start signal as the pages show it (null without one): "siap" before the beep, "mulai" after.
// `now` is on the steady clock and `wall_now` the epoch time at that moment: the page gets epoch ms.
nlohmann::ordered_json aba_json(const LiveSession& s, double now, double wall_now);

// Half to even, as 1 hit in 8 shots gives 12 and 3 in 8 give 38.
std::int64_t accuracy(std::size_t hits, std::size_t shots);

enum class ShotResult {
  Recorded,
  Dropped,    // the challenge is complete: later shots do not count
  NoSession,  // no session is live (or the shot belongs to a session that is no longer live)
  TooLarge,   // the value would take the score past what it can hold: nothing recorded
  Early,      // before the start beep: counted as a false start, not scored
};

// The form of a session start; absent fields take their defaults.
struct StartForm {
  std::optional<std::string> nama, target, tipe, challenge_kind, target_tembakan;
  // What to do with a session still live: "simpan" stores it before the new one starts; anything
  // else drops it (the form asks the shooter first).
  std::optional<std::string> sesi_lama;
  // The drill: start signal ("1" = on), its delay range, par time and whether late shots score.
  std::optional<std::string> aba_aba, jeda_min, jeda_max, par, par_dihitung;
  // Shooting distance in metres (optional): the group's size in minutes of angle needs it.
  std::optional<std::string> jarak_m;
};

inline constexpr double JARAK_MIN = 1.0, JARAK_MAX = 100.0;
// The distance a form gives: none for an empty field, else a number in [1, 100] metres; the error
// text (Indonesian) for anything else.
struct DistanceParse {
  std::optional<double> jarak_m;
  std::string error;
};
DistanceParse parse_distance(const StartForm& form);

// The drill a form asks for, or the message (Indonesian) saying why it cannot be run.
struct DrillParse {
  std::optional<Drill> drill;
  std::string error;
};
DrillParse parse_drill(const StartForm& form);

// A start's answer: where to go next, or why nothing started.
struct Started {
  std::string url;
  std::optional<std::string> error;
  bool conflict = false;  // refused because of the session state, not the input
};

// Names longer than the form allows are cut to this many characters.
inline constexpr std::size_t MAX_NAME_CHARS = 60;

class Live {
 public:
  using Random = std::function<double(double lo, double hi)>;  // uniform in [lo, hi]

  // Session times run on `clocks.steady`; `clocks.wall` only dates the stored session and converts
  // times to and from the server epoch ms the pages use.
  Live(vision::Detector& detector, std::filesystem::path data_dir, std::filesystem::path db_path,
       common::Clocks clocks = {});
  ~Live();  // waits for automatic finishes still storing
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // /sesi/mulai: the URL to redirect to (the live page, or the calibration page with `perlu`).
  std::string start(const StartForm& form);
  // The same, with a drill that cannot be run answered as an error and nothing started.
  Started begin(const StartForm& form);
  // The last drill started again. Refused (an error, nothing started) while a session is live
  // and not yet finished and stored, or when nothing was started before.
  Started repeat();
  // Drops the live session without storing it. False when none is live.
  bool discard();
  // Replaces the source of start delays (tests); set before any start.
  void set_random(Random random) { random_ = std::move(random); }
  // Opens the live session's camera again from scratch (after it failed, or once another camera
  // was chosen); the session and its shots stay. False without a live, unfinished session.
  bool retry_camera();
  // A hit for the live session (/api/hit, the detector's runs); safe from any thread.
  ShotResult on_shot(std::int64_t nilai, const ShotPlace& place = {});
  // Trigger clicks for the live, unfinished session (/api/klik), server epoch ms: how many were
  // kept (none past MAX_KLIK, none already known), or none when no session is live and running.
  // They are moved onto the steady clock as they arrive, so a later wall-clock step leaves them
  // paired with the flashes they belong to.
  std::optional<std::size_t> on_clicks(const std::vector<std::int64_t>& t_ms);
  // Hands the live session to the store once. When the database refuses it, the store keeps it
  // and stores it later: the answer is then Pending.
  FinishResult finish_session();
  // /sesi/selesai: stop the session's detector run, store the live session, forget it.
  FinishResult finish_by_hand();
  // The program is ending: a live session with shots is stored (or queued in the pending file)
  // before the process goes. Call after the detector has stopped, so no shot arrives later.
  FinishResult store_before_exit();
  // Waits (at most `limit`) until a live session that has just finished itself is stored, so the
  // answer to the shot that finished it can already say so.
  void wait_until_stored(std::chrono::milliseconds limit);
  // Finished sessions the store is still trying to write.
  std::size_t pending_saves() const { return store_.pending(); }

  nlohmann::ordered_json state_dict() const;
  nlohmann::ordered_json calib_status() const;  // {"baja": bool, "kertas": bool}
  // Context `sesi` of the live page, or none when no session is live.
  std::optional<nlohmann::ordered_json> live_page() const;

  std::shared_ptr<LiveSession> current() const;

  // Where shots (`tembakan`), the session's state (`sesi`) and the start signal (`aba`) are
  // pushed as they change; none: nothing is pushed. Set before serving.
  void set_events(web::EventHub* hub);

 private:
  template <class Build>
  void publish(const std::string& name, Build&& build) const;
  void publish_state() const;
  void push_shots(LiveSession& s) const;
  ShotResult shot_for(const std::shared_ptr<LiveSession>& s, std::int64_t nilai, const ShotPlace& place);
  bool challenge_done_locked(LiveSession& s, double now);
  void finish_and_stop(std::shared_ptr<LiveSession> s);
  FinishResult store(LiveSession& s);
  static void mark_stored(LiveSession& s, FinishResult result);
  void set_current(std::shared_ptr<LiveSession> s);
  double now() const;  // steady-clock seconds

  vision::Detector& detector_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path db_path_;
  const common::Clocks clocks_;
  Random random_;
  std::mutex last_form_mutex_;  // guards the form only
  std::optional<StartForm> last_form_;
  SessionStore store_;

  mutable std::mutex current_mutex_;  // guards the pointer only
  std::shared_ptr<LiveSession> current_;

  std::atomic<web::EventHub*> events_{nullptr};

  std::mutex finishers_mutex_;  // guards the list only; threads are joined outside it
  std::vector<std::unique_ptr<common::OwnedThread>> finishers_;
};

}  // namespace session
