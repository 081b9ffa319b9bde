#include "vision/tablet_setup.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "common/utf8.h"
#include "platform/process.h"
#include "vision/tablet_streamer.h"

namespace vision::tablet_setup {

namespace {

using std::chrono::milliseconds;

// Each step's own limit; the caller's deadline cuts them shorter.
constexpr milliseconds kPairLimit{10000};
constexpr milliseconds kConnectLimit{8000};
constexpr milliseconds kVersionLimit{3000};
constexpr milliseconds kListLimit{12000};
constexpr std::size_t kDetailChars = 200;  // of a program's own message in our error text

constexpr const char* kInstallAdb = "sudo apt install adb";
constexpr const char* kInstallScrcpy = "scrcpy 2.2 atau lebih baru";
constexpr std::array<int, 3> kMinScrcpy{2, 2, 0};  // the first with the camera as a video source

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool ipv4_shaped(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; });
}

bool valid_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool valid_hostname(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

milliseconds left_until(Clock::time_point deadline, milliseconds limit) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::clamp(left, milliseconds{0}, limit);
}

std::string seconds_text(milliseconds ms) { return std::to_string((ms.count() + 999) / 1000); }

// The last line a program wrote, shortened, for our error text; "" when it wrote nothing usable.
std::string program_detail(const platform::Captured& run) {
  std::string_view text = trim_blanks(run.err.empty() ? run.out : run.err);
  if (text.empty()) text = trim_blanks(run.out);
  if (const auto nl = text.rfind('\n'); nl != std::string_view::npos) text = trim_blanks(text.substr(nl + 1));
  std::string detail(text.substr(0, kDetailChars));
  return common::valid_utf8(detail) ? detail : "";
}

std::string with_detail(const std::string& head, const platform::Captured& run) {
  const std::string detail = program_detail(run);
  return detail.empty() ? head : head + ": " + detail;
}

Failure adb_missing(const Tools& tools) {
  const std::string where = tools.adb.find('/') != std::string::npos ? " di " + tools.adb : "";
  return {"adb",
          "Program adb tidak ditemukan" + where + ". Pasang dengan: " + kInstallAdb +
              " (atau isi lokasi program adb di panel Tablet).",
          kInstallAdb};
}

// The adb program, or the failure naming it.
std::optional<std::string> find_adb(const Tools& tools, Outcome& outcome) {
  auto found = platform::find_program(tools.adb, tools.search_path);
  if (!found) {
    outcome.failure = adb_missing(tools);
    return std::nullopt;
  }
  outcome.adb = *found;
  return found;
}

// scrcpy runs adb itself and must find the same one: adb's folder leads its PATH.
platform::SpawnOptions scrcpy_options(const std::string& adb) {
  platform::SpawnOptions opts;
  opts.new_group = true;
  TabletConfig config;
  config.adb = adb;
  if (const std::string folder = tablet::adb_folder(config); !folder.empty())
    opts.env = platform::environment_with_path_front(folder);
  return opts;
}

// The scrcpy program when it is there and new enough; otherwise the failure saying what to install.
std::optional<std::string> check_scrcpy(const Tools& tools, const std::string& adb, Clock::time_point deadline,
                                        Outcome& outcome) {
  TabletConfig config;
  config.adb = adb;
  const std::string folder = tablet::adb_folder(config);
  auto found = platform::find_program("scrcpy", folder.empty() ? tools.search_path : folder + ":" + tools.search_path);
  if (!found) {
    outcome.failure = Failure{"scrcpy",
                              std::string("Program scrcpy tidak ditemukan. Pasang ") + kInstallScrcpy +
                                  " (Debian: sudo apt install scrcpy bila versinya sudah 2.2 atau lebih baru).",
                              kInstallScrcpy};
    return std::nullopt;
  }
  const platform::Captured run =
      platform::run_capturing({*found, "--version"}, left_until(deadline, kVersionLimit), scrcpy_options(adb));
  const auto version = run.status ? parse_scrcpy_version(run.out + run.err) : std::nullopt;
  if (!version) {
    outcome.failure =
        Failure{"scrcpy", std::string("Versi scrcpy tidak terbaca (scrcpy --version). Pasang ") + kInstallScrcpy + ".",
                kInstallScrcpy};
    return std::nullopt;
  }
  const std::string text =
      std::to_string((*version)[0]) + "." + std::to_string((*version)[1]) + "." + std::to_string((*version)[2]);
  outcome.scrcpy_version = text;
  if (*version < kMinScrcpy) {
    outcome.failure =
        Failure{"scrcpy", "scrcpy " + text + " terlalu lama untuk kamera tablet. Pasang " + kInstallScrcpy + ".",
                kInstallScrcpy};
    return std::nullopt;
  }
  return found;
}

bool said_connected(const std::string& text) {
  // adb answers "connected to X" or "already connected to X", and exits 0 on some failures too
  // ("failed to connect to X", "cannot connect to X").
  return text.find("connected to") != std::string::npos && text.find("failed") == std::string::npos &&
         text.find("cannot") == std::string::npos && text.find("unable") == std::string::npos;
}

// One adb step: its own limit cut short by the caller's deadline, in a process group of its own
// so a time-out also ends the adb server it may have started. A step that did not end in time
// fails as `step` with the text `late` gives for the seconds waited, and answers nothing.
std::optional<platform::Captured> run_adb_step(const std::vector<std::string>& argv,
                                               const std::optional<std::string>& input, milliseconds own_limit,
                                               Clock::time_point deadline, const char* step,
                                               const std::function<std::string(const std::string&)>& late,
                                               Outcome& outcome) {
  const milliseconds limit = left_until(deadline, own_limit);
  platform::SpawnOptions opts;
  opts.new_group = true;
  platform::Captured run =
      input ? platform::run_with_input(argv, *input, limit, opts) : platform::run_capturing(argv, limit, opts);
  if (!run.status) {
    outcome.failure = Failure{step, late(seconds_text(limit)), ""};
    return std::nullopt;
  }
  return run;
}

// `adb connect` as one step; true when the tablet is connected.
bool run_connect(const std::string& adb, const std::string& address, Clock::time_point deadline, Outcome& outcome) {
  const auto ran = run_adb_step(
      {adb, "connect", address}, std::nullopt, kConnectLimit, deadline, "sambung",
      [&](const std::string& seconds) {
        return "Tablet di " + address + " tidak menjawab dalam " + seconds +
               " detik. Pastikan tablet menyala, Debug nirkabel aktif, dan alamat serta "
               "port-nya sama dengan yang tertulis di tablet.";
      },
      outcome);
  if (!ran) return false;
  const platform::Captured& run = *ran;
  if (*run.status != 0 || !said_connected(run.out + run.err)) {
    outcome.failure = Failure{"sambung",
                              with_detail("Tablet di " + address + " tidak bisa disambungkan", run) +
                                  ". Pastikan tablet menyala, Debug nirkabel aktif, dan alamat serta port-nya sama "
                                  "dengan yang tertulis di tablet (bukan port pairing).",
                              ""};
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse_address(std::string_view text) {
  text = trim_blanks(text);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
  int number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  if (number < 1 || number > 65535) return std::nullopt;
  // A name made of digits and dots only is meant as an address and must be a whole one.
  if (ipv4_shaped(host) ? !valid_ipv4(host) : !valid_hostname(host)) return std::nullopt;
  return std::string(host) + ":" + std::to_string(number);
}

bool valid_pairing_code(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), is_digit);
}

std::optional<std::array<int, 3>> parse_scrcpy_version(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  constexpr std::string_view kName = "scrcpy ";
  if (line.substr(0, kName.size()) != kName) return std::nullopt;
  line.remove_prefix(kName.size());
  std::array<int, 3> v{0, 0, 0};
  std::size_t parts = 0;
  while (parts < v.size()) {
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v[parts]);
    if (ec != std::errc()) break;
    ++parts;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    if (line.empty() || line.front() != '.') break;
    line.remove_prefix(1);
  }
  // Major and minor are required; "scrcpy 2.2" has no patch number.
  if (parts < 2) return std::nullopt;
  return v;
}

Outcome pair(const Tools& tools, const std::string& address, const std::string& code, Clock::time_point deadline) {
  Outcome outcome;
  const auto adb = find_adb(tools, outcome);
  if (!adb) return outcome;
  // The code goes to adb's prompt on standard input: an argument would be readable by every
  // user of this machine in the process list.
  const auto ran = run_adb_step(
      {*adb, "pair", address}, code + "\n", kPairLimit, deadline, "pasang",
      [&](const std::string& seconds) {
        return "Pairing dengan " + address + " tidak dijawab dalam " + seconds +
               " detik. Periksa alamat dan port pairing yang tertulis di tablet.";
      },
      outcome);
  if (!ran) return outcome;
  const platform::Captured& run = *ran;
  const std::string text = run.out + run.err;
  if (text.find("unknown command") != std::string::npos) {
    outcome.failure = Failure{"adb",
                              "Program adb ini belum mengenal pairing nirkabel. Pasang adb yang lebih baru "
                              "(platform-tools 30 atau lebih baru; Debian: sudo apt install adb).",
                              kInstallAdb};
  } else if (*run.status != 0 || text.find("Successfully paired") == std::string::npos) {
    outcome.failure = Failure{"pasang",
                              with_detail("Pairing dengan " + address + " gagal", run) +
                                  ". Periksa alamat, port pairing dan kode enam angka di tablet (Opsi pengembang "
                                  "\u203a Debug nirkabel \u203a Sambungkan dengan kode pairing).",
                              ""};
  }
  return outcome;
}

Outcome connect(const Tools& tools, const std::string& address, Clock::time_point deadline) {
  Outcome outcome;
  const auto adb = find_adb(tools, outcome);
  if (!adb || !run_connect(*adb, address, deadline, outcome)) return outcome;
  // The address works; a scrcpy that cannot run the camera is worth saying now, not at the run.
  Outcome scrcpy;
  check_scrcpy(tools, *adb, deadline, scrcpy);
  if (scrcpy.failure) outcome.warning = scrcpy.failure->error;
  outcome.scrcpy_version = scrcpy.scrcpy_version;
  return outcome;
}

Outcome test(const Tools& tools, const std::string& address, Clock::time_point deadline) {
  Outcome outcome;
  const auto adb = find_adb(tools, outcome);
  if (!adb) return outcome;
  const auto scrcpy = check_scrcpy(tools, *adb, deadline, outcome);
  if (!scrcpy || !run_connect(*adb, address, deadline, outcome)) return outcome;
  const milliseconds limit = left_until(deadline, kListLimit);
  const platform::Captured run =
      platform::run_capturing({*scrcpy, "-s", address, "--list-cameras"}, limit, scrcpy_options(*adb));
  const std::string text = run.out + run.err;
  if (run.status && common::valid_utf8(text)) outcome.cameras = parse_camera_list(text);
  if (outcome.cameras.empty()) {
    const std::string head =
        run.status ? "Tablet di " + address + " tersambung, tetapi scrcpy tidak memberi daftar kamera"
                   : "Tablet di " + address + " tidak memberi daftar kamera dalam " + seconds_text(limit) + " detik";
    outcome.failure = Failure{"uji",
                              (run.status ? with_detail(head, run) : head) +
                                  ". Pastikan layar tablet tidak terkunci dan izinkan debug USB bila tablet bertanya.",
                              ""};
  }
  return outcome;
}

}  // namespace vision::tablet_setup
