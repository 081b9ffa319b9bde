// Serves the application for browser tests: `vorelin-test-server DATA_DIR` prints
// "PORT <n>" once it listens on a free loopback port, and serves until stdin closes or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "support/test_app.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorelin-test-server DATA_DIR\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  testsupport::TestApp server{std::filesystem::path(argv[1])};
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
