// The board client against simulated boards on loopback ports: what reaches a board, in which
// order, what is dropped, what is printed, and how long it may take.
#include "boards/esp32_client.h"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "boards/client_support.h"
#include "boards/sim_board.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using Strings = std::vector<std::string>;

namespace {

struct Fixture {
  testsupport::TempDir dir;
  testsupport::FakeClock clock;
  testsupport::Lines lines;
  fs::path devices = dir / "devices.json";

  void write_devices(const json& list) { testsupport::write_file(devices, json{{"devices", list}}.dump()); }
  std::unique_ptr<boards::Esp32Client> make() {
    return std::make_unique<boards::Esp32Client>(devices, boards::Esp32Client::Options{clock.fn(), lines.sink()});
  }
};

}  // namespace

TEST(Esp32Client, HitsAreDebouncedPerDeviceAndChannel) {
  testsupport::SimBoard board;
  Fixture f;
  f.write_devices({{{"id", 1}, {"ip", board.address()}}});
  auto client = f.make();

  // Each accepted hit is let through before the next, so the queue's collapsing of repeated
  // commands for one channel does not hide what the repeat guard let pass.
  client->hit(1, 1);  // sent
  ASSERT_TRUE(client->wait_idle(20));
  f.clock.set(1000.5);
  client->hit(1, 1);  // 0.5 s later on the same channel: dropped
  client->hit(1, 2);  // another channel: sent
  ASSERT_TRUE(client->wait_idle(20));
  f.clock.set(1000.999);
  client->hit(1, 1);  // dropped
  f.clock.set(1001.0);
  client->hit(1, 1);  // 1.0 s after the last accepted one: sent
  f.clock.set(1001.5);
  client->hit(1, 1);  // measured from the accepted hit, not the dropped ones: dropped
  client->hit(9, 1);  // a board not in the list: accepted, never sent, never reported
  ASSERT_TRUE(client->wait_idle(20));

  EXPECT_EQ(board.requests(), (Strings{"POST /hit?ch=1", "POST /hit?ch=2", "POST /hit?ch=1"}));
  EXPECT_EQ(board.status()["channels"][1]["state"], "down");
  EXPECT_TRUE(f.lines.all().empty());
}

TEST(Esp32Client, VersionOneBoardDropsOtherChannelsWithOneLinePerLoad) {
  testsupport::SimBoard board({"--v1"});
  Fixture f;
  f.write_devices({{{"id", 1}, {"ip", board.address()}}});
  auto client = f.make();
  const std::string gagal = "[esp32] gagal hit device 1 ch=2 (" + board.address() + "): HTTP 404 bad_channel";
  const std::string lama = "[esp32] device 1 firmware lama (1 channel) \u2014 hit ch=2 diabaikan";

  // Until a status query says so, the board's firmware is unknown and channel 2 is tried.
  client->hit(1, 2);
  ASSERT_TRUE(client->wait_idle(20));
  auto st = client->status(1);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["legacy"], true);
  EXPECT_EQ((*st)["fw"], "1.4.2");

  f.clock.advance(5);
  client->hit(1, 2);                                 // dropped with a line
  client->hit(1, 3);                                 // dropped silently
  client->hit(1, 1);                                 // sent
  client->reset(1, std::optional<std::int64_t>(2));  // raises are never filtered by firmware kind
  ASSERT_TRUE(client->wait_idle(20));
  client->load_config();
  f.clock.advance(5);
  client->hit(1, 2);  // the reload re-arms the line
  ASSERT_TRUE(client->wait_idle(20));

  EXPECT_EQ(board.requests(), (Strings{"POST /hit?ch=2", "GET /status", "POST /hit?ch=1", "POST /reset?ch=2"}));
  EXPECT_EQ(f.lines.all(),
            (Strings{gagal, lama, "[esp32] gagal reset device 1 ch=2 (" + board.address() + "): HTTP 404 bad_channel",
                     lama}));
}

TEST(Esp32Client, StatusIsNormalisedForBothFirmwareKinds) {
  struct Case {
    std::string reply;  // the board's /status body
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // Version 1 board: every missing key takes its default, in the multi-channel shape.
      {R"({"ok":true,"state":"down"})",
       R"({"ok":true,"id":null,"fw":"1.x","rssi":null,"uptime_s":null,"state":"down","legacy":true,)"
       R"("channel_count":1,"active_channels":null,"channels":[{"ch":1,"enabled":true,"present":null,)"
       R"("state":"down","sensed":null,"health":"unknown","sense":"none","mv":null}]})"},
      // Keys the board sent are copied as they are, null included.
      {R"({"fw":null,"ok":false,"id":"papan-a","rssi":-70,"uptime_s":12})",
       R"({"ok":false,"id":"papan-a","fw":null,"rssi":-70,"uptime_s":12,"state":"up","legacy":true,)"
       R"("channel_count":1,"active_channels":null,"channels":[{"ch":1,"enabled":true,"present":null,)"
       R"("state":"up","sensed":null,"health":"unknown","sense":"none","mv":null}]})"},
      // Multi-channel board: its object unchanged, in its own key order, with legacy false.
      {R"({"zeta":1,"channels":[{"ch":1}],"legacy":"x","alpha":[2]})",
       R"({"zeta":1,"channels":[{"ch":1}],"legacy":false,"alpha":[2]})"},
      {R"({"channels":null})", R"({"channels":null,"legacy":false})"},
      // Not an object, not JSON, or deeper than any status: no status.
      {"[1,2]", std::nullopt},
      {"hallo", std::nullopt},
      {std::string(40, '[') + std::string(40, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    testsupport::SimBoard board({"--status-reply", c.reply});
    Fixture f;
    f.write_devices({{{"id", 4}, {"ip", board.address()}}});
    auto client = f.make();
    auto st = client->status(4);
    ASSERT_EQ(st.has_value(), c.expected.has_value());
    if (st) {
      EXPECT_EQ(st->dump(), *c.expected);
    }
  }

  // The simulator's own multi-channel reply comes back key for key.
  testsupport::SimBoard board({"--channels", "3", "--disconnected", "2"});
  Fixture f;
  f.write_devices({{{"id", 4}, {"ip", board.address()}}});
  auto st = f.make()->status(4);
  ASSERT_TRUE(st);
  Strings keys;
  for (const auto& [k, v] : st->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (Strings{"ok", "id", "fw", "rssi", "uptime_s", "channel_count", "active_channels", "channels", "legacy"}));
  EXPECT_EQ((*st)["active_channels"], 2);
  EXPECT_EQ((*st)["channels"][1]["health"], "disconnected");
}

TEST(Esp32Client, ResetAllReachesEveryEnabledBoardAndNoOther) {
  testsupport::SimBoard a, b, c, d;
  Fixture f;
  f.write_devices({{{"id", 1}, {"ip", a.address()}},
                   {{"id", 2}, {"ip", b.address()}, {"enabled", "false"}},  // text: still on
                   {{"id", 3}, {"ip", c.address()}, {"enabled", false}},
                   {{"id", 4}, {"ip", d.address()}, {"enabled", 0}}});
  auto client = f.make();
  EXPECT_EQ(client->enabled_ids(), (std::vector<std::int64_t>{1, 2}));

  client->reset_all();
  client->reset(1, std::optional<std::int64_t>(3));
  client->hit(3, 1);
  client->status(3);
  client->test(4, 1);
  ASSERT_TRUE(client->wait_idle(20));
  EXPECT_EQ(a.requests(), (Strings{"POST /reset", "POST /reset?ch=3"}));
  EXPECT_EQ(b.requests(), (Strings{"POST /reset"}));
  EXPECT_TRUE(c.requests().empty());
  EXPECT_TRUE(d.requests().empty());
  EXPECT_TRUE(f.lines.all().empty());
}

TEST(Esp32Client, StoredAddressesAreNormalisedBeforeThePathIsAdded) {
  testsupport::SimBoard board;
  const std::string port = std::to_string(board.port());
  for (const std::string& ip :
       {" 127.0.0.1:" + port + "/ ", "http://127.0.0.1:" + port + "//", "\t127.0.0.1:" + port + "///\n"}) {
    SCOPED_TRACE(ip);
    Fixture f;
    f.write_devices({{{"id", 2}, {"ip", ip}}});
    auto client = f.make();
    const std::size_t before = board.requests().size();
    client->hit(2, 2);
    ASSERT_TRUE(client->status(2));
    ASSERT_TRUE(client->wait_idle(20));
    Strings seen = board.requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
    std::sort(seen.begin(), seen.end());  // the hit and the status travel at once
    EXPECT_EQ(seen, (Strings{"GET /status", "POST /hit?ch=2"}));
    EXPECT_TRUE(f.lines.all().empty());
  }
}

TEST(Esp32Client, ABoardThatStaysDownIsReportedOnceUntilItAnswers) {
  const int port = testsupport::free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Fixture f;
  f.write_devices({{{"id", 5}, {"ip", address}}});
  auto client = f.make();

  client->hit(5, 1);
  client->hit(5, 2);
  client->reset(5, std::nullopt);
  client->reset(5, std::optional<std::int64_t>(2));
  ASSERT_TRUE(client->wait_idle(20));
  ASSERT_EQ(f.lines.all().size(), 1u);
  // Which command fails first depends on how many were still waiting when the first was taken
  // (a whole-board raise replaces every waiting one).
  EXPECT_EQ(f.lines.all()[0].rfind("[esp32] gagal ", 0), 0u) << f.lines.all()[0];
  EXPECT_NE(f.lines.all()[0].find(" device 5 ch="), std::string::npos) << f.lines.all()[0];
  EXPECT_NE(f.lines.all()[0].find("(" + address + "): "), std::string::npos) << f.lines.all()[0];

  {
    testsupport::SimBoard board({}, port);
    client->hit(5, 3);  // answered: the next failure is news again
    ASSERT_TRUE(client->wait_idle(20));
    EXPECT_EQ(board.requests(), (Strings{"POST /hit?ch=3"}));
    board.stop();
  }
  client->reset(5, std::nullopt);
  client->reset(5, std::nullopt);
  ASSERT_TRUE(client->wait_idle(20));
  ASSERT_EQ(f.lines.all().size(), 2u);
  EXPECT_EQ(f.lines.all()[1].rfind("[esp32] gagal reset device 5 ch=semua (" + address + "): ", 0), 0u);

  client->load_config();  // a reload re-arms the line as well
  client->hit(5, 4);
  ASSERT_TRUE(client->wait_idle(20));
  EXPECT_EQ(f.lines.count("[esp32] gagal "), 3u);
}

TEST(Esp32Client, BrokenAnswersAreBoundedInSizeAndTimeAndNamedOnce) {
  struct Case {
    Strings options;
    std::string reason;
  };
  const Case cases[] = {
      {{"--answer", "not-json"}, "jawaban bukan JSON"},     {{"--answer", "huge"}, "jawaban lebih dari 65536 byte"},
      {{"--answer", "endless"}, "waktu habis (1000 ms)"},   {{"--hang"}, "waktu habis (1000 ms)"},
      {{"--fail-rate", "1"}, "HTTP 500 simulated_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + (c.options.size() > 1 ? c.options[1] : ""));
    testsupport::SimBoard board(c.options);
    Fixture f;
    f.write_devices({{{"id", 1}, {"ip", board.address()}}});
    auto client = f.make();
    EXPECT_FALSE(client->status(1));
    EXPECT_FALSE(client->status(1));
    EXPECT_EQ(f.lines.all(), (Strings{"[esp32] status device 1 (" + board.address() + "): " + c.reason}));
  }

  // A probe of a channel that answers a failure or no JSON gives nothing.
  for (const Strings& options : {Strings{"--fail-rate", "1"}, Strings{"--answer", "not-json"}}) {
    testsupport::SimBoard board(options);
    Fixture f;
    f.write_devices({{{"id", 1}, {"ip", board.address()}}});
    EXPECT_FALSE(f.make()->test(1, 1));
  }
}

TEST(Esp32Client, BoardRefusalsAreFailuresAndProbesReturnTheBoardsReply) {
  testsupport::SimBoard board({"--disconnected", "2"});
  Fixture f;
  f.write_devices({{{"id", 1}, {"ip", board.address()}}});
  auto client = f.make();
  client->hit(1, 2);
  ASSERT_TRUE(client->wait_idle(20));
  EXPECT_EQ(f.lines.all(),
            (Strings{"[esp32] gagal hit device 1 ch=2 (" + board.address() + "): HTTP 409 channel_disconnected"}));

  EXPECT_EQ(client->test(1, 1)->dump(), R"({"ok":true,"ch":1,"verified":true})");
  EXPECT_EQ(client->test(1, 2)->dump(), R"({"ok":true,"ch":2,"verified":false})");
  EXPECT_FALSE(client->test(1, 9));  // 404 bad_channel
  EXPECT_FALSE(client->test(2, 1));  // not in the list
}

TEST(Esp32Client, ShutdownDropsTheQueueAndEndsARequestInFlight) {
  testsupport::SimBoard board({"--hang"});
  Fixture f;
  f.write_devices({{{"id", 1}, {"ip", board.address()}}});
  auto client = f.make();
  for (int ch = 1; ch <= 30; ++ch) client->hit(1, ch);  // 45 s of deadlines if drained
  ASSERT_TRUE(board.wait_for_requests(1));
  EXPECT_FALSE(client->wait_idle(0.1));

  auto done = std::async(std::launch::async, [&] { client.reset(); });
  // An upper bound for liveness, far above one request deadline (1.5 s).
  ASSERT_EQ(done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(board.requests().size(), 1u);
  // A request cut short by shutdown is not the board's fault: no failure and no pause is named
  // (only the queue's bound, which 30 channels pass).
  EXPECT_EQ(f.lines.count("gagal"), 0u);
  EXPECT_EQ(f.lines.count("ditahan"), 0u);
}

namespace {


}  // namespace

TEST(Esp32Client, AHangingBoardDelaysNoOtherAndIsPausedWithItsQueueBounded) {
  testsupport::SimBoard hanging({"--hang"}), healthy;
  Fixture f;
  f.write_devices({{{"id", 1}, {"ip", hanging.address()}}, {{"id", 2}, {"ip", healthy.address()}}});
  auto client = f.make();

  client->reset(1, std::nullopt);  // sent and held
  ASSERT_TRUE(hanging.wait_for_requests(1));
  for (int i = 0; i < 9; ++i) client->reset(1, std::nullopt);
  client->hit(2, 1);
  ASSERT_TRUE(healthy.wait_for_requests(1));
  // The healthy board got its knock-down while the hung request was still running (the hung
  // board is paused only once its deadline has passed).
  EXPECT_FALSE(client->paused(1));
  EXPECT_EQ(healthy.requests(), (Strings{"POST /hit?ch=1"}));
  EXPECT_EQ(client->queued(1), 1u);  // nine equal raises wait as one

  // After the time-out the board is paused: what waits is not sent, and its queue stays bounded.
  // (The pause is named just after it is set, on the board's own sender.)
  const std::string paused_line = "[esp32] device 1 tidak menjawab, perintah ditahan 2000 ms";
  ASSERT_TRUE(testsupport::wait_until([&] { return client->paused(1) && f.lines.count(paused_line) > 0; },
                                      std::chrono::seconds(10)));
  for (int ch = 1; ch <= 40; ++ch) client->hit(1, ch);
  EXPECT_EQ(client->queued(1), boards::MAX_QUEUED);
  client->reset(1, std::nullopt);  // a whole-board raise outdates every waiting command
  EXPECT_EQ(client->queued(1), 1u);
  EXPECT_EQ(hanging.requests().size(), 1u);
  EXPECT_EQ(f.lines.count("[esp32] gagal reset device 1 ch=semua"), 1u);
  EXPECT_EQ(f.lines.count(paused_line), 1u);
  EXPECT_EQ(f.lines.count("[esp32] antrian device 1 penuh"), 1u);

  // The healthy board is still served at once.
  f.clock.advance(5);
  client->hit(2, 1);
  ASSERT_TRUE(healthy.wait_for_requests(2));
  EXPECT_TRUE(client->paused(1));
}

TEST(Esp32Client, CommandsWaitingForOneBoardCollapseToTheLastWishPerChannel) {
  testsupport::SimBoard board({"--channels", "3", "--delay", "300"});
  Fixture f;
  f.write_devices({{{"id", 1}, {"ip", board.address()}}, {{"id", 7}, {"ip", board.address()}}});
  auto client = f.make();

  client->hit(1, 1);
  ASSERT_TRUE(testsupport::wait_until([&] { return client->queued(1) == 0 && !client->wait_idle(0); }, std::chrono::seconds(10)));  // in flight
  // The board's queue after each command, in the comments:
  client->reset(1, std::optional<std::int64_t>(2));  // waiting: reset ch2
  client->reset(1, std::optional<std::int64_t>(1));  // reset ch2, reset ch1
  client->reset(1, std::optional<std::int64_t>(1));  // reset ch2, reset ch1
  f.clock.advance(5);
  client->hit(1, 2);  // reset ch1, hit ch2
  EXPECT_EQ(client->queued(1), 2u);
  client->reset(1, std::nullopt);  // reset
  client->hit(1, 3);               // reset, hit ch3
  client->hit(7, 1);               // another board's queue
  EXPECT_EQ(client->queued(1), 2u);
  ASSERT_TRUE(client->wait_idle(20));

  Strings sent = board.requests();
  std::erase(sent, "POST /hit?ch=1");  // board 1's first and board 7's, in either order
  EXPECT_EQ(sent, (Strings{"POST /reset", "POST /hit?ch=3"}));
  EXPECT_EQ(board.count("POST /hit?ch=1"), 2u);
  EXPECT_TRUE(f.lines.all().empty());
}
