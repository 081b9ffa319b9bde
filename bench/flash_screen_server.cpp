// The server side of the flash-to-screen benchmark (flash_to_screen.mjs drives it):
//   flash_screen_server DATA_DIR
// Runs the whole application on a free loopback port with a paper session on the tablet camera,
// where the tablet is the stand-in scrcpy of the tests: it starts ffmpeg, which encodes the raw
// frames this program writes into a named pipe as H.264 in Matroska, as scrcpy records a tablet,
// into the capture pipe the application reads. The encoder holds no frame back (x264's zero
// latency tuning, every packet flushed), but the Matroska muxer writes each packet out only when
// the next one closes its cluster: one frame period of every figure is the stream's, as it would
// be with a recorder that writes Matroska the same way; the rest is the application's.
// (FFV1, which the tests stream, costs too much to encode and decode 30 times a second on a
// small machine: the pipe backs up and the delay measured is the backlog's.)
//
// Frames are written at 30 per second on the steady clock. Until told otherwise they are the
// generated infrared clip's frames before its first flash, over and over (a quiet target).
// Each line "GO" on stdin plays the whole clip once (seven flashes about a second apart) and
// then goes back to the quiet frames; for every flash it prints "FLASH <epoch ms>", the wall
// time just before the flash's first frame was written, and "DONE" after the clip. "PORT <n>"
// comes once the session runs. It ends when stdin closes.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/clock.h"
#include "scene/scene.h"
#include "support/tablet_standins.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "vision/detector.h"

namespace {

std::mutex out_m;  // the feeder and the main thread both print

void say(const std::string& line) {
  std::lock_guard lk(out_m);
  std::cout << line << std::endl;
}

// Writes all of `size` bytes; false once the reader has gone.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: flash_screen_server DATA_DIR\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);  // ffmpeg going away shows as a failed write
  const std::filesystem::path data_dir = argv[1];

  const scene::Scene clip(scene::standard_config(scene::Laser::ir));
  const std::vector<cv::Mat> frames = clip.frames();
  const int quiet_frames = clip.flashes().front().first_frame;
  const cv::Size size = clip.config().size;

  nlohmann::json points = nlohmann::json::array();
  for (const auto& c : clip.config().sheet_corners) points.push_back({c.x, c.y});
  testsupport::write_file(data_dir / "paper_calib.json", nlohmann::json{{"points", points}}.dump());

  testsupport::TempDir tools;
  const std::filesystem::path feed = tools / "feed.raw";
  if (::mkfifo(feed.c_str(), 0600) != 0) {
    std::cerr << "cannot make the feed pipe\n";
    return 1;
  }
  const std::string scrcpy =
      "if [ \"$n\" = 1 ]; then\n"
      "  exec ffmpeg -hide_banner -loglevel error -nostdin -f rawvideo -pix_fmt bgr24 -video_size " +
      std::to_string(size.width) + "x" + std::to_string(size.height) + " -framerate 30 -i '" + feed.string() +
      "' -c:v libx264 -preset ultrafast -tune zerolatency -crf 12 -flush_packets 1 -f matroska -y \"$out\"\n"
      "fi\n" +
      testsupport::scrcpy_never_opens();
  testsupport::TabletStandins standins(tools / "tools", "", scrcpy);

  testsupport::TestApp app(data_dir);
  app.detector().set_tablet_config(standins.config());
  app.detector().set_source_opener(nullptr);  // the real opener: the tablet

  std::atomic<int> go{0};
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const int fd = ::open(feed.c_str(), O_WRONLY);  // waits for ffmpeg
    if (fd < 0) return;
    constexpr std::chrono::microseconds kPeriod{33333};
    auto due = std::chrono::steady_clock::now();
    int quiet = 0;
    int playing = -1;  // index into the clip while it plays
    while (!stop) {
      if (playing < 0 && go > 0) {
        --go;
        playing = 0;
      }
      const int index = playing >= 0 ? playing : quiet++ % quiet_frames;
      if (playing >= 0) {
        const auto flash = clip.flash_at(index);
        if (flash && clip.flashes()[*flash].first_frame == index)
          say("FLASH " + std::to_string(static_cast<long long>(common::wall_seconds() * 1000.0)));
      }
      const cv::Mat& frame = frames[static_cast<std::size_t>(index)];
      if (!write_all(fd, frame.data, frame.total() * frame.elemSize())) break;
      if (playing >= 0 && ++playing == clip.frame_count()) {
        playing = -1;
        say("DONE");
      }
      due += kPeriod;
      std::this_thread::sleep_until(due);
    }
    ::close(fd);
  });

  auto c = app.client();
  auto start = c.Post("/sesi/mulai", "nama=Bench&target=kertas&tipe=free_fire", "application/x-www-form-urlencoded");
  const bool running = start && testsupport::wait_until([&] { return app.state()["cam"] == vision::STATUS_RUNNING; },
                                                        std::chrono::seconds(30));
  if (!running) {
    std::cerr << "the tablet camera did not start: " << app.state().dump() << "\n";
    std::_Exit(1);
  }
  say("PORT " + std::to_string(app.port()));

  std::string line;
  while (std::getline(std::cin, line))
    if (line == "GO") ++go;
  stop = true;
  feeder.join();
  c.Post("/sesi/selesai", "", "application/x-www-form-urlencoded");
  return 0;
}
