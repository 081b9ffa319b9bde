#include "vision/tablet.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common/utf8.h"
#include "platform/process.h"
#include "vision/tablet_source.h"
#include "vision/tablet_streamer.h"

namespace vision {

namespace {

constexpr int ATTEMPTS = 4;
constexpr double RELEASE_WAIT = 3.0;  // more seconds for the opening to end after the release
constexpr double RETRY_PAUSE = 2.0;   // after a failed attempt
constexpr std::chrono::seconds LIST_CONNECT_LIMIT{6};
constexpr std::chrono::seconds LIST_CAMERAS_LIMIT{15};

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// Opens the capture of one attempt, watched: an opening that has not ended after the config's
// `open_timeout` (or when the run stops) ends the streamer and releases the pipe, so the opening
// thread returns.
std::optional<tablet::StreamDecoder> open_capture(tablet::Streamer& streamer, common::StopSignal& run,
                                                  std::vector<std::unique_ptr<tablet::CaptureOpener>>& stuck) {
  auto opener = std::make_unique<tablet::CaptureOpener>(streamer.config().fifo);
  if (opener->wait(std::chrono::duration<double>(streamer.config().open_timeout).count(), run)) return opener->take();

  // A capture that opens after this point would read a stream that has just been ended.
  opener->abandon();
  streamer.end();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(RELEASE_WAIT);
  while (!opener->finished() && std::chrono::steady_clock::now() < deadline) {
    tablet::release_pipe(streamer.config().fifo);
    common::StopSignal never;
    opener->wait(0.02, never);
  }
  if (!opener->finished()) {
    std::cerr << "[tablet] pembukaan pipa belum selesai; ditunggu di belakang" << std::endl;
    stuck.push_back(std::move(opener));
  }
  return std::nullopt;
}

}  // namespace

std::string resolve_adb(const nlohmann::json& settings, const std::string& search_path, const std::string& home) {
  if (settings.is_object())
    if (auto it = settings.find("adb_path"); it != settings.end() && it->is_string())
      if (const auto& path = it->get_ref<const std::string&>(); exists(path)) return path;
  if (auto found = platform::find_program("adb", search_path)) return *found;
  std::vector<std::string> usual{"/opt/homebrew/bin/adb", "/usr/local/bin/adb"};
  if (!home.empty()) usual.push_back(home + "/Library/Android/sdk/platform-tools/adb");
  for (const auto& path : usual)
    if (exists(path)) return path;
  return "adb";
}

TabletConfig tablet_config_from(const nlohmann::json& settings, const std::string& home) {
  TabletConfig config;
  const char* path = std::getenv("PATH");
  config.adb = resolve_adb(settings, path ? path : "/usr/local/bin:/usr/bin:/bin", home);
  if (settings.is_object())
    if (auto it = settings.find("tablet_device"); it != settings.end() && it->is_string())
      config.device = it->get<std::string>();
  return config;
}

std::string streamer_pattern(const TabletConfig& config) { return std::filesystem::path(config.fifo).stem().string(); }

std::string tablet_attempt_status(int attempt) {
  return "menyalakan kamera IR (coba " + std::to_string(attempt) + "/" + std::to_string(ATTEMPTS) + ")...";
}

std::string tablet_silent_status(int attempt, const std::string& device) {
  return "tablet " + device + " belum menjawab \u2014 alamatnya bisa diubah di halaman Kalibrasi, panel Tablet; " +
         tablet_attempt_status(attempt);
}

std::vector<TabletCamera> parse_camera_list(std::string_view text) {
  static constexpr std::string_view kKey = "--camera-id=";
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };

  std::vector<TabletCamera> cameras;
  std::size_t from = 0;
  while ((from = text.find(kKey, from)) != std::string_view::npos) {
    std::size_t p = from + kKey.size();
    const std::size_t digits = p;
    while (p < text.size() && digit(text[p])) ++p;
    const std::size_t digits_end = p;
    while (p < text.size() && blank(text[p])) ++p;
    const bool shaped = digits_end > digits && p > digits_end && p < text.size() && text[p] == '(';
    const std::size_t close = shaped ? text.find(')', p + 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      ++from;  // not an entry here; the search goes on after this occurrence
      continue;
    }
    TabletCamera cam;
    const auto [end, ec] = std::from_chars(text.data() + digits, text.data() + digits_end, cam.id);
    if (ec == std::errc() && end == text.data() + digits_end) {
      cam.label = std::string(text.substr(p + 1, close - p - 1));
      cameras.push_back(std::move(cam));
    }
    from = close + 1;
  }
  return cameras;
}

std::vector<TabletCamera> list_tablet_cameras(const TabletConfig& config) {
  platform::SpawnOptions quiet;
  quiet.discard_output = true;
  quiet.new_group = true;
  platform::run({config.adb, "connect", config.device}, LIST_CONNECT_LIMIT, quiet);

  platform::SpawnOptions opts;
  opts.new_group = true;
  if (const std::string folder = tablet::adb_folder(config); !folder.empty())
    opts.env = platform::environment_with_path_front(folder);
  const platform::Captured listed =
      platform::run_capturing({"scrcpy", "-s", config.device, "--list-cameras"}, LIST_CAMERAS_LIMIT, opts);
  if (!listed.status) return {};
  const std::string text = listed.out + listed.err;
  if (!common::valid_utf8(text)) return {};
  return parse_camera_list(text);
}

Opened open_tablet(const TabletConfig& config, const SourceSpec& spec, OpenContext& ctx) {
  // Destroyed in reverse order on every way out: stuck openings are released and joined, the
  // keepalive ends, the streamer is ended.
  auto streamer = std::make_shared<tablet::Streamer>(config);
  auto keepalive = std::make_unique<tablet::Keepalive>(config, ctx.stop);
  std::vector<std::unique_ptr<tablet::CaptureOpener>> stuck;
  const int camera = spec.tablet_camera();

  // A tablet that is off or at another address otherwise shows only "coba n/4" for over a
  // minute: after a while the status says which address was tried and where to change it.
  // Destroyed first on every way out, so it never writes after the opening has ended.
  std::atomic<int> attempt_now{1};
  std::atomic<bool> silent{false};
  common::OwnedThread notice([&](common::StopSignal& own) {
    if (tablet::wait_for_stop(ctx.stop, &own, std::chrono::duration<double>(config.notice_after).count())) return;
    silent = true;
    ctx.set_status(tablet_silent_status(attempt_now, config.device));
  });

  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    if (ctx.stop.is_set()) return {};
    attempt_now = attempt;
    const bool was_silent = silent;
    ctx.set_status(was_silent ? tablet_silent_status(attempt, config.device) : tablet_attempt_status(attempt));
    // The notice may have been written just before the plain text above: say it again.
    if (!was_silent && silent) ctx.set_status(tablet_silent_status(attempt, config.device));
    if (streamer->start(camera, ctx.stop) == tablet::Streamer::Start::Launched) {
      if (auto cap = open_capture(*streamer, ctx.stop, stuck)) {
        return {std::make_unique<tablet::TabletSource>(streamer, std::move(keepalive), std::move(*cap), ctx.stop,
                                                       std::move(stuck))};
      }
    }
    streamer->end();
    if (ctx.stop.wait(RETRY_PAUSE)) return {};
  }
  return {};
}

}  // namespace vision
