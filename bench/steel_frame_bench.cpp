// The frame worker's cost in steel mode when the popper boards never answer: every knock-down and
// every automatic stand-up goes to a board that accepts the connection and then says nothing. The
// frame path only queues the commands, so its time per frame must stay within 5 % of the same run
// without any board. Both runs print ms per frame; compare BM_Steel_NoBoard with
// BM_Steel_SilentBoard (run with --benchmark_repetitions=5 for medians).
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "boards/esp32_client.h"
#include "scene/scene.h"
#include "scene/stage_setup.h"
#include "vision/frame_stage.h"

namespace {

// A loopback port whose connections are accepted by the kernel and never read or answered.
class SilentBoard {
 public:
  SilentBoard() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentBoard() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

void run(benchmark::State& state, bool with_board) {
  cv::setNumThreads(1);
  scene::Scene clip(scene::standard_config(scene::Laser::ir, {800, 450}));
  const std::vector<cv::Mat> frames = clip.frames();
  vision::Tuning tuning = scene::stage_tuning(clip.config(), vision::Target::Campuran, true);
  tuning.auto_rearm = true;  // a hit-count challenge: plates fall and stand up all the time
  vision::ZoneSet zones;
  std::vector<vision::Zone> plates;
  std::int64_t channel = 1;
  for (const auto& f : clip.flashes())
    plates.push_back({static_cast<std::int64_t>(f.camera.x), static_cast<std::int64_t>(f.camera.y), 25, 1, channel++});
  zones.replace(plates);

  SilentBoard silent;
  const auto dir = std::filesystem::temp_directory_path() / ("vorelin-steel-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "devices.json")
      << nlohmann::json{{"devices", {{{"id", 1}, {"ip", "127.0.0.1:" + std::to_string(silent.port())}}}}}.dump();
  std::unique_ptr<boards::Esp32Client> client;
  if (with_board)
    client = std::make_unique<boards::Esp32Client>(dir / "devices.json",
                                                   boards::Esp32Client::Options{{}, [](const std::string&) {}});

  vision::FrameStage stage;
  std::size_t i = 0, commands = 0;
  cv::Mat frame;
  double busy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    frames[i % frames.size()].copyTo(frame);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto result = stage.process(frame, 1.7e9 + static_cast<double>(i) / clip.config().fps, tuning, zones);
    stage.finish(frame, result, tuning, zones, client.get());  // the zone changes go out as in a run
    commands += (result.fallen ? 1 : 0) + result.raised.size();
    auto jpeg = vision::encode_jpeg(frame);
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(jpeg.data());
    ++i;
  }
  state.counters["ms_per_frame"] = busy / static_cast<double>(state.iterations()) * 1000.0;
  state.counters["board_commands"] = static_cast<double>(commands);
  client.reset();  // drops what is still queued and ends the request in flight
  std::filesystem::remove_all(dir);
}

void BM_Steel_NoBoard(benchmark::State& state) { run(state, false); }
void BM_Steel_SilentBoard(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_Steel_NoBoard)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Steel_SilentBoard)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
