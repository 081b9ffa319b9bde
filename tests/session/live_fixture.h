// One live session over a detector whose cameras open nothing, on a clock the test moves, with a
// fresh database: what the scoring and drill tests share.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite.h"
#include "session/db.h"
#include "session/live.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vision/detector.h"

namespace testsupport {

struct LiveFixture {
  TempDir dir;
  std::atomic<double> clock{1000.0};   // also read by the finishing thread
  std::atomic<double> wall_step{0.0};  // how far the wall clock has been set away from `clock`
  vision::Detector detector{dir.path()};
  session::Live live{
      detector, dir.path(), dir.path() / "vorelin.db",
      common::Clocks{[this] { return clock.load(); }, [this] { return clock.load() + wall_step.load(); }}};

  LiveFixture() {
    detector.set_command_runner([](const std::vector<std::string>&) {});
    detector.set_source_opener([](const vision::SourceSpec&, vision::OpenContext&) { return vision::Opened{}; });
    session::init_db(dir.path() / "vorelin.db");
  }
  ~LiveFixture() { detector.stop(); }

  nlohmann::json state() { return nlohmann::json::parse(live.state_dict().dump()); }
  nlohmann::json rows() {
    sql::Db db(dir.path() / "vorelin.db");
    auto st = db.prepare("SELECT * FROM sesi ORDER BY id");
    nlohmann::json out = nlohmann::json::array();
    while (st.step()) out.push_back(st.row());
    return out;
  }
  // The automatic finish stores on its own thread.
  nlohmann::json wait_rows(std::size_t n) {
    testsupport::wait_until([&] { return rows().size() >= n; }, std::chrono::seconds(15));
    return rows();
  }
};

}  // namespace testsupport
