// The whole program with boards that never answer: commands pile up behind a hung request and a
// probe holds a request thread, yet SIGTERM still ends the process at once with status 0.
#include <csignal>
#include <future>

#include <gtest/gtest.h>

#include "boards/sim_board.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BoardShutdown, SigtermEndsTheProgramWhileBoardsHang) {
  testsupport::SimBoard board({"--hang"});
  testsupport::TempDir dir;
  const fs::path data = dir / "checkout" / "data";
  fs::create_directories(data);
  testsupport::write_file(data / "devices.json", R"({"devices": [{"id": 1, "ip": ")" + board.address() + R"("}]})");
  const fs::path bin = testsupport::make_standins(dir / "bin", {"xdg-open", "pkill"});
  auto served = testsupport::serve_on_free_port(
      [&](int port) {
        return testsupport::start_program({dir / "checkout", dir / "home", bin, dir / "output.txt"}, port);
      },
      [&] { return testsupport::read_file(dir / "output.txt"); }, 20s);
  const int port = served.port;
  ASSERT_NE(port, 0) << testsupport::read_file(dir / "output.txt");
  testsupport::Child& app = *served.child;

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  for (int ch = 1; ch <= 8; ++ch)
    ASSERT_EQ(
        c.Post("/api/popper/hit", "{\"device_id\": 1, \"ch\": " + std::to_string(ch) + "}", "application/json")->status,
        200);
  ASSERT_TRUE(board.wait_for_requests(1));
  auto probe = std::async(std::launch::async, [port] {
    httplib::Client p("127.0.0.1", port);
    p.set_read_timeout(10, 0);
    return p.Post("/api/popper/test", R"({"device_id": 1, "ch": 1})", "application/json");
  });
  ASSERT_TRUE(board.wait_for_requests(2));  // the probe is held by the board too

  app.signal(SIGTERM);
  // Far above the one-request deadlines involved; a program that waited for its queue or its
  // probe would need tens of seconds.
  EXPECT_EQ(app.wait(8s), 0);
  probe.wait();
}
