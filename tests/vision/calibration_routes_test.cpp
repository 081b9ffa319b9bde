// The calibration and camera routes over HTTP: the settings they change (detector and
// settings.json), the zone and paper saves with their refusals, the detection test, the camera
// list and choice, hostile bodies, and routes called at the same time.
#include "vision/calibration_routes.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "scene/scene.h"
#include "support/processes.h"
#include "support/route_server.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "vision/paper.h"
#include "vision/settings.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The calibration routes alone on a free port, over a detector whose cameras open nothing, with
// a session flag the test sets and camera lists the test chooses.
class Calibration {
 public:
  // `webcam_names` none: the system cannot list its cameras.
  explicit Calibration(std::optional<std::vector<std::string>> webcam_names = std::nullopt,
                       std::vector<vision::TabletCamera> tablet = {}) {
    // The data folder has to exist before the detector is built on it and before a test writes its
    // own settings.json there. data_ lies inside the temporary directory, so each Calibration
    // starts with no stored settings, zones or corners.
    fs::create_directories(data_);
    detector_ = std::make_unique<vision::Detector>(data_);
    // Commands the detector would run on the machine are swallowed here, so no test depends on a
    // tool being installed or on a device being attached.
    detector_->set_command_runner([](const std::vector<std::string>&) {});
    // An Opened without a source stands for a camera that cannot be opened. A run started over it
    // gets a status beginning with "gagal" while running() stays true, which the preview test
    // relies on. Tests that need pictures replace this opener before they call start.
    detector_->set_source_opener([](const vision::SourceSpec&, vision::OpenContext&) { return vision::Opened{}; });
    vision::CalibrationOptions options;
    // The flag is read again at every call, so a test can begin and end a "session" between two
    // requests without rebuilding the routes.
    options.session_exists = [this] { return session.load(); };
    // The optional is handed on as it came: no value means the system cannot list its cameras, an
    // empty list means it looked and found none. The camera list route answers the two
    // differently, so they must not be merged here.
    options.webcam_names = [names = std::move(webcam_names)] { return names; };
    // The lambda keeps `this` to count its calls. The atomic members make the class neither
    // copyable nor movable, so the pointer stays right for as long as the object lives.
    options.tablet_cameras = [this, tablet = std::move(tablet)](const vision::TabletConfig&) {
      ++tablet_listings;
      return tablet;
    };
    // The server comes last because its routes work on the detector built above.
    server_ = std::make_unique<testsupport::RouteServer>(
        data_, [&](web::Server& server) { vision::register_calibration_routes(server, *detector_, options); });
  }

  vision::Detector& detector() { return *detector_; }
  fs::path file(const std::string& name) const { return data_ / name; }
  // A file that does not exist reads as an empty string. A test can therefore take a snapshot
  // before and after a request and compare the two, whether or not the file was there to begin
  // with.
  std::string text(const std::string& name) const {
    return fs::exists(file(name)) ? testsupport::read_file(file(name)) : "";
  }
  // Read from disk at each call and not from the detector, so a test can hold what was stored
  // against what the detector has in memory.
  json settings() const { return vision::read_settings(file("settings.json")); }

  httplib::Client http() const { return server_->http(); }
  std::pair<int, json> get(const std::string& path) const { return server_->get(path); }
  std::pair<int, json> post(const std::string& path, const std::string& body,
                            const char* type = "application/json") const {
    return server_->post(path, body, type);
  }

  // Both are atomic because the handlers touch them outside the test's own thread while the test
  // sets or reads them.
  std::atomic<bool> session{false};
  std::atomic<int> tablet_listings{0};

 private:
  // The order of these four members matters. data_ is computed from dir_, so dir_ must come first.
  // Destruction runs backwards: the server goes before the detector its routes use, and the
  // detector before the directory its files are in.
  testsupport::TempDir dir_;
  fs::path data_ = dir_ / "data";
  std::unique_ptr<vision::Detector> detector_;
  std::unique_ptr<testsupport::RouteServer> server_;
};

// The whole reply of a refusal. Tests compare it with ==, so an extra member in the answer fails
// them as much as a changed text does.
json error_of(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// The known list many tests start from. A names its board and channel (2 and 3), B leaves them out
// and is stored with 1 and 1, so the two do not clash. Having two zones also lets a test tell it
// from the one-zone bodies it sends later.
const char* kZonesAB = R"({"zones": [{"cx": 100, "cy": 120, "r": 30, "device_id": 2, "channel": 3, "label": "A"},
                                     {"cx": 300, "cy": 120, "r": 25, "label": "B"}]})";

// The picture a camera stand-in shows, changed by the test; `served` counts the frames handed
// out since the last change.
struct Picture {
  // Guards `frame`, which the test replaces while the detector's thread reads it. `served` is
  // atomic on its own, so a waiting test can poll it without taking the lock.
  std::mutex mutex;
  cv::Mat frame;
  std::atomic<int> served{0};

  // The count goes back to zero under the same lock that swaps the picture, and copy() counts
  // under that lock too. A count of 3 after show() therefore means three frames of the new
  // picture, with none of the old one among them.
  void show(cv::Mat next) {
    std::lock_guard lk(mutex);
    frame = std::move(next);
    served = 0;
  }
  // The clone is made while the lock is held, so show() cannot replace the picture halfway through
  // the copy.
  cv::Mat copy() {
    std::lock_guard lk(mutex);
    ++served;
    return frame.clone();  // the detector draws onto what it gets
  }
};

// A camera that never fails and never ends: each read yields the current Picture. The picture is
// shared, so the test can change it after the detector has taken ownership of the camera.
class PictureCamera : public vision::FrameSource {
 public:
  explicit PictureCamera(std::shared_ptr<Picture> picture) : picture_(std::move(picture)) {}
  vision::ReadStatus read(cv::Mat& frame, double& t) override {
    // Paces the camera to at most about 200 frames a second. Without the pause read() would return
    // at once and the reading loop would keep a processor busy.
    std::this_thread::sleep_for(5ms);
    frame = picture_->copy();
    // Seconds on the steady clock, which never runs backwards, so later frames do not get earlier
    // times even if the system clock is set during a test.
    t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return vision::ReadStatus::Frame;
  }

 private:
  std::shared_ptr<Picture> picture_;
};

// Turns the "points" of a reply or a file into corners. With fewer than four points the rest stay
// at (0, 0), so a short answer shows up as a large distance in worst_distance and not as a read
// past the end.
std::array<cv::Point2d, 4> points_of(const json& points) {
  std::array<cv::Point2d, 4> out;
  for (std::size_t i = 0; i < 4 && i < points.size(); ++i)
    out[i] = {points[i][0].get<double>(), points[i][1].get<double>()};
  return out;
}

// Compares corner i with corner i, so the order counts: the right four points starting from
// another corner give a large distance. Taking the worst and not the mean keeps one bad corner
// from hiding behind three good ones.
double worst_distance(const std::array<cv::Point2d, 4>& a, const std::array<cv::Point2d, 4>& b) {
  double worst = 0;
  for (std::size_t i = 0; i < 4; ++i) worst = std::max(worst, cv::norm(a[i] - b[i]));
  return worst;
}

// Coordinates stay doubles, and the JSON library writes a double so that it reads back as the same
// value. That is why tests may compare saved corners with these by == after a trip through the
// server and the file.
json points_json(const std::array<cv::Point2d, 4>& corners) {
  json out = json::array();
  for (const auto& p : corners) out.push_back({p.x, p.y});
  return out;
}

}  // namespace

// The rows share one detector and run in order, so a row that is not saved expects the value the
// row before it left behind.
TEST(CalibrationRoutes, ThresholdIsCoercedClampedAndSavedOrLeftAlone) {
  Calibration cal;
  struct Case {
    const char* body;
    int expected;  // the detector's value afterwards, and the reply's
    bool saved;    // whether settings.json holds it
  };
  // 300 is clamped to 255 and -5 to 0, the text "12" is read as a number and 12.7 loses its
  // fraction. The four refused rows come right after a stored 12, so 12 must remain; 1e300 is
  // among them, refused and not clamped. `true` counts as 1. A body without a value gives the
  // default 200, and the check after the loop needs a row of that kind to be last.
  const Case cases[] = {
      {R"({"nilai": 300})", 255, true},
      {R"({"nilai": -5})", 0, true},
      {R"({"nilai": "12"})", 12, true},
      {R"({"nilai": 12.7})", 12, true},
      {R"({"nilai": "abc"})", 12, false},
      {R"({"nilai": null})", 12, false},
      {R"({"nilai": [40]})", 12, false},
      {R"({"nilai": 1e300})", 12, false},
      {R"({"nilai": true})", 1, true},
      {"{}", 200, true},
      {"", 200, true},
  };
  for (const auto& c : cases) {
    // Taken anew for each row: a value that cannot be used must leave the whole of settings.json
    // as it was, not only its threshold. The answer is still 200 with ok true and names the value
    // in force.
    const json before = cal.settings();
    auto [status, reply] = cal.post("/api/kalibrasi/threshold", c.body);
    EXPECT_EQ(status, 200) << c.body;
    EXPECT_EQ(reply, (json{{"ok", true}, {"threshold", c.expected}})) << c.body;
    EXPECT_EQ(cal.detector().threshold(), c.expected) << c.body;
    if (c.saved) {
      EXPECT_EQ(cal.settings()["threshold"], c.expected) << c.body;
    } else {
      EXPECT_EQ(cal.settings(), before) << c.body;
    }
  }
  EXPECT_EQ(cal.get("/api/kalibrasi/threshold_get").second, (json{{"threshold", 200}}));
}

TEST(CalibrationRoutes, GreenColourChangesOnlyTheGivenMembersAndSavesTheWholeMap) {
  Calibration cal;
  // Written after the detector was built, so the key is in the file and was not there when the
  // detector started. It survives only if a save merges its change into what the file holds at
  // that moment.
  testsupport::write_file(cal.file("settings.json"), R"({"tablet_device": "10.0.0.5:5555"})");

  // Nothing usable: nothing saved, the current map answered.
  auto [status, reply] = cal.post("/api/kalibrasi/green_hsv", R"({"h_min": "x"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, json::parse(R"({"ok": true, "green_hsv": {"h_min": 35, "h_max": 90, "s_min": 60}})"));
  // Compared as text and not as parsed JSON, so even rewriting the file with the same content in
  // another layout would fail.
  EXPECT_EQ(cal.text("settings.json"), R"({"tablet_device": "10.0.0.5:5555"})");

  struct Case {
    const char* body;
    json expected;
  };
  // Each row builds on the one before. The first sets s_min to 80. The second takes the text "40",
  // clamps 300 to 255 and ignores "y", so s_min stays 80. In the third, -1.9 ends at 0 and the
  // unknown key "other" is neither stored nor answered.
  const Case cases[] = {
      {R"({"s_min": 80})", {{"h_min", 35}, {"h_max", 90}, {"s_min", 80}}},
      {R"({"h_min": "40", "h_max": 300, "s_min": "y"})", {{"h_min", 40}, {"h_max", 255}, {"s_min", 80}}},
      {R"({"h_max": -1.9, "other": 5})", {{"h_min", 40}, {"h_max", 0}, {"s_min", 80}}},
  };
  for (const auto& c : cases) {
    // status and reply were declared by the structured binding above. Later answers in the same
    // scope are assigned to them through std::tie, since a second binding could not reuse the
    // names.
    std::tie(status, reply) = cal.post("/api/kalibrasi/green_hsv", c.body);
    EXPECT_EQ(status, 200) << c.body;
    EXPECT_EQ(reply, (json{{"ok", true}, {"green_hsv", c.expected}})) << c.body;
    EXPECT_EQ(cal.settings()["green_hsv"], c.expected) << c.body;
    // The detector is checked next to the reply and the file, because a save has to change all
    // three alike.
    const vision::GreenHsv g = cal.detector().green_hsv();
    EXPECT_EQ(json({{"h_min", g.h_min}, {"h_max", g.h_max}, {"s_min", g.s_min}}), c.expected) << c.body;
  }
  EXPECT_EQ(cal.settings()["tablet_device"], "10.0.0.5:5555");  // keys of others survive
}

TEST(CalibrationRoutes, LaserModeKeepsTheThreeKnownNamesAndTurnsAnythingElseIntoAuto) {
  Calibration cal;
  // Names match exactly, so "IR" is not "ir". The rows for "IR", 3 and the empty object each
  // follow a named mode, so the "auto" they expect is a real change and not a leftover.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"mode": "ir"})", "ir"},     {R"({"mode": "IR"})", "auto"}, {R"({"mode": "hijau"})", "hijau"},
      {R"({"mode": 3})", "auto"},      {R"({"mode": "ir"})", "ir"},   {"{}", "auto"},
      {R"({"mode": ["ir"]})", "auto"},
  };
  for (const auto& [body, mode] : cases) {
    auto [status, reply] = cal.post("/api/kalibrasi/laser_mode", body);
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(reply, (json{{"ok", true}, {"mode", mode}})) << body;
    // Wrapping the expected name in std::string makes this a comparison of text and not of
    // pointers.
    EXPECT_EQ(vision::laser_mode_name(cal.detector().laser_mode()), std::string(mode)) << body;
    EXPECT_EQ(cal.settings()["laser_mode"], mode) << body;
  }
}

TEST(CalibrationRoutes, ZoneSavesWriteVersionTwoAndReloadTheDetector) {
  Calibration cal;
  struct Case {
    const char* what;
    const char* body;
    json zones;  // as stored and answered
  };
  // In the first row "150" is read as a number, 40.9 is cut to 40, and the members left out become
  // board 1, channel 1 and an empty label. Given boards and channels below 1 are raised to 1, and
  // the label 7 becomes the text "7". A `zones` of null counts as absent, so the circle beside it
  // is used. What is answered is the completed list, the same one that is stored.
  const Case cases[] = {
      {"single circle", R"({"cx": 200, "cy": "150", "r": 40.9})",
       json::parse(R"([{"cx": 200, "cy": 150, "r": 40, "device_id": 1, "channel": 1, "label": ""}])")},
      {"board and channel raised to 1", R"({"zones": [{"cx": 1, "cy": 2, "r": 3, "device_id": 0, "channel": -2}]})",
       json::parse(R"([{"cx": 1, "cy": 2, "r": 3, "device_id": 1, "channel": 1, "label": ""}])")},
      {"labels become text",
       R"({"zones": [{"cx": 1, "cy": 2, "r": 3, "label": 7},
                     {"cx": 4, "cy": 5, "r": 6, "channel": 2, "label": "Pintu \u00e9"}]})",
       json::parse(R"([{"cx": 1, "cy": 2, "r": 3, "device_id": 1, "channel": 1, "label": "7"},
                       {"cx": 4, "cy": 5, "r": 6, "device_id": 1, "channel": 2, "label": "Pintu \u00e9"}])")},
      {"zones null uses the circle", R"({"zones": null, "cx": 9, "cy": 8, "r": 7, "device_id": "3", "channel": 2})",
       json::parse(R"([{"cx": 9, "cy": 8, "r": 7, "device_id": 3, "channel": 2, "label": ""}])")},
      {"two zones", kZonesAB,
       json::parse(R"([{"cx": 100, "cy": 120, "r": 30, "device_id": 2, "channel": 3, "label": "A"},
                       {"cx": 300, "cy": 120, "r": 25, "device_id": 1, "channel": 1, "label": "B"}])")},
  };
  for (const auto& c : cases) {
    // Set before each save, so the check for Editing::None further down shows that the save itself
    // ended the editing.
    cal.detector().set_editing(vision::Editing::Baja);
    auto [status, reply] = cal.post("/api/kalibrasi/baja", c.body);
    ASSERT_EQ(status, 200) << c.what;
    EXPECT_EQ(reply, (json{{"ok", true}, {"zones", c.zones}})) << c.what;
    const std::string stored = cal.text("zone.json");
    EXPECT_EQ(json::parse(stored), (json{{"version", 2}, {"zones", c.zones}})) << c.what;
    // C3 A9 is the UTF-8 form of the é in the label "Pintu é". The label row is the one that puts
    // this check to the test; the others hold no such letter.
    EXPECT_EQ(stored.find("\xc3\xa9"), std::string::npos) << "non-ASCII is written as \\u escapes";
    EXPECT_NE(stored.find("\n  \"version\": 2"), std::string::npos) << "indented by two";
    EXPECT_EQ(cal.get("/api/kalibrasi/zones").second, (json{{"zones", c.zones}})) << c.what;
    // The detector runs with the new list, every zone up, and the drawing back on.
    EXPECT_EQ(cal.detector().zone_states().size(), c.zones.size()) << c.what;
    EXPECT_EQ(cal.detector().editing(), vision::Editing::None) << c.what;
  }
  // Only zones were saved, so the status reports the steel side as calibrated and the paper side
  // as not.
  EXPECT_EQ(cal.get("/api/kalibrasi/status").second, json::parse(R"({"baja": true, "kertas": false})"));
}

TEST(CalibrationRoutes, ARefusedZoneSaveLeavesTheStoredListAlone) {
  Calibration cal;
  ASSERT_EQ(cal.post("/api/kalibrasi/baja", kZonesAB).first, 200);
  // The exact bytes of the good list. Every refusal below is compared with them, which also rules
  // out a rewrite with equal content.
  const std::string before = cal.text("zone.json");
  struct Case {
    const char* what;
    std::string body;
    int status;
    json reply;  // null: only the status is checked
  };
  // One bad entry refuses the whole list, even with good ones before and after it. The message
  // quotes the entry as compact JSON. A missing channel gets the default 1, but an explicit null
  // is refused. A body with a cx and no `zones` is taken as a single circle and gets its own
  // message, while a body with neither is told that at least one zone is needed.
  const Case cases[] = {
      {"empty list", R"({"zones": []})", 400, error_of("butuh minimal 1 zona")},
      {"no zones", "{}", 400, error_of("butuh minimal 1 zona")},
      {"zones not a list", R"({"zones": {"cx": 1, "cy": 2, "r": 3}})", 400, error_of("butuh minimal 1 zona")},
      {"second of three lacks r",
       R"({"zones": [{"cx": 1, "cy": 2, "r": 3}, {"cx": 4, "cy": 5}, {"cx": 7, "cy": 8, "r": 9}]})", 400,
       error_of(R"(zona tidak valid: {"cx":4,"cy":5})")},
      {"entry not an object", R"({"zones": [{"cx": 1, "cy": 2, "r": 3}, 5]})", 400, error_of("zona tidak valid: 5")},
      {"number as text", R"({"zones": [{"cx": "kiri", "cy": 2, "r": 3}]})", 400,
       error_of(R"(zona tidak valid: {"cx":"kiri","cy":2,"r":3})")},
      {"null channel", R"({"zones": [{"cx": 1, "cy": 2, "r": 3, "channel": null}]})", 400, nullptr},
      {"too large for an integer", R"({"zones": [{"cx": 1e30, "cy": 2, "r": 3}]})", 400, nullptr},
      {"circle without r", R"({"cx": 1, "cy": 2})", 400, error_of("lingkaran tanpa cy atau r")},
      {"circle without cy", R"({"cx": 1, "r": 2})", 400, error_of("lingkaran tanpa cy atau r")},
      {"body a list", R"([{"cx": 1, "cy": 2, "r": 3}])", 400, error_of("body harus objek JSON")},
  };
  for (const auto& c : cases) {
    auto [status, reply] = cal.post("/api/kalibrasi/baja", c.body);
    EXPECT_EQ(status, c.status) << c.what;
    if (!c.reply.is_null()) {
      EXPECT_EQ(reply, c.reply) << c.what;
    }
    EXPECT_EQ(cal.text("zone.json"), before) << c.what;
  }
  // A huge rejected entry is shown shortened in the message.
  const std::string huge = R"({"zones": [{"cx": 1, "cy": 2, "label": ")" + std::string(20000, 'x') + R"("}]})";
  // The entry lacks r, so it is refused and quoted in the message. Quoted in full, its label alone
  // would make the error over 20000 characters long.
  auto [status, reply] = cal.post("/api/kalibrasi/baja", huge);
  EXPECT_EQ(status, 400);
  EXPECT_LT(reply["error"].get<std::string>().size(), 300u);
  EXPECT_EQ(cal.text("zone.json"), before);
}

TEST(CalibrationRoutes, PaperNeedsFourUsablePointsBeforeAnythingIsWritten) {
  Calibration cal;
  struct Case {
    const char* what;
    const char* body;
    int status;
  };
  // The rows fail for different reasons: the number of points, the shape of a point, the type or
  // size of a number, and at the end the geometry. The last two rows are well-formed JSON with
  // four pairs, and only the shape they span is unusable. No row may create the file, so its
  // absence can be checked after each.
  const Case refused[] = {
      {"three points", R"({"points": [[0, 0], [10, 0], [10, 10]]})", 400},
      {"five points", R"({"points": [[0, 0], [10, 0], [10, 10], [0, 10], [5, 5]]})", 400},
      {"no points", "{}", 400},
      {"points not a list", R"({"points": "abcd"})", 400},
      {"a point of three numbers", R"({"points": [[0, 0], [10, 0, 1], [10, 10], [0, 10]]})", 400},
      {"a number as text", R"({"points": [[0, 0], [10, "0"], [10, 10], [0, 10]]})", 400},
      {"a point that is no pair", R"({"points": [[0, 0], 10, [10, 10], [0, 10]]})", 400},
      {"beyond what a pixel can be", R"({"points": [[0, 0], [1e300, 0], [10, 10], [0, 10]]})", 400},
      {"all on one line", R"({"points": [[0, 0], [10, 0], [20, 0], [30, 0]]})", 400},
      {"one point four times", R"({"points": [[5, 5], [5, 5], [5, 5], [5, 5]]})", 400},
  };
  for (const auto& c : refused) {
    auto [status, reply] = cal.post("/api/kalibrasi/kertas", c.body);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(reply["ok"], false) << c.what;
    EXPECT_FALSE(fs::exists(cal.file("paper_calib.json"))) << c.what;
  }
  // Three entries, none of them a pair: the answer names the count and not the shape of the
  // points.
  EXPECT_EQ(cal.post("/api/kalibrasi/kertas", R"({"points": [1, 2, 3]})").second, error_of("butuh 4 titik"));

  cal.detector().set_editing(vision::Editing::Kertas);
  auto [status, reply] =
      cal.post("/api/kalibrasi/kertas", R"({"points": [[100, 50], [740.5, 60], [730, 690], [110, 700]]})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, (json{{"ok", true}}));
  // The exact text: whole numbers are stored as doubles with ".0", without spaces, and "points" is
  // the only member.
  EXPECT_EQ(cal.text("paper_calib.json"), R"({"points":[[100.0,50.0],[740.5,60.0],[730.0,690.0],[110.0,700.0]]})");
  EXPECT_TRUE(cal.detector().paper_manual());
  EXPECT_EQ(cal.detector().editing(), vision::Editing::None);
  EXPECT_EQ(cal.get("/api/kalibrasi/status").second, json::parse(R"({"baja": false, "kertas": true})"));

  // A refusal afterwards leaves the saved corners as they were.
  const std::string saved = cal.text("paper_calib.json");
  // The third point holds a text, so the request fails although the first two points are usable.
  // None of them may reach the file.
  EXPECT_EQ(cal.post("/api/kalibrasi/kertas", R"({"points": [[0, 0], [1, 1], [2, "x"], [3, 3]]})").first, 400);
  EXPECT_EQ(cal.text("paper_calib.json"), saved);
}

TEST(CalibrationRoutes, SavesThatReplaceAFileTakeOnlyAWholeJsonObject) {
  Calibration cal;
  ASSERT_EQ(cal.post("/api/kalibrasi/baja", kZonesAB).first, 200);
  ASSERT_EQ(cal.post("/api/kalibrasi/kertas", R"({"points": [[100, 50], [740, 60], [730, 690], [110, 700]]})").first,
            200);
  // A value other than the default 200 and other than the 12 in the bodies below, so it would show
  // if a broken body were partly used or treated as empty.
  ASSERT_EQ(cal.post("/api/kalibrasi/threshold", R"({"nilai": 99})").first, 200);
  const struct {
    const char* route;
    const char* file;
    const char* whole;  // the body the cut-off ones are taken from
  } routes[] = {
      {"/api/kalibrasi/baja", "zone.json", R"({"zones": [{"cx": 5, "cy": 6, "r": 7, "label": "X"}]})"},
      {"/api/kalibrasi/kertas", "paper_calib.json", R"({"points": [[0, 0], [500, 0], [500, 500], [0, 500]]})"},
      {"/api/kalibrasi/threshold", "settings.json", R"({"nilai": 12})"},
  };
  for (const auto& r : routes) {
    const std::string whole = r.whole;
    // Taking off three characters loses the closing brackets, and in the threshold body the number
    // too, which leaves `{"nilai": `. In the "two objects" row the text begins with a complete and
    // valid object, so the parser has to look at what follows it and not stop at the first closing
    // brace.
    const struct {
      const char* what;
      std::string body;
      const char* type;
    } bodies[] = {
        {"cut off", whole.substr(0, whole.size() - 3), "application/json"},
        {"cut off after the first byte", whole.substr(0, 1), "application/json"},
        {"not JSON", "zones=1&points=2", "application/json"},
        {"stray bytes in a string", whole.substr(0, whole.size() - 2) + ", \"x\": \"\xff\xfe\"}", "application/json"},
        {"two objects", whole + whole, "application/json"},
    };
    const std::string before = cal.text(r.file);
    for (const auto& b : bodies) {
      auto [status, reply] = cal.post(r.route, b.body, b.type);
      // The threshold route is held to this as well. It takes its default for an empty body, but a
      // body that is there and broken is refused and must not turn into that default.
      EXPECT_EQ(status, 400) << r.route << ": " << b.what;
      EXPECT_EQ(reply["ok"], false) << r.route << ": " << b.what;
      EXPECT_EQ(cal.text(r.file), before) << r.route << ": " << b.what;
    }
  }
  // The two list saves also refuse an empty body and one not sent as JSON; the single setting
  // takes its default for those (no value given), as before.
  for (const auto& r : {routes[0], routes[1]}) {
    const std::string before = cal.text(r.file);
    // White space alone counts as an empty body. The third entry is good JSON and is refused for
    // its content type only. The first element spells out the pair type so that the two braced
    // ones after it can be converted to it.
    for (const auto& [body, type] : {std::pair<std::string, const char*>{"", "application/json"},
                                     {" \n", "application/json"},
                                     {r.whole, "text/plain"}}) {
      auto [status, reply] = cal.post(r.route, body, type);
      EXPECT_EQ(status, 400) << r.route << ": " << type << " '" << body << "'";
      EXPECT_EQ(cal.text(r.file), before) << r.route;
    }
  }
  // Two zones and threshold 99 are the values saved at the start. The bodies above carried one
  // zone and 12, so a save that slipped through would be seen here.
  EXPECT_EQ(cal.detector().zone_states().size(), 2u);
  EXPECT_EQ(cal.detector().threshold(), 99);
  // With no body at all the single setting falls back to its default, so 99 becomes 200 and the
  // answer is a success.
  EXPECT_EQ(cal.post("/api/kalibrasi/threshold", "", "application/json").second,
            (json{{"ok", true}, {"threshold", 200}}));
}

TEST(CalibrationRoutes, ZonesThatCanNeverBeHitOrShareAChannelAreRefused) {
  Calibration cal;
  ASSERT_EQ(cal.post("/api/kalibrasi/baja", kZonesAB).first, 200);
  const std::string before = cal.text("zone.json");
  // Wraps a bare list into the body the route expects, so the rows below need to hold nothing but
  // their zones.
  const auto save = [&](const std::string& zones) {
    return cal.post("/api/kalibrasi/baja", R"({"zones": )" + zones + "}");
  };
  struct Case {
    const char* what;
    std::string zones;
    const char* reason;  // part of the refusal; nullptr: saved
  };
  // Before any frame only what lies wholly on the negative side (or beyond any camera) is outside.
  const Case without_frame[] = {
      {"left of the picture", R"([{"cx": -60, "cy": 100, "r": 50}])", "di luar gambar"},
      {"far beyond any camera", R"([{"cx": 100, "cy": 50000, "r": 50}])", "di luar gambar"},
      {"right of a small picture, before the frame is known", R"([{"cx": 900, "cy": 100, "r": 50}])", nullptr},
  };
  // With a 640x480 picture published, the page's own coordinates.
  const Case with_frame[] = {
      {"radius 0", R"([{"cx": 100, "cy": 100, "r": 0}])", "jari-jari harus lebih dari 0"},
      {"negative radius", R"([{"cx": 100, "cy": 100, "r": -5}])", "jari-jari harus lebih dari 0"},
      {"radius rounded down to 0", R"([{"cx": 100, "cy": 100, "r": 0.6}])", "jari-jari harus lebih dari 0"},
      {"right of the picture", R"([{"cx": 700, "cy": 100, "r": 50}])", "di luar gambar kamera (640x480)"},
      {"below the picture", R"([{"cx": 100, "cy": 531, "r": 50}])", "di luar gambar kamera (640x480)"},
      {"off a corner, its box overlapping", R"([{"cx": -40, "cy": -40, "r": 50}])", "di luar gambar"},
      {"two zones on one channel", R"([{"cx": 100, "cy": 100, "r": 20}, {"cx": 300, "cy": 100, "r": 20}])",
       "papan 1 channel 1 sudah dipakai zona lain"},
      {"the same channel written differently",
       R"([{"cx": 100, "cy": 100, "r": 20, "device_id": 2, "channel": 3},
           {"cx": 300, "cy": 100, "r": 20, "device_id": "2", "channel": 3.5}])",
       "papan 2 channel 3 sudah dipakai"},
      {"board 0 is raised to board 1", R"([{"cx": 100, "cy": 100, "r": 20, "device_id": 0},
                                           {"cx": 300, "cy": 100, "r": 20}])",
       "papan 1 channel 1 sudah dipakai"},
      {"partly inside on the left", R"([{"cx": -40, "cy": 100, "r": 50}])", nullptr},
      {"touching the right edge", R"([{"cx": 690, "cy": 100, "r": 50}])", nullptr},
      {"one board, two channels", R"([{"cx": 100, "cy": 100, "r": 20}, {"cx": 300, "cy": 100, "r": 20, "channel": 2}])",
       nullptr},
  };
  // Rows without a reason must be saved, the others must be refused with the reason in the message
  // and the file untouched. The lambda has to return nothing, because the ASSERT below leaves its
  // function with a plain return.
  const auto check = [&](const Case& c) {
    auto [status, reply] = save(c.zones);
    if (!c.reason) {
      EXPECT_EQ(status, 200) << c.what << ": " << reply;
      // An accepted row has replaced the stored list. Saving the known one again makes the file
      // equal to `before`, which the next refused row is compared with.
      ASSERT_EQ(cal.post("/api/kalibrasi/baja", kZonesAB).first, 200);  // back to the known list
      return;
    }
    EXPECT_EQ(status, 400) << c.what;
    const std::string error = reply.value("error", "");
    // rfind with start 0 can only match at the beginning, so this tests that the message starts
    // with the prefix.
    EXPECT_EQ(error.rfind("zona tidak valid: ", 0), 0u) << c.what << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(cal.text("zone.json"), before) << c.what;
  };
  for (const auto& c : without_frame) check(c);
  std::vector<unsigned char> jpeg;
  // cv::Mat takes rows first, so this is a picture 640 wide and 480 high, as the refusals print
  // it.
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 0, 0)), jpeg));
  // From here on the routes know the size of the picture. That is why a circle at x 900 was
  // accepted in the rows before, while one at x 700 is refused in the rows after.
  cal.detector().publish_jpeg(std::move(jpeg));
  // A zone counts as outside when its circle misses the picture. At x 700 with radius 50 it begins
  // at 650, past 640; at 690 it begins at 640 and still touches. At y 531 it begins at 481, past
  // 480. The circle at (-40, -40) has a box that overlaps, but the corner (0, 0) is about 56.6
  // away and out of reach of 50. Channel 3.5 is cut to 3 and so equals channel 3.
  for (const auto& c : with_frame) check(c);
  EXPECT_EQ(cal.text("zone.json"), before);
}

TEST(CalibrationRoutes, CornersThatCannotScoreAreRefusedAndNothingIsWritten) {
  Calibration cal;
  // The part of the message that asks for the corners in clockwise order. Wrong order, dents,
  // repeated points and points on one line all get this answer; only the size has its own.
  const char* order = "berurutan searah jarum jam";
  // With y growing downwards, clockwise is top-left, top-right, bottom-right, bottom-left. "Pushed
  // in" puts the third corner inside the triangle of the others. In "almost flat" the last corner
  // (198, 202) is on the right side of the diagonal but less than 3 pixels from it. The small
  // sheet has a good shape and is refused for its sides of 20 pixels.
  const struct {
    const char* what;
    const char* points;
    const char* reason;
  } refused[] = {
      {"reading order (top-left, top-right, bottom-left, bottom-right)",
       "[[100, 100], [300, 100], [100, 300], [300, 300]]", order},
      {"crossed diagonally", "[[100, 100], [300, 300], [300, 100], [100, 300]]", order},
      {"anticlockwise", "[[100, 100], [100, 300], [300, 300], [300, 100]]", order},
      {"one corner pushed in", "[[100, 100], [300, 100], [200, 150], [100, 300]]", order},
      {"three on one line", "[[100, 100], [200, 100], [300, 100], [200, 300]]", order},
      {"a diagonal line", "[[0, 0], [100, 100], [200, 200], [300, 300]]", order},
      {"three repeated", "[[100, 100], [100, 100], [100, 100], [300, 300]]", order},
      {"two repeated", "[[100, 100], [300, 100], [300, 100], [100, 300]]", order},
      {"a corner almost flat", "[[100, 100], [300, 100], [300, 300], [198, 202]]", order},
      {"too small to score", "[[100, 100], [120, 100], [120, 120], [100, 120]]", "terlalu kecil"},
  };
  for (const auto& c : refused) {
    auto [status, reply] = cal.post("/api/kalibrasi/kertas", std::string(R"({"points": )") + c.points + "}");
    EXPECT_EQ(status, 400) << c.what;
    EXPECT_NE(reply.value("error", "").find(c.reason), std::string::npos) << c.what << ": " << reply;
    EXPECT_FALSE(fs::exists(cal.file("paper_calib.json"))) << c.what;
    // The refusal has to stop before the detector too, not only before the file.
    EXPECT_FALSE(cal.detector().paper_manual()) << c.what;
  }
  // The same sheet clicked as the page asks, seen straight or at an angle, is taken.
  for (const char* points :
       {"[[100, 100], [300, 100], [300, 300], [100, 300]]", "[[150, 80], [420, 120], [400, 300], [130, 260]]"}) {
    // Both shapes are sent to the same Calibration, so the second save replaces the first and
    // `saved` below holds the tilted sheet.
    EXPECT_EQ(cal.post("/api/kalibrasi/kertas", std::string(R"({"points": )") + points + "}").first, 200) << points;
  }
  const std::string saved = cal.text("paper_calib.json");
  // Once good corners are stored, a refused set must leave them as they are. Until now the test
  // only showed that no file was created.
  EXPECT_EQ(cal.post("/api/kalibrasi/kertas", std::string(R"({"points": )") + refused[0].points + "}").first, 400);
  EXPECT_EQ(cal.text("paper_calib.json"), saved);
}

// A trial paper shot as the frame worker hands it: `mm` corrected, `raw_mm` as measured.
void trial_paper_shot(vision::Detector& d, cv::Point2d raw_mm) {
  vision::Hit hit;
  hit.value = 5;
  hit.raw_mm = raw_mm;
  const auto k = d.koreksi_mm();
  // The offset in use is taken off the measured point: with (5, -3) in use, a shot measured at (5,
  // -3) lands at (0, 0). With no offset both members are equal. Keeping raw_mm apart is what lets
  // a later correction be worked out from the same shots.
  hit.mm = k ? raw_mm - *k : raw_mm;
  d._emit_hit(hit);
}

// Two presses at once (a double click, two tabs): both answer, and the file and the detector end
// agreeing on one offset, whichever press wrote last.
TEST(CalibrationRoutes, AimCorrectionPressedTwiceAtOnceLeavesFileAndDetectorAgreeing) {
  Calibration cal;
  ASSERT_EQ(cal.post("/api/kalibrasi/uji", R"({"on": true})").first, 200);
  // Three paper shots are the least the route accepts. They are all alike, so their mean is (2,
  // 1).
  for (int i = 0; i < 3; ++i) trial_paper_shot(cal.detector(), {2, 1});
  const struct {
    const char* first;
    const char* second;
  } cases[] = {
      {R"({"pakai": true})", R"({"pakai": true})"},
      {R"({"pakai": true})", R"({"hapus": true})"},
      {R"({"hapus": true})", R"({"hapus": true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    // Which press wins depends on timing, so each pair is tried several times. The later rounds
    // also start from whatever the earlier ones left.
    for (int round = 0; round < 3; ++round) {
      // Each thread writes its own element, and neither is read before the join, so no lock is
      // needed.
      std::pair<int, json> replies[2];
      std::thread other([&] { replies[1] = cal.post("/api/kalibrasi/koreksi", c.second); });
      replies[0] = cal.post("/api/kalibrasi/koreksi", c.first);
      other.join();
      EXPECT_EQ(replies[0].first, 200) << replies[0].second;
      EXPECT_EQ(replies[1].first, 200) << replies[1].second;
      // Without a stored offset value() gives a null, and the comparison below expects the same
      // null when the detector has none. When one press saves and the other deletes, either result
      // is allowed as long as file and detector agree.
      const json stored = cal.settings().value("koreksi_mm", json());
      const auto in_use = cal.detector().koreksi_mm();
      EXPECT_EQ(stored, in_use ? json::array({in_use->x, in_use->y}) : json()) << round;
    }
  }
}

TEST(CalibrationRoutes, AimCorrectionIsTheMeanOfTheTrialShotsSavedAndKeptOverARestart) {
  Calibration cal;
  // "lain" is a key these routes do not use. It must come through both the saving and the deleting
  // of the offset unchanged.
  vision::save_settings(cal.file("settings.json"), {{"threshold", 120}, {"lain", "tetap"}});
  cal.detector().tuning_store().reload();
  ASSERT_EQ(cal.post("/api/kalibrasi/uji", R"({"on": true})").first, 200);

  // Fewer than three paper shots (a steel hit and a value-only shot do not count): refused.
  trial_paper_shot(cal.detector(), {4, -2});
  trial_paper_shot(cal.detector(), {6, -4});
  // This is the third shot of the trial, but it carries a value and no position, so there are
  // still only two to take a mean of.
  cal.detector()._emit(1);
  auto [status, reply] = cal.post("/api/kalibrasi/koreksi", R"({"pakai": true})");
  // 409 and not 400: the body is correct, but the trial does not yet hold enough shots. The same
  // body succeeds after one more.
  EXPECT_EQ(status, 409);
  EXPECT_NE(reply.value("error", "").find("minimal 3"), std::string::npos) << reply;
  EXPECT_FALSE(cal.settings().contains("koreksi_mm"));
  EXPECT_FALSE(cal.detector().koreksi_mm());

  // Now the shots are (4, -2), (6, -4) and (5, -3). The sums 15 and -9 divided by 3 give the
  // offset (5, -3).
  trial_paper_shot(cal.detector(), {5, -3});
  std::tie(status, reply) = cal.post("/api/kalibrasi/koreksi", R"({"pakai": true})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, json::parse(R"({"ok": true, "koreksi_mm": [5.0, -3.0], "jumlah": 3})"));
  EXPECT_EQ(cal.settings(), json::parse(R"({"threshold": 120, "lain": "tetap", "koreksi_mm": [5.0, -3.0]})"));
  ASSERT_TRUE(cal.detector().koreksi_mm());
  EXPECT_EQ(*cal.detector().koreksi_mm(), cv::Point2d(5, -3));

  // Pressed again on the same shots: measured before the correction, so the same offset.
  std::tie(status, reply) = cal.post("/api/kalibrasi/koreksi", R"({"pakai": true})");
  EXPECT_EQ(reply["koreksi_mm"], json::parse("[5.0, -3.0]"));
  // Shots fired with the correction in use still measure the laser itself.
  trial_paper_shot(cal.detector(), {5, -3});
  // The fourth shot has mm (0, 0) and raw_mm (5, -3). A mean over the corrected points would come
  // to (3.75, -2.25); with the raw points it stays (5, -3).
  std::tie(status, reply) = cal.post("/api/kalibrasi/koreksi", R"({"pakai": true})");
  EXPECT_EQ(reply, json::parse(R"({"ok": true, "koreksi_mm": [5.0, -3.0], "jumlah": 4})"));

  // A new detector on the same data directory scores with it.
  EXPECT_EQ(*vision::Detector(cal.file("")).koreksi_mm(), cv::Point2d(5, -3));

  // A mean beyond the outer ring: refused, the stored offset stays.
  ASSERT_EQ(cal.post("/api/kalibrasi/uji", R"({"on": true})").first, 200);
  // The mean (70, 60) is about 92 mm from the centre, beyond the outer ring. Switching the test on
  // just before is needed to clear the trial: with the four earlier shots still in it, the mean
  // would be about (33, 24), which is inside the ring and would be accepted.
  for (int i = 0; i < 3; ++i) trial_paper_shot(cal.detector(), {70, 60});
  std::tie(status, reply) = cal.post("/api/kalibrasi/koreksi", R"({"pakai": true})");
  EXPECT_EQ(status, 400);
  EXPECT_NE(reply.value("error", "").find("lingkaran terluar"), std::string::npos) << reply;
  EXPECT_EQ(cal.settings()["koreksi_mm"], json::parse("[5.0, -3.0]"));

  // Bodies that ask for neither or both, and a session: refused, nothing changes.
  for (const char* body : {"{}", R"({"pakai": false})", R"({"pakai": true, "hapus": true})", "[1]", R"({"x": 1})"})
    EXPECT_EQ(cal.post("/api/kalibrasi/koreksi", body).first, 400) << body;
  // With a session record even removing the offset is refused, so scoring does not change between
  // two shots of one session.
  cal.session = true;
  EXPECT_EQ(cal.post("/api/kalibrasi/koreksi", R"({"hapus": true})").first, 409);
  cal.session = false;
  EXPECT_EQ(cal.settings()["koreksi_mm"], json::parse("[5.0, -3.0]"));

  // Hapus removes the key and only that key, twice as well as once.
  for (int i = 0; i < 2; ++i) {
    std::tie(status, reply) = cal.post("/api/kalibrasi/koreksi", R"({"hapus": true})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply, json::parse(R"({"ok": true, "koreksi_mm": null})"));
  }
  // The file is back to the content this test began with, so removing the offset leaves no null
  // behind under its key.
  EXPECT_EQ(cal.settings(), json::parse(R"({"threshold": 120, "lain": "tetap"})"));
  EXPECT_FALSE(cal.detector().koreksi_mm());
  EXPECT_FALSE(vision::Detector(cal.file("")).koreksi_mm());
}

TEST(CalibrationRoutes, AMalformedStoredAimCorrectionIsIgnored) {
  testsupport::TempDir dir;
  // A stored [0, 0] is an offset in its own right and differs from having none. In the last row
  // each number is below 83.7, but the distance is about 84.9 mm: the limit applies to the length
  // and not to each coordinate.
  const struct {
    const char* value;
    std::optional<cv::Point2d> loaded;
  } cases[] = {
      {"[3, -2.5]", cv::Point2d(3, -2.5)},
      {"[0, 0]", cv::Point2d(0, 0)},
      {"[1]", std::nullopt},
      {"[1, 2, 3]", std::nullopt},
      {R"(["1", 2])", std::nullopt},
      {"[1, null]", std::nullopt},
      {R"({"x": 1, "y": 2})", std::nullopt},
      {"5", std::nullopt},
      {"[90, 0]", std::nullopt},  // beyond the outer ring (83.7 mm)
      {"[60, 60]", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    // The same file is overwritten for each row and a new detector is built on it, since this test
    // is about what is read at the start.
    testsupport::write_file(data / "settings.json", std::string(R"({"threshold": 90, "koreksi_mm": )") + c.value + "}");
    vision::Detector d(data);
    EXPECT_EQ(d.koreksi_mm(), c.loaded) << c.value;
    EXPECT_EQ(d.threshold(), 90) << c.value;  // the rest of the file still counts
  }
}

TEST(CalibrationRoutes, DetectionTestOnlyWithoutASession) {
  Calibration cal;
  // No run is active and no session receives shots, so this one goes to the trial list.
  cal.detector()._emit(7);  // a trial shot from before
  ASSERT_EQ(cal.detector().trial_shots(), std::vector<std::int64_t>{7});

  // Off: scoring off, nothing reset.
  auto [status, reply] = cal.post("/api/kalibrasi/uji", R"({"on": false})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, json::parse(R"({"ok": true, "uji": false})"));
  // Switching the test off stops the scoring but keeps the list, so the 7 is still shown
  // afterwards.
  EXPECT_FALSE(cal.detector().scoring());
  EXPECT_EQ(cal.get("/api/kalibrasi/trial").second,
            json::parse(R"({"testing": false, "shots": [7], "popper_down": false})"));

  // On (the default): scoring on and the trial starts afresh.
  std::tie(status, reply) = cal.post("/api/kalibrasi/uji", "");
  // An empty body counts as "on", the opposite of the first request here, so the page can start a
  // test without sending anything.
  EXPECT_EQ(reply, json::parse(R"({"ok": true, "uji": true})"));
  EXPECT_TRUE(cal.detector().scoring());
  EXPECT_TRUE(cal.detector().trial_shots().empty());
  cal.detector()._emit(1);
  cal.detector()._emit(9);
  EXPECT_EQ(cal.get("/api/kalibrasi/trial").second,
            json::parse(R"({"testing": true, "shots": [1, 9], "popper_down": false})"));

  // With a session record: 409 whatever the body, and the trial says it is not testing.
  cal.session = true;
  // The session is checked before the body: "[1]" gets 409 here as well, although a list is
  // otherwise refused with 400 on this route.
  for (const char* body : {"{}", R"({"on": false})", R"({"on": true})", "[1]"}) {
    std::tie(status, reply) = cal.post("/api/kalibrasi/uji", body);
    EXPECT_EQ(status, 409) << body;
    EXPECT_EQ(reply, error_of("sedang ada sesi")) << body;
  }
  EXPECT_TRUE(cal.detector().scoring());
  // Scoring is still on from the trial above, yet "testing" is false. While a session record
  // exists, scoring is not taken as a sign of a trial.
  EXPECT_EQ(cal.get("/api/kalibrasi/trial").second["testing"], false);
  // The reset works either way.
  EXPECT_EQ(cal.post("/api/kalibrasi/reset", "").second, (json{{"ok", true}}));
  EXPECT_TRUE(cal.detector().trial_shots().empty());
}

TEST(CalibrationRoutes, ThePreviewStartsOnlyWhenNothingRunsAndStopsOnlyItself) {
  Calibration cal;
  cal.session = true;
  auto page = cal.http().Get("/kalibrasi?perlu=baja");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(cal.detector().running()) << "no preview while a session record exists";
  // The `perlu` value of the query is passed into the page as an attribute, here naming the
  // calibration still needed.
  EXPECT_NE(page->body.find("data-perlu=\"baja\""), std::string::npos);

  cal.session = false;
  ASSERT_EQ(cal.http().Get("/kalibrasi")->status, 200);
  EXPECT_TRUE(cal.detector().running());
  EXPECT_EQ(cal.detector().mode(), vision::Target::Campuran);
  EXPECT_FALSE(cal.detector().scoring());
  // The camera failed (nothing opens here): the run still counts, a second visit starts nothing.
  testsupport::wait_until([&] { return cal.detector().status().rfind("gagal", 0) == 0; }, 5s);
  ASSERT_EQ(cal.detector().status().rfind("gagal", 0), 0u) << cal.detector().status();
  // running() stays true after the camera has failed, so the page sees a run and leaves it alone.
  // A new attempt is only made through the preview route.
  cal.http().Get("/kalibrasi");
  EXPECT_EQ(cal.detector().status().rfind("gagal", 0), 0u);
  // The retry opens it again; the stop ends it.
  auto [status, reply] = cal.post("/api/kalibrasi/preview", "");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(cal.detector().running());
  EXPECT_EQ(cal.post("/api/kalibrasi/stop", "").second, (json{{"ok", true}}));
  EXPECT_FALSE(cal.detector().running());

  // A run that is not the preview (a session's) is never stopped by the calibration routes.
  cal.detector().start("baja", [](std::int64_t) {});
  // The session flag is false at this point. What marks this run as not the preview is the run
  // itself, and that alone has to keep it going here and make the next two requests answer 409.
  cal.post("/api/kalibrasi/stop", "");
  EXPECT_TRUE(cal.detector().running());
  EXPECT_EQ(cal.post("/api/kalibrasi/preview", "").first, 409);
  EXPECT_EQ(cal.post("/api/kalibrasi/uji", R"({"on": false})").first, 409);
  EXPECT_TRUE(cal.detector().scoring());
}

TEST(CalibrationRoutes, OnlyTheUsersOwnVisitToThePageStartsThePreview) {
  Calibration cal;
  struct Case {
    const char* sec_fetch_site;  // nullptr: no such header (older browsers, plain clients)
    bool starts;
  };
  // Browsers send "none" for an address typed or bookmarked and "same-origin" for a link within
  // the application. The two other values mean that another site led here, and an unknown spelling
  // such as "Cross-Site" does not start the camera either.
  const Case cases[] = {
      {nullptr, true},       {"none", true},       {"same-origin", true},
      {"cross-site", false}, {"same-site", false}, {"Cross-Site", false},
  };
  for (const auto& k : cases) {
    const std::string what = k.sec_fetch_site ? k.sec_fetch_site : "(none)";
    httplib::Headers headers;
    if (k.sec_fetch_site) headers.emplace("Sec-Fetch-Site", k.sec_fetch_site);
    auto page = cal.http().Get("/kalibrasi", headers);
    ASSERT_TRUE(page) << what;
    // The page itself is shown either way, and never inside another site's frame.
    EXPECT_EQ(page->status, 200) << what;
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << what;
    EXPECT_EQ(cal.detector().running(), k.starts) << what;
    // Ends the preview a row may have started. Without it the next row would find a camera already
    // running, and its own result would say nothing.
    cal.post("/api/kalibrasi/stop", "");
    ASSERT_FALSE(cal.detector().running()) << what;
  }
}

TEST(CalibrationRoutes, CameraListGuessesFourWebcamsOnlyWhereTheSystemCannotListThem) {
  {
    // The label holds commas and brackets and must reach the page unchanged.
    Calibration cal(std::nullopt, {{3, "IR, 1920x1080, [depan]"}});
    testsupport::write_file(cal.file("settings.json"), R"({"source": {"type": "webcam", "id": 1}})");
    // settings.json was written behind the detector's back, so it has to be read again before
    // "current" can name webcam 1.
    cal.detector().tuning_store().reload();
    auto [status, reply] = cal.get("/api/kamera/list");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply, json::parse(R"({
      "tablet": [{"id": 3, "label": "IR, 1920x1080, [depan]"}],
      "webcam": [{"id": 0, "label": "Webcam #0"}, {"id": 1, "label": "Webcam #1"},
                 {"id": 2, "label": "Webcam #2"}, {"id": 3, "label": "Webcam #3"}],
      "webcam_names": [],
      "current": {"type": "webcam", "id": 1},
      "laser_mode": "auto",
      "green_hsv": {"h_min": 35, "h_max": 90, "s_min": 60},
      "exposure_note": "",
      "exposure_locked": false})"));
    // One request asks for the tablet's cameras once. The count would show a second listing within
    // the same answer.
    EXPECT_EQ(cal.tablet_listings.load(), 1);
  }
  // With a known list there is one entry per name and its id is the position in the list. The
  // entries keep their numbered labels; the real names travel separately in webcam_names.
  Calibration cal(std::vector<std::string>{"HD Camera", "Integrated"});
  auto reply = cal.get("/api/kamera/list").second;
  EXPECT_EQ(reply["webcam"], json::parse(R"([{"id": 0, "label": "Webcam #0"}, {"id": 1, "label": "Webcam #1"}])"));
  EXPECT_EQ(reply["webcam_names"], json::parse(R"(["HD Camera", "Integrated"])"));
  EXPECT_EQ(reply["tablet"], json::array());

  // A system that looked and found no camera is offered none.
  Calibration none(std::vector<std::string>{});
  // An empty list is an answer, so the four guesses must not appear. They are for the case without
  // a value.
  EXPECT_EQ(none.get("/api/kamera/list").second["webcam"], json::array());
}

TEST(CalibrationRoutes, ChoosingACameraSavesItAndEndsOnlyThePreview) {
  Calibration cal;
  cal.http().Get("/kalibrasi");
  ASSERT_TRUE(cal.detector().running());

  // No id is given, so 0 is used, and the answer and the file both show the completed choice.
  auto [status, reply] = cal.post("/api/kamera/pilih", R"({"type": "webcam"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, json::parse(R"({"ok": true, "source": {"type": "webcam", "id": 0}})"));
  EXPECT_EQ(cal.settings()["source"], json::parse(R"({"type": "webcam", "id": 0})"));
  EXPECT_EQ(cal.detector().source(), json::parse(R"({"type": "webcam", "id": 0})"));
  EXPECT_FALSE(cal.detector().running());

  // An id that is no integer: refused and nothing saved.
  const std::string before = cal.text("settings.json");
  EXPECT_EQ(cal.post("/api/kamera/pilih", R"({"type": "tablet", "id": "dua"})").first, 400);
  EXPECT_EQ(cal.text("settings.json"), before);
  EXPECT_EQ(cal.detector().source(), json::parse(R"({"type": "webcam", "id": 0})"));

  // During a session the choice counts at once, the session's camera keeps running.
  cal.detector().start("kertas", [](std::int64_t) {});
  cal.session = true;
  // Without a type the camera is taken to be the tablet's, and the text "2" is read as a number.
  std::tie(status, reply) = cal.post("/api/kamera/pilih", R"({"id": "2"})");
  EXPECT_EQ(reply, json::parse(R"({"ok": true, "source": {"type": "tablet", "id": 2}})"));
  EXPECT_TRUE(cal.detector().running());
  // The new choice is already in the tuning while the session's run goes on. The two are separate:
  // choosing does not restart a run that is not the preview.
  EXPECT_EQ(cal.detector().tuning()->source_spec.tablet_camera(), 2);
  EXPECT_EQ(cal.settings()["source"], json::parse(R"({"type": "tablet", "id": 2})"));
}

TEST(CalibrationRoutes, EditingAndDetectorChoice) {
  Calibration cal;
  // Null and a missing target both mean that nothing is being edited. A text that is not known, or
  // a number, still counts as editing, only of something else.
  const std::pair<const char*, vision::Editing> edits[] = {
      {R"({"target": "baja"})", vision::Editing::Baja},  {R"({"target": "kertas"})", vision::Editing::Kertas},
      {R"({"target": "lain"})", vision::Editing::Other}, {R"({"target": 5})", vision::Editing::Other},
      {R"({"target": null})", vision::Editing::None},    {"{}", vision::Editing::None},
  };
  for (const auto& [body, editing] : edits) {
    EXPECT_EQ(cal.post("/api/kalibrasi/edit", body).second, (json{{"ok", true}})) << body;
    EXPECT_EQ(cal.detector().editing(), editing) << body;
  }
  // As with the laser mode the spelling has to match exactly. Anything else falls back to
  // "standar", and that is stored and not merely answered.
  const std::pair<const char*, const char*> choices[] = {
      {R"({"mode": "adaptif"})", "adaptif"}, {R"({"mode": "ADAPTIF"})", "standar"}, {R"({"mode": 1})", "standar"}};
  for (const auto& [body, name] : choices) {
    EXPECT_EQ(cal.post("/api/kalibrasi/deteksi", body).second, (json{{"ok", true}, {"deteksi", name}})) << body;
    EXPECT_EQ(cal.settings()["deteksi"], name) << body;
    EXPECT_EQ(vision::detector_kind_name(cal.detector().detector_kind()), std::string(name)) << body;
  }
}

TEST(CalibrationRoutes, HostileBodiesGetAClearAnswerAndChangeNothing) {
  Calibration cal;
  ASSERT_EQ(cal.post("/api/kalibrasi/baja", kZonesAB).first, 200);
  const std::string zones = cal.text("zone.json");
  // Forty lists inside each other: valid JSON that is no object, so it needs the same clear answer
  // as a plain list.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const char* routes[] = {"/api/kalibrasi/baja",      "/api/kalibrasi/kertas",     "/api/kalibrasi/threshold",
                          "/api/kalibrasi/green_hsv", "/api/kalibrasi/laser_mode", "/api/kamera/pilih",
                          "/api/kalibrasi/edit",      "/api/kalibrasi/uji",        "/api/kalibrasi/deteksi"};
  for (const char* route : routes) {
    for (const std::string& body : {std::string("[1, 2]"), std::string("\"teks\""), std::string("42"), deep}) {
      auto [status, reply] = cal.post(route, body);
      EXPECT_EQ(status, 400) << route << " " << body;
      EXPECT_EQ(reply["ok"], false) << route;
    }
  }
  // Thousands of points or zones: refused or stored whole, never half.
  json points = json::array();
  for (int i = 0; i < 3000; ++i) points.push_back({i, i});
  // All 3000 points lie on one line, but the count is what the answer names.
  EXPECT_EQ(cal.post("/api/kalibrasi/kertas", json{{"points", points}}.dump()).second, error_of("butuh 4 titik"));
  json many = json::array();
  // Each zone has its own channel, since two on channel 1 of the same board would be refused. No
  // picture has been published, so centres up to 1499 are not taken to be outside it.
  for (int i = 0; i < 1500; ++i) many.push_back({{"cx", i}, {"cy", i}, {"r", 5}, {"channel", i + 1}});
  auto [status, reply] = cal.post("/api/kalibrasi/baja", json{{"zones", many}}.dump());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(cal.text("zone.json"))["zones"].size(), 1500u);
  EXPECT_EQ(cal.detector().zone_states().size(), 1500u);
  // text() gives an empty string for a file that does not exist: none of the refused bodies, and
  // neither of the two large ones, created settings.json.
  EXPECT_EQ(cal.text("settings.json"), "");
}

// Two tabs (or a double click) saving at once: each file ends whole and equal to one of the
// saves, and the detector agrees with the files.
TEST(CalibrationRoutes, SavesAtTheSameTimeLeaveWholeFilesTheDetectorAgreesWith) {
  Calibration cal;
  // Both lists are written in their stored form, with every member present, so the file can be
  // compared with them as a whole.
  const json a = json::parse(R"([{"cx": 100, "cy": 120, "r": 30, "device_id": 2, "channel": 3, "label": "A"},
                                   {"cx": 300, "cy": 120, "r": 25, "device_id": 1, "channel": 1, "label": "B"}])");
  const json b = json::parse(R"([{"cx": 10, "cy": 10, "r": 5, "device_id": 4, "channel": 1, "label": "C"}])");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // A different number for every round of every thread: thread 2, round 3 gives 19. The
        // thresholds and corners sent are therefore all distinct, and a mixture of two saves would
        // not pass for one of them.
        const int k = t * 8 + i;
        EXPECT_EQ(cal.post("/api/kalibrasi/baja", json{{"zones", k % 2 ? a : b}}.dump()).first, 200);
        EXPECT_EQ(cal.post("/api/kalibrasi/threshold", json{{"nilai", k}}.dump()).first, 200);
        // Rounds rotate through the three members, so within its eight rounds each thread sets all
        // of them. Each request changes one member to 100 or more, so a final value below 100
        // would mean that another partial save had put an old one back.
        const char* key = k % 3 == 0 ? "h_min" : k % 3 == 1 ? "h_max" : "s_min";
        EXPECT_EQ(cal.post("/api/kalibrasi/green_hsv", json{{key, 100 + t}}.dump()).first, 200);
        EXPECT_EQ(
            cal.post("/api/kalibrasi/kertas", json{{"points", {{k, 0}, {k + 100, 0}, {k + 100, 100}, {k, 100}}}}.dump())
                .first,
            200);
      }
    });
  }
  for (auto& th : threads) th.join();

  const json stored = json::parse(cal.text("zone.json"));
  // Which save came last is open, so the test accepts either list but nothing in between.
  ASSERT_TRUE(stored["zones"] == a || stored["zones"] == b) << stored;
  EXPECT_EQ(cal.detector().zone_states().size(), stored["zones"].size());
  const json settings = cal.settings();
  // Any of the 32 values may have won. What is checked is that the file and the detector hold the
  // same one.
  EXPECT_EQ(settings["threshold"], cal.detector().threshold());
  const vision::GreenHsv g = cal.detector().green_hsv();
  EXPECT_EQ(settings["green_hsv"], json({{"h_min", g.h_min}, {"h_max", g.h_max}, {"s_min", g.s_min}}));
  // Every member was changed by someone: none of the partial updates lost another's change.
  EXPECT_GE(g.h_min, 100);
  EXPECT_GE(g.h_max, 100);
  EXPECT_GE(g.s_min, 100);
  EXPECT_TRUE(cal.detector().paper_manual());
  EXPECT_EQ(json::parse(cal.text("paper_calib.json"))["points"].size(), 4u);
}

// Tabs changing different settings at once: every tab's last change stands, in its file and in
// the detector, and each answer is what that tab set. A save that re-read files it had not
// written could publish, and then store, a value another tab had just replaced.
TEST(CalibrationRoutes, TabsChangingDifferentSettingsAtOnceEachKeepTheirLastChange) {
  Calibration cal;
  // Must stay even: in the last round i % 2 is 0, so the tabs end on zones_a, "hijau" and
  // "adaptif", and the checks after the join name exactly these.
  constexpr int kRounds = 16;
  const json zones_a = json::parse(R"([{"cx": 100, "cy": 120, "r": 30, "device_id": 2, "channel": 3, "label": "A"}])");
  const json zones_b = json::parse(R"([{"cx": 10, "cy": 10, "r": 5, "device_id": 4, "channel": 1, "label": "C"},
                                       {"cx": 50, "cy": 10, "r": 5, "device_id": 4, "channel": 2, "label": "D"}])");
  // A square of 100 pixels moved right by i, valid as a sheet for every i and different in each
  // round.
  const auto corners = [](int i) { return json{{i, 0}, {i + 100, 0}, {i + 100, 100}, {i, 100}}; };
  std::vector<std::thread> tabs;
  tabs.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i)
      EXPECT_EQ(cal.post("/api/kalibrasi/threshold", json{{"nilai", i}}.dump()).second,
                (json{{"ok", true}, {"threshold", i}}));
  });
  tabs.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i)
      EXPECT_EQ(cal.post("/api/kalibrasi/baja", json{{"zones", i % 2 ? zones_b : zones_a}}.dump()).first, 200);
  });
  tabs.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      const char* mode = i % 2 ? "ir" : "hijau";
      EXPECT_EQ(cal.post("/api/kalibrasi/laser_mode", json{{"mode", mode}}.dump()).second,
                (json{{"ok", true}, {"mode", mode}}));
    }
  });
  // This tab saves to settings.json and to paper_calib.json in turn. Together with the threshold
  // and the laser mode, three tabs write different keys of the same settings file.
  tabs.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      EXPECT_EQ(cal.post("/api/kalibrasi/deteksi", json{{"mode", i % 2 ? "standar" : "adaptif"}}.dump()).first, 200);
      EXPECT_EQ(cal.post("/api/kalibrasi/kertas", json{{"points", corners(i)}}.dump()).first, 200);
    }
  });
  for (auto& tab : tabs) tab.join();

  const json settings = cal.settings();
  // Only one tab sets each value, so its last one is known for certain, unlike in the test above
  // where several threads compete for the same key.
  EXPECT_EQ(settings["threshold"], kRounds);
  EXPECT_EQ(cal.detector().threshold(), kRounds);
  EXPECT_EQ(settings["laser_mode"], "hijau");
  EXPECT_EQ(cal.detector().laser_mode(), vision::LaserMode::Hijau);
  EXPECT_EQ(settings["deteksi"], "adaptif");
  EXPECT_EQ(cal.detector().detector_kind(), vision::DetectorKind::Adaptif);
  EXPECT_EQ(json::parse(cal.text("zone.json"))["zones"], zones_a);
  EXPECT_EQ(cal.detector().zone_states().size(), zones_a.size());
  EXPECT_EQ(json::parse(cal.text("paper_calib.json"))["points"], corners(kRounds));
  // The transform in use is compared with one worked out afresh from the file, so stored and
  // active corners agree to the last digit.
  EXPECT_EQ(cal.detector().tuning()->paper_H, vision::paper::load_calib(cal.file("paper_calib.json")));
}

// A save whose file cannot be written answers 500 and changes nothing: the detector keeps
// what it had, so it never runs with a setting the next start would not find.
TEST(CalibrationRoutes, ASaveThatCannotBeWrittenChangesNothing) {
  struct Case {
    const char* route;
    const char* body;
    const char* file;  // made a folder, so it cannot be replaced
  };
  const Case cases[] = {
      {"/api/kalibrasi/threshold", R"({"nilai": 90})", "settings.json"},
      {"/api/kalibrasi/laser_mode", R"({"mode": "hijau"})", "settings.json"},
      {"/api/kalibrasi/green_hsv", R"({"h_min": 10})", "settings.json"},
      {"/api/kalibrasi/deteksi", R"({"mode": "adaptif"})", "settings.json"},
      {"/api/kamera/pilih", R"({"type": "webcam", "id": 2})", "settings.json"},
      {"/api/kalibrasi/baja", kZonesAB, "zone.json"},
      {"/api/kalibrasi/kertas", R"({"points": [[0, 0], [500, 0], [500, 500], [0, 500]]})", "paper_calib.json"},
  };
  for (const auto& c : cases) {
    Calibration cal;
    // A folder of that name makes the write fail on any machine. It is created after the detector
    // was built, so the detector starts in its ordinary state.
    fs::create_directories(cal.file(c.file));
    // A copy and not a reference, so it keeps the old values to compare with after the request.
    const vision::Tuning before = *cal.detector().tuning();
    auto [status, reply] = cal.post(c.route, c.body);
    EXPECT_EQ(status, 500) << c.route;
    EXPECT_EQ(reply, error_of(std::string(c.file) + " tidak tersimpan")) << c.route;
    const vision::Tuning after = *cal.detector().tuning();
    EXPECT_EQ(after.threshold, before.threshold) << c.route;
    EXPECT_EQ(after.laser_mode, before.laser_mode) << c.route;
    EXPECT_EQ(after.green_hsv, before.green_hsv) << c.route;
    EXPECT_EQ(after.detector, before.detector) << c.route;
    EXPECT_EQ(after.source, before.source) << c.route;
    EXPECT_FALSE(after.paper_H) << c.route;
    EXPECT_TRUE(cal.detector().zone_states().empty()) << c.route;
  }
}

// The calibration page and a session start in two tabs at once: whatever the order, the session
// keeps its camera run and its scoring.
TEST(CalibrationRoutesApp, APreviewOrTestSwitchNeverTakesTheCameraFromASessionStartedMeanwhile) {
  testsupport::TestApp app;
  auto c = app.client();
  // The order in which the requests arrive differs from run to run, so the same race is started
  // several times.
  for (int i = 0; i < 6; ++i) {
    // Ends the session of the round before. The page opened next starts the preview only if no
    // session exists, and the round needs the preview running before the tabs compete.
    ASSERT_EQ(c.Post("/sesi/selesai", "", "application/x-www-form-urlencoded")->status, 302);
    ASSERT_EQ(c.Get("/kalibrasi")->status, 200);
    ASSERT_TRUE(app.detector().running());
    // Each thread makes its own client, so the requests travel side by side. One starts the
    // session; the other four each try something that could stop, replace or silence its camera
    // run.
    std::vector<std::thread> tabs;
    tabs.emplace_back(
        [&] { app.client().Post("/sesi/mulai", "nama=Ani&target=latihan", "application/x-www-form-urlencoded"); });
    tabs.emplace_back([&] { app.client().Post("/api/kalibrasi/uji", R"({"on": false})", "application/json"); });
    tabs.emplace_back([&] { app.client().Post("/api/kalibrasi/stop", "", "application/json"); });
    tabs.emplace_back([&] { app.client().Get("/kalibrasi"); });
    tabs.emplace_back(
        [&] { app.client().Post("/api/kamera/pilih", R"({"type": "tablet", "id": 3})", "application/json"); });
    for (auto& t : tabs) t.join();

    ASSERT_TRUE(app.live().current()) << i;
    EXPECT_TRUE(app.detector().running()) << i;
    // The preview runs with Target::Campuran, so this value shows that the run which survived is
    // the session's and not a preview that took its place.
    EXPECT_EQ(app.detector().mode(), vision::Target::Other) << i;
    EXPECT_TRUE(app.detector().scoring()) << i;
    // A shot reaches the session, not the trial.
    app.detector()._emit(4);
    // Every round has a new session, so the count is 1 each time. A shot that went to the trial
    // would leave it at 0.
    EXPECT_EQ(app.live().state_dict()["jumlah"], 1) << i;
  }
}

// Two tabs flipping the detection while a run watches a lamp: each flip makes a new finder on
// the frame thread, which must learn the picture again before it fires. The standard finder
// has never seen the lamp and takes it for a flash until its persistence map has counted it.
TEST(CalibrationRoutes, TabsFlippingTheDetectionDuringARunFireNothingOnALamp) {
  Calibration cal;
  cv::Mat view = scene::Scene(scene::standard_config(scene::Laser::ir)).frame(0);
  // The lamp is a filled white spot in the middle, drawn before the picture is first shown. It is
  // there from the first frame on and never changes, so no shot is ever the right answer.
  cv::circle(view, cv::Point(view.cols / 2, view.rows / 2), 6, cv::Scalar::all(255), cv::FILLED);
  auto picture = std::make_shared<Picture>();
  picture->show(view);
  cal.detector().set_source_opener([picture](const vision::SourceSpec&, vision::OpenContext&) {
    vision::Opened opened;
    opened.source = std::make_unique<PictureCamera>(picture);
    return opened;
  });
  // Atomic because the callback counts on the detector's side while the test reads.
  std::atomic<int> shots{0};
  ASSERT_NE(cal.detector().start("kertas", [&](std::int64_t) { ++shots; }), 0u);
  // Frames come as fast as the frame thread takes them, which under a sanitizer on a busy machine
  // is a few a second: the waits are for frame counts, with time to spare.
  ASSERT_TRUE(testsupport::wait_until([&] { return picture->served.load() > 20; }, 30s));
  ASSERT_EQ(shots.load(), 0);

  std::vector<std::thread> tabs;
  for (int tab = 0; tab < 2; ++tab)
    tabs.emplace_back([&, tab] {
      for (int i = 0; i < 8; ++i) {
        // The two tabs are out of step: in round 0 one asks for "adaptif" and the other for
        // "standar", and then they swap. The finder therefore keeps changing however the requests
        // fall.
        const char* mode = (i + tab) % 2 ? "standar" : "adaptif";
        EXPECT_EQ(cal.post("/api/kalibrasi/deteksi", json{{"mode", mode}}.dump()).first, 200);
        std::this_thread::sleep_for(15ms);  // a few frames with that finder
      }
    });
  for (auto& t : tabs) t.join();
  // Long enough for the last finder to settle and see the lamp for what it is.
  const int seen = picture->served.load();
  ASSERT_TRUE(testsupport::wait_until([&] { return picture->served.load() > seen + 30; }, 30s));
  EXPECT_EQ(shots.load(), 0);
  EXPECT_EQ(cal.detector().status(), vision::STATUS_RUNNING);
  // Either tab may have had the last word. The test only requires that the file and the running
  // detector name the same finder.
  EXPECT_EQ(vision::detector_kind_name(cal.detector().detector_kind()), cal.settings()["deteksi"].get<std::string>());
  // The callback refers to `shots`, which was declared after `cal` and is destroyed before it. The
  // run has to end while the counter still exists.
  cal.detector().stop();
}

// A generated view with known canvas corners in front of the camera: the markers give the
// corners within a pixel (saved only when asked), hand corners far from them are answered with
// where they should be and saved only when confirmed, and a covered marker is named.
TEST(CalibrationRoutes, MarkerCornersSaveOnlyWhenAskedAndHandCornersAreCheckedAgainstThem) {
  Calibration cal;
  const scene::SceneConfig cfg = scene::standard_config(scene::Laser::ir);
  // The scene knows where it drew the sheet, in the order top-left, top-right, bottom-right,
  // bottom-left. These corners are the measure for everything the routes answer below.
  const std::array<cv::Point2d, 4> truth = cfg.sheet_corners;
  auto picture = std::make_shared<Picture>();
  picture->show(scene::Scene(cfg).frame(0));
  cal.detector().set_source_opener([picture](const vision::SourceSpec&, vision::OpenContext&) {
    vision::Opened opened;
    opened.source = std::make_unique<PictureCamera>(picture);
    return opened;
  });
  ASSERT_NE(cal.detector().start("campuran", nullptr, false), 0u);
  // Corners can only be looked for in a picture, so the requests wait until the camera is
  // delivering.
  ASSERT_TRUE(testsupport::wait_until([&] { return cal.detector().status() == vision::STATUS_RUNNING; }, 5s));

  auto [status, reply] = cal.post("/api/kalibrasi/sudut_penanda", R"({"simpan": false})");
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply["ok"], true);
  EXPECT_LT(worst_distance(points_of(reply["points"]), truth), 1.0) << reply;
  EXPECT_FALSE(fs::exists(cal.file("paper_calib.json")));

  std::tie(status, reply) = cal.post("/api/kalibrasi/sudut_penanda", R"({"simpan": true})");
  ASSERT_EQ(status, 200) << reply;
  const json saved = json::parse(cal.text("paper_calib.json"));
  // The file holds the same corners the reply showed, so what the user sees on the page is what is
  // in use.
  EXPECT_EQ(saved["points"], reply["points"]);
  EXPECT_LT(worst_distance(points_of(saved["points"]), truth), 1.0) << saved;
  EXPECT_TRUE(cal.detector().paper_manual());
  EXPECT_EQ(cal.get("/api/kalibrasi/status").second["kertas"], true);

  // A double click: both answer, and the file is one whole calibration.
  std::pair<int, json> twice[2];
  std::thread other([&] { twice[1] = cal.post("/api/kalibrasi/sudut_penanda", R"({"simpan": true})"); });
  twice[0] = cal.post("/api/kalibrasi/sudut_penanda", R"({"simpan": true})");
  other.join();
  for (const auto& [code, answer] : twice) EXPECT_EQ(code, 200) << answer;
  EXPECT_LT(worst_distance(points_of(json::parse(cal.text("paper_calib.json"))["points"]), truth), 1.0);

  // Hand corners: one corner off by 5 % of the target's width is questioned, 1 % is not.
  const double width = (cv::norm(truth[1] - truth[0]) + cv::norm(truth[2] - truth[3])) / 2;
  auto off = truth;
  // Only the bottom-right corner moves, sideways and by 5 % of the width, so the reported
  // deviation has to come from the worst corner and not from a mean over all four.
  off[2] += cv::Point2d(0.05 * width, 0);
  const std::string marker_saved = cal.text("paper_calib.json");
  std::tie(status, reply) = cal.post("/api/kalibrasi/kertas", json{{"points", points_json(off)}}.dump());
  EXPECT_EQ(status, 409) << reply;
  EXPECT_EQ(reply["ok"], false);
  EXPECT_NE(reply["error"].get<std::string>().find("siku"), std::string::npos) << reply;
  // The allowance of 0.3 is there because the route compares with the corners it found from the
  // markers, which may be a fraction of a pixel away from the true ones.
  EXPECT_NEAR(reply["selisih_persen"].get<double>(), 5.0, 0.3);
  EXPECT_LT(worst_distance(points_of(reply["sudut_penanda"]), truth), 1.0) << reply;
  // 409 here is a question and not a final refusal: nothing is stored until the same corners are
  // sent again with the confirmation.
  EXPECT_EQ(cal.text("paper_calib.json"), marker_saved);

  std::tie(status, reply) =
      cal.post("/api/kalibrasi/kertas", json{{"points", points_json(off)}, {"abaikan_penanda", true}}.dump());
  EXPECT_EQ(status, 200) << reply;
  // The confirmed corners are stored exactly as sent, without being pulled towards the markers.
  EXPECT_EQ(json::parse(cal.text("paper_calib.json"))["points"], points_json(off));

  auto close = truth;
  // Each corner moves 0.7 % of the width in x and in y, and the square root of 0.007² + 0.007² is
  // about 0.0099.
  for (auto& p : close) p += cv::Point2d(0.007 * width, -0.007 * width);  // 1 % diagonally
  std::tie(status, reply) = cal.post("/api/kalibrasi/kertas", json{{"points", points_json(close)}}.dump());
  EXPECT_EQ(status, 200) << reply;
  EXPECT_EQ(json::parse(cal.text("paper_calib.json"))["points"], points_json(close));

  // The top-right marker covered: named in the refusal, nothing saved; hand corners cannot be
  // checked then and are saved as they are.
  cv::Mat covered = scene::Scene(cfg).frame(0);
  // The patch is centred 25 pixels inward from the top-right corner with a radius of 35, which
  // hides that marker and leaves the other three visible.
  cv::circle(covered, cv::Point(truth[1]) + cv::Point(-25, 25), 35, cv::Scalar(60, 60, 60), cv::FILLED);
  picture->show(covered);
  // show() set the count back to zero, so three frames served means the detector has received the
  // covered picture. Asking sooner could still be answered from the old one.
  ASSERT_TRUE(testsupport::wait_until([&] { return picture->served >= 3; }, 5s));
  const std::string before = cal.text("paper_calib.json");
  std::tie(status, reply) = cal.post("/api/kalibrasi/sudut_penanda", R"({"simpan": true})");
  EXPECT_EQ(status, 409) << reply;
  EXPECT_EQ(reply["ok"], false);
  EXPECT_NE(reply["error"].get<std::string>().find("kanan atas"), std::string::npos) << reply;
  EXPECT_EQ(cal.text("paper_calib.json"), before);
  // These are the corners that were questioned with 409 above. With a marker hidden there is
  // nothing to compare them with, so they are saved without a confirmation.
  std::tie(status, reply) = cal.post("/api/kalibrasi/kertas", json{{"points", points_json(off)}}.dump());
  EXPECT_EQ(status, 200) << reply;
}
