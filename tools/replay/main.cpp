// vorelin-replay: runs the detector's own per-frame processing over a recorded video and lists
// the shots it would have fired. Frames are processed as fast as the machine allows, but the
// loop's clock follows the video's own frame times, so the 0.8 s gate and the re-arm delay act
// as they did when the clip was filmed. Shooters check a recording of their room with it;
// maintainers keep regression corpora with it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/data_file.h"
#include "common/json_rules.h"
#include "vision/file_source.h"
#include "vision/frame_stage.h"
#include "vision/paper.h"
#include "vision/webcam.h"

namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "Pakai: vorelin-replay VIDEO [--laser-mode auto|ir|hijau] [--source tablet|webcam] [--threshold N]\n"
    "                      [--green H_MIN,H_MAX,S_MIN] [--mode baja|kertas|campuran]\n"
    "                      [--paper-calib FILE] [--zones FILE] [--detector standar|adaptif] [--json]\n"
    "Menjalankan deteksi laser atas rekaman video dan mencetak setiap tembakan yang terdeteksi:\n"
    "nomor frame (dari 0), waktu frame di video, posisi x/y titik laser (piksel kamera), dan nilainya.\n";

// The defaults describe a run with only a video given. The mode words are kept as text and checked
// in parse(), so main() converts only accepted values.
struct Options {
  fs::path video;
  std::string laser_mode = "auto";
  std::string source = "tablet";
  int threshold = 200;
  vision::GreenHsv green;
  std::string mode = "kertas";
  fs::path paper_calib, zones;
  std::string detector = "standar";
  bool json = false;
};

// Returns the exit status so that callers can print the message and leave main() in one statement.
int fail(const std::string& message) {
  std::cerr << "vorelin-replay: " << message << "\n";
  return 2;
}

// False covers two outcomes: an empty error means help was asked for, anything else is the message
// to show. Options and the video may come in any order, and a repeated option overwrites the
// earlier value.
bool parse(int argc, char** argv, Options& o, std::string& error) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument and moves i past it, so the loop doesn't read it again as an
    // option or a video. The argument is taken even when it starts with a dash. The reference a
    // stays bound to the option's own element, so a message built afterwards still names the
    // option.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " butuh nilai";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--json") {
      o.json = true;
    } else if (a == "--laser-mode") {
      if (!value(o.laser_mode)) return false;
      // The comma expression stores the message and then yields false, so one return does both.
      if (o.laser_mode != "auto" && o.laser_mode != "ir" && o.laser_mode != "hijau")
        return error = "--laser-mode: auto, ir atau hijau", false;
    } else if (a == "--source") {
      if (!value(o.source)) return false;
      if (o.source != "tablet" && o.source != "webcam") return error = "--source: tablet atau webcam", false;
    } else if (a == "--threshold") {
      if (!value(v)) return false;
      auto n = common::parse_int_text(v);
      // The range is checked on the parsed number before it is narrowed to int; both 0 and 255 are
      // accepted.
      if (!n || *n < 0 || *n > 255) return error = "--threshold: bilangan 0-255", false;
      o.threshold = static_cast<int>(*n);
    } else if (a == "--green") {
      if (!value(v)) return false;
      int h_min = 0, h_max = 0, s_min = 0;
      char tail = 0;
      // The extra %c catches trailing text: "35,90,60" converts three items and passes,
      // "35,90,60x" converts four and "35,90" only two, so both are refused.
      if (std::sscanf(v.c_str(), "%d,%d,%d%c", &h_min, &h_max, &s_min, &tail) != 3)
        return error = "--green: H_MIN,H_MAX,S_MIN, misalnya 35,90,60", false;
      o.green = {h_min, h_max, s_min};
    } else if (a == "--mode") {
      if (!value(o.mode)) return false;
      if (o.mode != "baja" && o.mode != "kertas" && o.mode != "campuran")
        return error = "--mode: baja, kertas atau campuran", false;
    } else if (a == "--detector") {
      if (!value(o.detector)) return false;
      if (o.detector != "standar" && o.detector != "adaptif") return error = "--detector: standar atau adaptif", false;
    } else if (a == "--paper-calib") {
      if (!value(v)) return false;
      o.paper_calib = v;
    } else if (a == "--zones") {
      if (!value(v)) return false;
      o.zones = v;
    } else if (a == "--help" || a == "-h") {
      // The cleared error is what tells main() to print the usage as a normal result.
      return error.clear(), false;
    } else if (!a.empty() && a[0] == '-') {
      // Tested after the known options, so a mistyped one is reported instead of being opened as a
      // video.
      return error = "opsi tidak dikenal: " + a, false;
    } else if (o.video.empty()) {
      o.video = a;
    } else {
      return error = "hanya satu video", false;
    }
  }
  if (o.video.empty()) return error = "video belum diberikan", false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse(argc, argv, o, error)) {
    // Requested help goes to stdout with status 0; a wrong command line gets the same text on
    // stderr, followed by the reason, and status 2.
    if (error.empty()) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << kUsage;
    return fail(error);
  }

  // The stage is configured here from the options alone: the user's own settings and
  // calibrations never leak in, and nothing of theirs is written.
  vision::Tuning tuning;
  tuning.mode = vision::target_from(o.mode);
  tuning.threshold = o.threshold;
  tuning.laser_mode = vision::laser_mode_from(o.laser_mode);
  tuning.source = {{"type", o.source}, {"id", o.source == "webcam" ? 0 : vision::CAM_ID}};
  // Built from the JSON set just above, so the two describe the same source; keep this order.
  tuning.source_spec = vision::SourceSpec::from_json(tuning.source);
  tuning.green_hsv = o.green;
  tuning.detector = vision::detector_kind_from(o.detector);
  if (!o.paper_calib.empty()) {
    // A null result means the file couldn't be read, which is reported separately from a file that
    // was read but yields no homography.
    const nlohmann::json calib = common::read_json_file(o.paper_calib);
    if (calib.is_null()) return fail("tidak bisa membaca " + o.paper_calib.string());
    tuning.paper_H = vision::paper::homography_from_calib(calib);
    if (!tuning.paper_H) return fail(o.paper_calib.string() + " bukan kalibrasi kertas yang sah (butuh 4 titik)");
  }
  vision::ZoneSet zones;
  if (!o.zones.empty()) {
    // This read only serves to stop with a message when the file is unreadable; load_zones() is
    // then given the path, not the parsed JSON.
    if (common::read_json_file(o.zones).is_null()) return fail("tidak bisa membaca " + o.zones.string());
    zones.replace(vision::load_zones(o.zones));
  }
  if (vision::needs_paper(tuning.mode) && !tuning.paper_manual())
    std::cerr << "catatan: tanpa --paper-calib, sasaran kertas dicari dari keempat marker di video\n";

  // The live loop's clock is the steady clock; starting the video's times there keeps the gate's
  // first comparison (against a last shot at 0) exactly as in a live run.
  auto source = vision::FileSource::open(o.video, common::steady_seconds());
  if (!source) return fail("video tidak bisa dibuka: " + o.video.string());

  // One stage serves the whole video, so whatever it carries from frame to frame survives until
  // the end of the clip.
  vision::FrameStage stage;
  cv::Mat frame;
  double t = 0;
  int frames = 0, shots = 0;
  auto started = std::chrono::steady_clock::now();
  // Any status other than Frame ends the loop, so the end of the video and a failed read both lead
  // to the summary.
  while (source->read(frame, t) == vision::ReadStatus::Frame) {
    ++frames;
    const vision::FrameResult result = stage.process(frame, t, tuning, zones);
    // Comes after process() because it takes that call's result, along with the same frame, tuning
    // and zones.
    stage.finish(frame, result, tuning, zones);
    // One frame can yield several shots; each gets its own line with the same frame number and
    // time.
    for (const auto& shot : result.fired) {
      ++shots;
      if (o.json) {
        // Adding no indent to dump() keeps each shot on one line, so the output can be read line
        // by line. Times are rounded to milliseconds and positions to tenths: 1.23456 s becomes
        // 1.235 and x 312.34 becomes 312.3. The time printed is video_time(), since t starts from
        // the steady clock's reading.
        std::cout << nlohmann::ordered_json{{"frame", source->index()},
                                            {"t", std::round(source->video_time() * 1000.0) / 1000.0},
                                            {"x", std::round(shot.x * 10.0) / 10.0},
                                            {"y", std::round(shot.y * 10.0) / 10.0},
                                            {"value", shot.value}}
                         .dump()
                  << "\n";
      } else {
        std::printf("frame %6d  t %8.3f s  x %7.1f  y %7.1f  nilai %2lld\n", source->index(), source->video_time(),
                    shot.x, shot.y, static_cast<long long>(shot.value));
      }
    }
  }
  // Covers reading, detection and printing, but not opening the video.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Pushes out the shot lines before the summary, which goes through a C++ stream and, with
  // --json, to stderr so that stdout holds nothing but JSON.
  std::fflush(stdout);
  char summary[160];
  // The rate is guarded against a zero duration; 300 frames in 2.5 s give 120.0.
  std::snprintf(summary, sizeof summary, "%d tembakan dari %d frame dalam %.2f s (%.1f frame/s)", shots, frames,
                seconds, seconds > 0 ? frames / seconds : 0.0);
  (o.json ? std::cerr : std::cout) << summary << std::endl;
  // A video without shots still succeeds; only one that yielded no frame at all ends with status
  // 2.
  return frames > 0 ? 0 : fail("video tidak berisi frame yang bisa dibaca");
}
