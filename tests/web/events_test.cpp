// The pushed event stream on a real socket: what a page receives, in which order, after a
// reconnect, while nothing happens, and what a closed tab leaves behind.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/processes.h"
#include "support/raw_http.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "web/event_hub.h"

using namespace std::chrono_literals;
using testsupport::RawConnection;

namespace {

struct Sse {
  std::uint64_t id = 0;
  std::string name;
  nlohmann::json data;
};

// The whole events in a stream's bytes so far (comments and the retry line left out).
std::vector<Sse> events_in(const std::string& received) {
  std::vector<Sse> out;
  std::size_t at = received.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  for (std::size_t end; (end = received.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string block = received.substr(at, end - at);
    Sse e;
    bool has_data = false;
    std::size_t line_at = 0;
    while (line_at <= block.size()) {
      std::size_t nl = block.find('\n', line_at);
      if (nl == std::string::npos) nl = block.size();
      const std::string line = block.substr(line_at, nl - line_at);
      if (line.rfind("id: ", 0) == 0) e.id = std::stoull(line.substr(4));
      if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) {
        e.data = nlohmann::json::parse(line.substr(6));
        has_data = true;
      }
      line_at = nl + 1;
    }
    if (has_data) out.push_back(std::move(e));
  }
  return out;
}

std::size_t heartbeats_in(const std::string& received) {
  std::size_t n = 0;
  for (auto pos = received.find("\n: "); pos != std::string::npos; pos = received.find("\n: ", pos + 1)) ++n;
  return n;
}

struct Stream {
  std::unique_ptr<RawConnection> conn;
  Stream(int port, const std::string& last_event_id = "") : conn(std::make_unique<RawConnection>(port)) {
    std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAccept: text/event-stream\r\n";
    if (!last_event_id.empty()) request += "Last-Event-ID: " + last_event_id + "\r\n";
    EXPECT_TRUE(conn->send(request + "\r\n"));
  }
  // Waits for at least `n` events; answers those there are.
  std::vector<Sse> wait_events(std::size_t n) {
    conn->read_until([n](const std::string& r) { return events_in(r).size() >= n; }, 10000);
    return events_in(conn->received());
  }
};

}  // namespace

TEST(EventStream, StartsWithTheStateThenSendsEveryChangeOnceInOrder) {
  testsupport::TestApp app;
  web::EventHub& hub = app.app().events();
  Stream s(app.port());
  auto first = s.wait_events(1);
  ASSERT_EQ(first.size(), 1u) << s.conn->received();
  EXPECT_NE(s.conn->received().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(first[0].name, "sesi");
  EXPECT_EQ(first[0].data["aktif"], false);
  EXPECT_EQ(first[0].id, hub.last_id());

  for (int i = 1; i <= 5; ++i) hub.publish(i % 2 ? "kamera" : "aba", {{"n", i}});
  auto all = s.wait_events(6);
  ASSERT_EQ(all.size(), 6u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, all[i - 1].id + 1);
    EXPECT_EQ(all[i].data["n"], static_cast<int>(i));
    EXPECT_EQ(all[i].name, i % 2 ? "kamera" : "aba");
  }
}

// What the app itself produces: a shot is pushed with its value and time (and whatever else its
// record holds) before the session state that counts it; a camera change as `kamera`.
TEST(EventStream, ShotsSessionAndCameraChangesArePushed) {
  testsupport::TestApp app;
  app.calibrate_paper();
  Stream s(app.port());
  ASSERT_EQ(s.wait_events(1).size(), 1u);
  auto c = app.client();
  ASSERT_EQ(c.Post("/sesi/mulai", "target=kertas", "application/x-www-form-urlencoded")->status, 302);
  auto hit = c.Post("/api/hit", R"({"nilai": 9})", "application/json");
  ASSERT_TRUE(hit && hit->status == 200);

  ASSERT_TRUE(s.conn->read_until(
      [](const std::string& r) {
        for (const auto& e : events_in(r))
          if (e.name == "sesi" && e.data.value("jumlah", 0) == 1) return true;
        return false;
      },
      10000))
      << s.conn->received();
  auto all = events_in(s.conn->received());
  std::size_t shot = all.size(), counted = all.size(), camera = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == "tembakan" && shot == all.size()) shot = i;
    if (all[i].name == "sesi" && all[i].data.value("jumlah", 0) == 1 && counted == all.size()) counted = i;
    if (all[i].name == "kamera" && camera == all.size()) camera = i;
  }
  ASSERT_LT(shot, all.size());
  EXPECT_LT(shot, counted);
  EXPECT_EQ(all[shot].data["nilai"], 9);
  EXPECT_TRUE(all[shot].data.contains("t"));
  EXPECT_EQ(all[shot].data["nomor"], 1);
  EXPECT_EQ(all[counted].data["skor"], 9);
  ASSERT_LT(camera, all.size());  // the session's run started the camera
  EXPECT_TRUE(all[camera].data["cam"].is_string());
}

TEST(EventStream, AReconnectResumesAfterItsLastIdWithoutLossOrDuplicates) {
  testsupport::TestApp app;
  web::EventHub& hub = app.app().events();
  std::uint64_t last_seen = 0;
  {
    Stream s(app.port());
    ASSERT_EQ(s.wait_events(1).size(), 1u);
    hub.publish("kamera", {{"n", 1}});
    hub.publish("kamera", {{"n", 2}});
    auto got = s.wait_events(3);
    ASSERT_EQ(got.size(), 3u);
    last_seen = got.back().id;
  }  // the tab drops its connection
  for (int i = 3; i <= 5; ++i) hub.publish("kamera", {{"n", i}});

  Stream again(app.port(), std::to_string(last_seen));
  auto got = again.wait_events(3);
  ASSERT_EQ(got.size(), 3u) << again.conn->received();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].id, last_seen + 1 + i);
    EXPECT_EQ(got[i].data["n"], 3 + i);
  }
  hub.publish("aba", {{"n", 6}});
  got = again.wait_events(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].data["n"], 6);

  // Too far behind (the ring has moved on), or an id this run never gave: the state afresh.
  for (int i = 0; i < 600; ++i) hub.publish("kamera", {{"n", i}});
  for (const std::string& id : {std::to_string(last_seen), std::string("99999999")}) {
    Stream late(app.port(), id);
    auto state = late.wait_events(1);
    ASSERT_EQ(state.size(), 1u) << id;
    EXPECT_EQ(state[0].name, "sesi") << id;
    EXPECT_EQ(state[0].id, hub.last_id()) << id;
  }
}

TEST(EventStream, AnIdleStreamSendsHeartbeatsOnly) {
  testsupport::TestApp app;
  app.app().events().set_heartbeat(50ms);
  Stream s(app.port());
  ASSERT_TRUE(s.conn->read_until([](const std::string& r) { return heartbeats_in(r) >= 3; }, 10000))
      << s.conn->received();
  EXPECT_EQ(events_in(s.conn->received()).size(), 1u);  // the state at the start, nothing else
}

// Every stream holds a slot under the stream cap: a closed tab frees its slot soon, and so its
// thread; a full cap refuses at once.
TEST(EventStream, ClosedTabsEndTheirStreams) {
  testsupport::TestApp app;
  const std::size_t cap = app.app().server().config().max_streams;
  std::vector<std::unique_ptr<Stream>> tabs;
  for (std::size_t i = 0; i < cap; ++i) {
    tabs.push_back(std::make_unique<Stream>(app.port()));
    ASSERT_EQ(tabs.back()->wait_events(1).size(), 1u) << i;
  }
  Stream refused(app.port());
  ASSERT_TRUE(refused.conn->read_to_close(10000));
  EXPECT_EQ(testsupport::status_of(refused.conn->received()), 503);

  tabs.clear();  // every tab closed; nothing is published that a write could notice them by
  // Each closed stream gives its slot back soon after: the cap fills up again.
  for (std::size_t i = 0; i < cap; ++i) {
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          auto tab = std::make_unique<Stream>(app.port());
          if (tab->wait_events(1).size() != 1) return false;  // refused: a slot is still held
          tabs.push_back(std::move(tab));
          return true;
        },
        10s))
        << i;
  }
}

// An event that costs something to build is built only while a stream listens. One nobody heard
// still takes its id, so a page resuming from before it is not told "nothing happened": it gets
// the whole state instead.
TEST(EventHub, CostlyEventsAreBuiltOnlyForListenersAndAMissedOneResetsResumers) {
  web::EventHub hub;
  int built = 0;
  const auto build = [&] {
    ++built;
    return nlohmann::json{{"n", built}};
  };
  hub.publish("kamera", {{"n", 0}});
  const std::uint64_t before = hub.last_id();
  EXPECT_EQ(hub.publish_heard("tembakan", build), 0u);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(hub.last_id(), before + 1);
  EXPECT_TRUE(hub.after(before, 0ms).gap);
  EXPECT_FALSE(hub.after(hub.last_id(), 0ms).gap);

  {
    const auto stream = hub.listen();
    EXPECT_EQ(hub.listeners(), 1u);
    const std::uint64_t id = hub.publish_heard("tembakan", build);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(id, before + 2);
    const auto batch = hub.after(before + 1, 0ms);
    EXPECT_FALSE(batch.gap);
    ASSERT_EQ(batch.events.size(), 1u);
    EXPECT_EQ(batch.events[0].data, R"({"n":1})");
  }
  EXPECT_EQ(hub.listeners(), 0u);
}

// Shots from two sources at once (the camera and a page) reach a listening page numbered in the
// order of their ids; shots nobody listened to reach a page that resumes later as the state.
TEST(EventStream, ShotsLandingAtOnceArriveInOrderAndUnheardOnesComeAsTheState) {
  testsupport::TestApp app;
  web::EventHub& hub = app.app().events();
  app.calibrate_paper();
  auto c = app.client();
  ASSERT_EQ(c.Post("/sesi/mulai", "target=kertas", "application/x-www-form-urlencoded")->status, 302);
  constexpr int kThreads = 2, kEach = 8, kShots = kThreads * kEach;
  std::uint64_t last_seen = 0;
  {
    Stream s(app.port());
    // The state first; the camera's own status (it fails to open here) may come with it.
    ASSERT_GE(s.wait_events(1).size(), 1u);
    std::vector<std::thread> sources;
    for (int i = 0; i < kThreads; ++i)
      sources.emplace_back([&] {
        auto own = app.client();
        for (int k = 0; k < kEach; ++k) own.Post("/api/hit", R"({"nilai": 7})", "application/json");
      });
    for (auto& t : sources) t.join();
    ASSERT_TRUE(s.conn->read_until(
        [](const std::string& r) {
          int shots = 0;
          for (const auto& e : events_in(r)) shots += e.name == "tembakan";
          return shots >= kShots;
        },
        10000))
        << s.conn->received();
    std::vector<int> numbers;
    std::uint64_t id = 0;
    for (const auto& e : events_in(s.conn->received())) {
      EXPECT_GT(e.id, id);
      id = e.id;
      if (e.name != "tembakan") continue;
      numbers.push_back(e.data["nomor"]);
      EXPECT_EQ(e.data["skor"], 7 * numbers.back());
    }
    std::vector<int> want(kShots);
    for (int i = 0; i < kShots; ++i) want[i] = i + 1;
    EXPECT_EQ(numbers, want);
    last_seen = id;
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return hub.listeners() == 0; }, 10s));
  ASSERT_EQ(c.Post("/api/hit", R"({"nilai": 5})", "application/json")->status, 200);

  Stream again(app.port(), std::to_string(last_seen));
  auto got = again.wait_events(1);
  std::erase_if(got, [](const Sse& e) { return e.name == "kamera"; });
  ASSERT_EQ(got.size(), 1u) << again.conn->received();
  EXPECT_EQ(got[0].name, "sesi");
  EXPECT_EQ(got[0].data["jumlah"], kShots + 1);
  EXPECT_EQ(got[0].id, hub.last_id());
}
