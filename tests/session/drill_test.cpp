// Drills on a controlled clock: the start signal's delay, early and late shots, times and splits,
// what is stored, the repeat and the discard.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "session/db.h"
#include "session/history.h"
#include "session/live.h"
#include "support/temp_dir.h"
#include "session/live_fixture.h"
#include "support/test_app.h"
#include "vision/detector.h"

namespace {

// A live session whose start signal delay the test chooses: a fraction of 0 puts the beep at the
// minimum, 1 at the maximum, and 0.5 in a range of 2 to 5 gives 3.5 s.
struct Fixture : testsupport::LiveFixture {
  std::atomic<double> fraction{0.5};  // where in its range the next delay falls

  // The result is not clamped here, so a fraction above 1 hands the session a delay beyond its
  // maximum.
  Fixture() { live.set_random([this](double lo, double hi) { return lo + (hi - lo) * fraction.load(); }); }

  // A form with the start signal on. An absent optional leaves the field out of the form, which is
  // a different input from an empty string; the delay test covers both.
  static session::StartForm drill(std::optional<std::string> jmin, std::optional<std::string> jmax,
                                  std::optional<std::string> par = std::nullopt, bool counted = false) {
    session::StartForm f;
    f.target = "foo";
    f.aba_aba = "1";
    f.jeda_min = std::move(jmin);
    f.jeda_max = std::move(jmax);
    f.par = std::move(par);
    if (counted) f.par_dihitung = "1";
    return f;
  }
};

// Seconds from the state's own "now" to the beep. Both stamps are in milliseconds, so 1003500
// against 1000000 gives 3.5.
double beep_delay(const nlohmann::json& st) {
  return st["aba"]["bunyi_pada"].get<double>() / 1000.0 - st["aba"]["sekarang"].get<double>() / 1000.0;
}

}  // namespace

TEST(Drill, TheDelayIsDrawnByTheServerInsideItsRange) {
  const struct {
    std::optional<std::string> jmin, jmax;
    double lo, hi;
  } cases[] = {
      {std::nullopt, std::nullopt, 2.0, 5.0},  // defaults
      {"", " ", 2.0, 5.0},                     // empty fields take the defaults too
      {"0.5", "0,5", 0.5, 0.5},                // the shortest, a comma as decimal mark
      {"1,25", "10", 1.25, 10.0},
      {" 3 ", "3.5", 3.0, 3.5},
  };
  for (const auto& c : cases) {
    // With the default range, 1.5 makes the source answer 2 + 3 * 1.5 = 6.5 s, and the drill must
    // still beep by 5 s.
    for (double fraction : {0.0, 0.37, 1.0, 1.5 /* a source out of its range is held inside */}) {
      Fixture f;
      f.fraction = fraction;
      ASSERT_FALSE(f.live.begin(Fixture::drill(c.jmin, c.jmax)).error);
      auto st = f.state();
      ASSERT_TRUE(st["aba"].is_object());
      EXPECT_EQ(st["aba"]["status"], "siap");
      // The fixture's clock starts at 1000 s, shown here in milliseconds.
      EXPECT_EQ(st["aba"]["sekarang"], 1000000);
      EXPECT_GE(beep_delay(st), c.lo - 1e-9) << c.jmin.value_or("-") << " " << fraction;
      EXPECT_LE(beep_delay(st), c.hi + 1e-9) << c.jmin.value_or("-") << " " << fraction;
      EXPECT_EQ(st["timer"], 0.0);  // the drill's clock waits for the beep
      // One millisecond past the latest beep the range allows, so the signal must have sounded
      // whatever the fraction was.
      f.clock = 1000.0 + c.hi + 0.001;
      EXPECT_EQ(f.state()["aba"]["status"], "mulai");
    }
  }
}

TEST(Drill, InputThatCannotRunStartsNothing) {
  const struct {
    std::optional<std::string> aba, jmin, jmax, par;
    // Otherwise a fragment the error text must contain: the allowed range, the minimum that
    // exceeds the maximum, or the par field.
    const char* error_has;  // nullptr: accepted
  } cases[] = {
      {"1", "0.4", "5", std::nullopt, "0,5 dan 10"},
      {"1", "2", "10.01", std::nullopt, "0,5 dan 10"},
      {"1", "abc", "5", std::nullopt, "0,5 dan 10"},
      {"1", "nan", "5", std::nullopt, "0,5 dan 10"},
      {"1", "2", "inf", std::nullopt, "0,5 dan 10"},
      {"1", "2,5,1", "5", std::nullopt, "0,5 dan 10"},
      {"1", "6", "5", std::nullopt, "minimum"},
      {"1", "6", std::nullopt, std::nullopt, "minimum"},  // above the default maximum
      {std::nullopt, std::nullopt, std::nullopt, "0.4", "par"},
      {std::nullopt, std::nullopt, std::nullopt, "60.5", "par"},
      {"1", "2", "3", "x", "par"},
      {std::nullopt, "abc", "-1", std::nullopt, nullptr},  // without the start signal its delay is unused
      {std::nullopt, std::nullopt, std::nullopt, "60", nullptr},
      {"0", std::nullopt, std::nullopt, "0,5", nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    session::StartForm form = Fixture::drill(c.jmin, c.jmax, c.par);
    // Replaces the "1" that drill() sets. Both an absent field and "0" mean no start signal, which
    // the null "aba" below confirms.
    form.aba_aba = c.aba;
    auto started = f.live.begin(form);
    if (!c.error_has) {
      // The message is evaluated only when the check fails, so the empty optional is not
      // dereferenced on success.
      EXPECT_FALSE(started.error) << *started.error;
      EXPECT_TRUE(f.state()["aba"].is_null());
      continue;
    }
    ASSERT_TRUE(started.error) << c.jmin.value_or("-") << " " << c.jmax.value_or("-") << " " << c.par.value_or("-");
    EXPECT_NE(started.error->find(c.error_has), std::string::npos) << *started.error;
    // Bad input is told apart from a clash with a running drill, which sets conflict.
    EXPECT_FALSE(started.conflict);
    EXPECT_EQ(f.live.current(), nullptr);
    EXPECT_FALSE(f.detector.running());
  }
}

TEST(Drill, SplitsDrawTimeEarlyAndLateShotsFromShotTimes) {
  // Start at 1000, beep 3 s later, par 2 s after the beep.
  const struct {
    const char* name;
    bool aba;
    bool counted;
    std::vector<double> at;  // shot instants after the start
    // Times count from the beep, or from the start when there is no signal; the first split is the
    // draw time. In the first case the beep is at 3.0, so 1.0 and 2.999 are early and 4.2 becomes
    // 1.2. Par ends at 5.0, so 5.3 and 8.0 are late: they keep their times and splits but add
    // nothing, leaving a score of 20.
    std::vector<double> want_t0, want_split;
    std::int64_t want_dini, want_late, want_skor;
    std::vector<bool> want_late_flags;
  } cases[] = {
      {"early then a string",
       true,
       false,
       {1.0, 2.999, 4.2, 4.5, 5.3, 8.0},
       {1.2, 1.5, 2.3, 5.0},
       {1.2, 0.3, 0.8, 2.7},
       2,
       2,
       20,
       {false, false, true, true}},
      {"late shots still scored",
       true,
       true,
       {4.2, 4.5, 5.3},
       {1.2, 1.5, 2.3},
       {1.2, 0.3, 0.8},
       0,
       1,
       30,
       {false, false, true}},
      {"the beep instant itself counts", true, false, {3.0, 3.25}, {0.0, 0.25}, {0.0, 0.25}, 0, 0, 20, {false, false}},
      {"without a start signal from the start",
       false,
       false,
       {0.5, 1.0, 2.5},
       {0.5, 1.0, 2.5},
       {0.5, 0.5, 1.5},
       0,
       1,
       20,
       {false, false, true}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Takes the lower end of the 3 to 4 s range, which puts the beep at exactly 1003.
    f.fraction = 0.0;
    auto form = Fixture::drill("3", "4", "2", c.counted);
    // The delay fields stay filled in but go unused without the signal.
    if (!c.aba) form.aba_aba.reset();
    ASSERT_FALSE(f.live.begin(form).error);
    for (double at : c.at) {
      f.clock = 1000.0 + at;
      // Shots go straight to the session and not through the camera, so two only 0.25 s apart both
      // count.
      f.live.on_shot(10);
    }
    auto st = f.state();
    // Exact equality needs times that have been rounded: 1004.2 - 1003 is not precisely 1.2 in
    // binary floating point.
    EXPECT_EQ(st["waktu_tembakan"].get<std::vector<double>>(), c.want_t0) << c.name;
    EXPECT_EQ(st["split"].get<std::vector<double>>(), c.want_split) << c.name;
    EXPECT_EQ(st["shots"].size(), c.want_t0.size()) << c.name;
    EXPECT_EQ(st["jumlah"], c.want_t0.size()) << c.name;
    EXPECT_EQ(st["dini"], c.want_dini) << c.name;
    EXPECT_EQ(st["lewat_par"], c.want_late) << c.name;
    EXPECT_EQ(st["skor"], c.want_skor) << c.name;
    if (c.aba) {
      EXPECT_DOUBLE_EQ(st["aba"]["par"].get<double>(), 2.0);
    }

    // Stored with the session, and still read by the history's reader.
    f.clock = 1000.0 + 10.0;
    ASSERT_EQ(f.live.finish_by_hand(), session::FinishResult::Stored);
    auto rows = f.rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0]["skor"], c.want_skor);
    // The session ends at 1010, and its duration also runs from the beep: 7 s with the signal, 10
    // s without.
    EXPECT_DOUBLE_EQ(rows[0]["durasi"].get<double>(), c.aba ? 7.0 : 10.0) << c.name;
    auto stored = nlohmann::json::parse(rows[0]["shots"].get<std::string>());
    ASSERT_EQ(stored.size(), c.want_t0.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      EXPECT_DOUBLE_EQ(stored[i]["t0"].get<double>(), c.want_t0[i]) << c.name << " " << i;
      // The flag is present on late shots only; an in-time shot has no such key at all, not a
      // false one.
      EXPECT_EQ(stored[i].contains("lewat_par"), c.want_late_flags[i]) << c.name << " " << i;
      if (c.want_late_flags[i]) {
        EXPECT_EQ(stored[i]["lewat_par"], true);
      }
    }
    auto parsed = session::parse_shots(rows[0]["shots"].get<std::string>());
    ASSERT_EQ(parsed.size(), c.want_t0.size());
    // A late last shot reads back as 0 unless late shots are counted: the shot at 8.0 in the first
    // case gives 0, the one at 5.3 in the second gives 10.
    EXPECT_EQ(parsed.back().nilai, c.want_late_flags.back() && !c.counted ? 0 : 10) << c.name;
    EXPECT_TRUE(parsed.back().t.is_number()) << c.name;
  }
}

TEST(Drill, AChallengeWithAStartSignalKeepsItsTimesAndRepeatsTheSameDrill) {
  Fixture f;
  // Beep at 1002, the low end of 2 to 3 s, so the flash at 1001 is early and the shots at 1003 and
  // 1003.5 give splits of 1.0 and 0.5.
  f.fraction = 0.0;
  auto form = Fixture::drill("2", "3", "1,5");
  form.tipe = "challenge";
  form.target_tembakan = "2";
  form.nama = "Ani";
  EXPECT_TRUE(f.live.repeat().conflict);  // nothing to repeat yet
  ASSERT_FALSE(f.live.begin(form).error);
  f.clock = 1001.0;
  EXPECT_EQ(f.live.on_shot(10), session::ShotResult::Early);
  EXPECT_EQ(f.state()["challenge"]["sisa"], 2);       // an early flash is no shot of the challenge
  EXPECT_EQ(f.live.repeat().error, "sesi_berjalan");  // a repeat waits for the drill to end
  f.clock = 1003.0;
  f.live.on_shot(10);
  f.clock = 1003.5;
  f.live.on_shot(8);
  // The second scored shot completes the challenge without a finish by hand; wait for its row
  // before checking the result and, further down, the row count.
  f.live.wait_until_stored(std::chrono::seconds(5));
  auto st = f.state();
  ASSERT_EQ(st["selesai"], true);
  EXPECT_EQ(st["split"], nlohmann::json::parse("[1.0, 0.5]"));
  EXPECT_EQ(st["dini"], 1);
  // The challenge's own time is from its first shot, as the leaderboard has always ranked it.
  EXPECT_DOUBLE_EQ(st["challenge"]["durasi_challenge"].get<double>(), 0.5);

  auto first = f.live.current();
  // Moves the next draw to the top of the range, so a repeat that reused the old delay would show
  // 2 s and not 3.
  f.fraction = 1.0;
  auto again = f.live.repeat();
  ASSERT_FALSE(again.error) << *again.error;
  EXPECT_EQ(again.url, "/sesi/live");
  ASSERT_NE(f.live.current(), first);
  auto page = *f.live.live_page();
  EXPECT_EQ(page["nama"], "Ani");
  EXPECT_EQ(page["aba"], true);
  EXPECT_EQ(page["par"], 1.5);
  st = f.state();
  EXPECT_EQ(st["jumlah"], 0);
  EXPECT_EQ(st["dini"], 0);
  EXPECT_EQ(st["challenge"]["target_n"], 2);
  EXPECT_NEAR(beep_delay(st), 3.0, 1e-9);  // drawn afresh
  // Still just the finished challenge: starting the repeat stores nothing.
  EXPECT_EQ(f.rows().size(), 1u);
}

TEST(Drill, ADiscardedSessionIsNeverStored) {
  Fixture f;
  // With no session there is nothing to discard, and the call says so.
  EXPECT_FALSE(f.live.discard());
  session::StartForm form;
  form.target = "foo";
  form.tipe = "challenge";
  form.target_tembakan = "3";
  f.live.begin(form);
  // One shot of three, so the challenge is still running when it is discarded.
  f.live.on_shot(10);
  EXPECT_TRUE(f.live.discard());
  EXPECT_EQ(f.live.current(), nullptr);
  // A late shot must not revive the discarded session, and the store on exit must not find it
  // either.
  EXPECT_EQ(f.live.on_shot(10), session::ShotResult::NoSession);
  EXPECT_EQ(f.live.store_before_exit(), session::FinishResult::NoSession);
  EXPECT_EQ(f.rows().size(), 0u);
  EXPECT_FALSE(f.detector.running());
  // Nothing runs now, so the drill may be repeated.
  EXPECT_FALSE(f.live.repeat().error);
  // The form outlives the discarded session: the repeat asks for three shots again.
  EXPECT_EQ(f.state()["challenge"]["target_n"], 3);
}
