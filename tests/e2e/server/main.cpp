// Serves the application for browser tests: `vorelin-test-server DATA_DIR [--firmware VERSION]`
// prints "PORT <n>" once it listens on a free loopback port, and serves until stdin closes or
// SIGTERM.
//
// --firmware VERSION: the application's releases come from a release server of this program
// (HTTPS on loopback, certificate and signing key made at start) that publishes a signed firmware
// image of that version and no application release, so the device tab can update a simulated
// board end to end. Without it the release settings are the build's own (empty).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/release_server.h"
#include "support/test_app.h"

namespace {

int usage() {
  std::cerr << "usage: vorelin-test-server DATA_DIR [--firmware VERSION]\n";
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
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--firmware")) return usage();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<testsupport::SigningKey> key;
  std::unique_ptr<testsupport::ReleaseServer> releases;
  std::optional<updates::ReleaseSettings> release;
  if (argc == 4) {
    key = std::make_unique<testsupport::SigningKey>();
    releases = std::make_unique<testsupport::ReleaseServer>();
    const std::string image = firmware_image();
    releases->set("/files/firmware.bin", 200, image);
    releases->set_firmware({{"version", argv[3]}, {"files", {{"ota", key->entry("/files/firmware.bin", image)}}}});
    releases->set_app(nullptr);
    release = testsupport::release_config(argv[1], *releases, *key).release;
  }

  testsupport::TestApp server{std::filesystem::path(argv[1]), true, release};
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
