// Clients that are slow or never finish against the connection cap, and the listening port.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "web/connections.h"
#include "web/server.h"

namespace {

using testsupport::RawConnection;

}  // namespace

TEST(SlowClients, TricklingConnectionsDoNotStopTheServerNorEvictStreams) {
  testsupport::TestApp app;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";
  app.detector().publish_jpeg({0xFF, 0xD8, 0xFF, 0xD9});

  // Video viewers first, so they are the oldest connections when room must be made.
  std::vector<std::unique_ptr<RawConnection>> viewers;
  for (int i = 0; i < 4; ++i) {
    viewers.push_back(std::make_unique<RawConnection>(app.port()));
    ASSERT_TRUE(viewers.back()->send("GET /video_feed HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(viewers.back()->read_until(
        [](const std::string& r) { return testsupport::occurrences(r, "--frame") > 0; }, 10000));
  }

  // 200 connections (more than the server's cap of 128) sending one byte a second each; any the
  // server closes is opened again at once, so there are always 200 of them.
  const std::string request = "GET /api/version HTTP/1.1\r\n" + host + "\r\n";
  std::atomic<bool> trickling{true};
  std::atomic<bool> all_open{false};
  std::thread trickler([&] {
    std::vector<std::unique_ptr<RawConnection>> slow(200);
    std::vector<std::size_t> sent(slow.size(), 0);
    while (trickling) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (!slow[i] || slow[i]->peer_closed()) {
          slow[i] = std::make_unique<RawConnection>(app.port(), false);
          sent[i] = 0;
        }
        slow[i]->send(std::string_view(request).substr(sent[i]++ % request.size(), 1));
      }
      all_open = true;
      for (int t = 0; t < 10 && trickling; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The checks start once every slow connection has been opened (the handshakes may still run).
  testsupport::wait_until([&] { return all_open.load(); }, std::chrono::seconds(60));

  // Each on a new connection, for longer than a request head may take, so the server has also
  // closed slow heads by itself meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto version = app.client().Get("/api/version", {{"Connection", "close"}});
    auto page = app.client().Get("/sesi/baru", {{"Connection", "close"}});
    if (!version || version->status != 200 || !page || page->status != 200) break;
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  trickling = false;
  trickler.join();
  EXPECT_GE(answered, 10) << "the server stopped answering while slow clients held connections";

  // Being served, the streams were never closed to make room: the next frame reaches them all.
  app.detector().publish_jpeg({0xFF, 0xD8, 0xFF, 0xD9});
  for (auto& v : viewers) {
    const std::size_t before = testsupport::occurrences(v->received(), "--frame");
    EXPECT_TRUE(
        v->read_until([&](const std::string& r) { return testsupport::occurrences(r, "--frame") > before; }, 5000))
        << "a video viewer was cut off";
  }
}

TEST(ConnectionCap, RoomIsMadeAtOnceFromAClosingConnectionAndFromAnIdleOneOnlyOnceItStalled) {
  using web::Connections;
  using Clock = std::chrono::steady_clock;
  // A cap of one, taken by a connection in `phase`; the accept loop then has a second to start.
  // A connection that has just come is waiting or reading with its request on the way: shutting
  // it down would lose that request. One being served is never shut down; it leaves by itself.
  const struct {
    const char* name;
    Connections::Phase phase;
    bool shut_down;  // to make room
    bool at_once;    // before it has been in its phase for Connections::STALLED
  } cases[] = {
      {"closing", Connections::Phase::Closing, true, true},
      {"waiting", Connections::Phase::Waiting, true, false},
      {"reading", Connections::Phase::Reading, true, false},
      {"serving", Connections::Phase::Serving, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connections connections(1);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::atomic<bool> entered{false}, was_shut{false};
    Clock::time_point in_phase;
    connections.start([&] {
      const auto id = connections.enter(ends[0]);
      ASSERT_TRUE(id);
      connections.set_phase(*id, c.phase);
      in_phase = Clock::now();
      entered = true;
      // Shut down to make room, or (being served) done after a while of its own.
      const auto done = Clock::now() + Connections::STALLED + std::chrono::milliseconds(500);
      char byte;
      while (!was_shut && Clock::now() < done) {
        if (::recv(ends[0], &byte, 1, MSG_DONTWAIT) == 0) was_shut = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      connections.leave(*id);
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return entered.load(); }, std::chrono::seconds(10)));
    connections.start([] {});  // blocks until there is room
    const auto waited = Clock::now() - in_phase;
    EXPECT_EQ(was_shut.load(), c.shut_down);
    if (c.at_once)
      EXPECT_LT(waited, Connections::STALLED);
    else
      EXPECT_GE(waited, Connections::STALLED);
    connections.close_all();
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

TEST(Listening, ASecondServerOnTheSamePortFailsToBindAndTheFirstKeepsServing) {
  testsupport::TestApp app;
  web::ServerConfig config;
  config.port = app.port();
  web::Server second(config);
  std::string error;
  EXPECT_FALSE(second.bind(error)) << "two servers share the port and split its requests";
  EXPECT_NE(error.find("sudah dipakai"), std::string::npos) << error;

  auto c = app.client();
  for (int i = 0; i < 10; ++i) {
    auto res = c.Get("/api/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST(Listening, StopBeforeListenEndsListenAtOnce) {
  web::ServerConfig config;
  web::Server server(config);
  std::string error;
  ASSERT_TRUE(server.bind(error)) << error;
  server.stop();
  // A shutdown that comes before the serving thread reaches listen() must still end it.
  auto serving = std::async(std::launch::async, [&] { server.listen(); });
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
