// Serves the application for browser tests:
//   vorelin-test-server DATA_DIR [--firmware VERSION] [--camera WxH] [--linux-deb VERSION]
// prints "PORT <n>" once it listens on a free loopback port, and serves until stdin closes or
// SIGTERM.
//
// --firmware VERSION: the application's releases come from a release server of this program
// (HTTPS on loopback, certificate and signing key made at start) that publishes a signed firmware
// image of that version and no application release, so the device tab can update a simulated
// board end to end. Without it the release settings are the build's own (empty).
// --linux-deb VERSION: a packaged Linux install whose release server publishes a signed .deb of
// that version (and no firmware), so the update tab can download it and show the install command.
// --camera WxH: every detector run opens a still camera of that size showing the printed paper
// target at known corners (see still_scene), so a page test can click on a known picture.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "common/clock.h"
#include "support/release_server.h"
#include "support/test_app.h"
#include "vision/target_sheet.h"

namespace {

// The paper's corners in the still picture, as fractions of its width and height (top-left,
// top-right, bottom-right, bottom-left): slightly skewed, as a camera sees a sheet on a wall.
constexpr double kCorners[4][2] = {{0.30, 0.12}, {0.70, 0.14}, {0.69, 0.88}, {0.31, 0.86}};

cv::Mat still_scene(cv::Size size) {
  cv::Mat frame(size, CV_8UC3, cv::Scalar(40, 44, 48));
  const int side = 600;
  cv::Mat sheet = vision::target::render_sheet(side);
  const cv::Point2f from[4] = {{0, 0}, {float(side), 0}, {float(side), float(side)}, {0, float(side)}};
  cv::Point2f to[4];
  for (int i = 0; i < 4; ++i) to[i] = {float(kCorners[i][0] * size.width), float(kCorners[i][1] * size.height)};
  cv::warpPerspective(sheet, frame, cv::getPerspectiveTransform(from, to), size, cv::INTER_LINEAR,
                      cv::BORDER_TRANSPARENT);
  // A grid every 100 camera pixels, to judge positions by eye in screenshots.
  for (int x = 0; x < size.width; x += 100) cv::line(frame, {x, 0}, {x, 8}, cv::Scalar(200, 200, 200), 1);
  for (int y = 0; y < size.height; y += 100) cv::line(frame, {0, y}, {8, y}, cv::Scalar(200, 200, 200), 1);
  return frame;
}

// The same picture 30 times a second, until the run stops. Frames are paced on the steady clock
// and stamped with it, as a real camera source stamps its frames: a wall-clock step must not
// stall the camera or move the firing gate.
class StillCamera : public vision::FrameSource {
 public:
  explicit StillCamera(cv::Mat frame) : frame_(std::move(frame)) {}
  vision::ReadStatus read(cv::Mat& frame, double& t) override {
    constexpr std::chrono::microseconds kPeriod{33333};
    const auto now = std::chrono::steady_clock::now();
    // Each frame is due one period after the one before; a late reader is not made to catch up.
    next_ = next_ && *next_ + kPeriod > now ? *next_ + kPeriod : now + kPeriod;
    std::this_thread::sleep_until(*next_);
    frame = frame_.clone();  // the detector draws its overlays onto it
    t = common::steady_seconds();
    return vision::ReadStatus::Frame;
  }

 private:
  cv::Mat frame_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

std::optional<cv::Size> parse_size(const std::string& text) {
  int w = 0, h = 0;
  char x = 0;
  if (std::sscanf(text.c_str(), "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 64 || h < 64 || w > 4096 || h > 4096)
    return std::nullopt;
  return cv::Size(w, h);
}

}  // namespace

namespace {

int usage() {
  std::cerr << "usage: vorelin-test-server DATA_DIR [--firmware VERSION] [--camera WxH] [--linux-deb VERSION]\n";
  return 2;
}

// A firmware image that is not text, large enough for a board to report progress on.
std::string firmware_image() {
  std::string out(256 * 1024, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) return usage();
  std::optional<std::string> firmware;
  std::optional<std::string> linux_deb;
  std::optional<cv::Size> camera;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--firmware" && !firmware && !linux_deb)
      firmware = argv[i + 1];
    else if (option == "--linux-deb" && !linux_deb && !firmware)
      linux_deb = argv[i + 1];
    else if (option == "--camera" && !camera && (camera = parse_size(argv[i + 1])))
      continue;
    else
      return usage();
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<testsupport::SigningKey> key;
  std::unique_ptr<testsupport::ReleaseServer> releases;
  std::optional<updates::ReleaseSettings> release;
  if (firmware) {
    key = std::make_unique<testsupport::SigningKey>();
    releases = std::make_unique<testsupport::ReleaseServer>();
    const std::string image = firmware_image();
    releases->set("/files/firmware.bin", 200, image);
    releases->set_firmware({{"version", *firmware}, {"files", {{"ota", key->entry("/files/firmware.bin", image)}}}});
    releases->set_app(nullptr);
    release = testsupport::release_config(argv[1], *releases, *key).release;
  }
  if (linux_deb) {
    key = std::make_unique<testsupport::SigningKey>();
    releases = std::make_unique<testsupport::ReleaseServer>();
    const std::string deb = "!<arch>\ndebian-binary   a test package";
    const std::string url = "/files/vorelin_" + *linux_deb + "_amd64.deb";
    releases->set(url, 200, deb);
    releases->set_app({{"version", *linux_deb}, {"format", "linux-deb"}, {"file", key->entry(url, deb)}});
    releases->set_firmware(nullptr);
    release = testsupport::release_config(argv[1], *releases, *key).release;
  }

  testsupport::TestApp server{std::filesystem::path(argv[1]), true, release, true, linux_deb.has_value()};
  if (camera) {
    const cv::Mat scene = still_scene(*camera);
    server.detector().set_source_opener([scene](const vision::SourceSpec&, vision::OpenContext&) {
      return vision::Opened{std::make_unique<StillCamera>(scene), std::nullopt};
    });
  }
  std::cout << "PORT " << server.port() << std::endl;

  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    std::_Exit(0);
  }).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
