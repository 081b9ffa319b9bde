// Streamed answers against the rest of the server: viewers beyond the stream cap are refused at
// once, and pages and API calls keep answering however many viewers are watching.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/processes.h"
#include "support/raw_http.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;

// A server with the default caps, one endless stream (a short part every 20 ms, like a video
// feed), a JSON route and a page.
class StreamingServer {
 public:
  StreamingServer() {
    server_ = std::make_unique<web::Server>(web::ServerConfig{});
    server_->get_raw("/tonton", [this](const httplib::Request&, web::StreamAnswer& res) {
      res.set_content_provider("multipart/x-mixed-replace; boundary=frame",
                               [this](std::size_t, httplib::DataSink& sink) {
                                 static constexpr char kPart[] = "--frame\r\nContent-Type: text/plain\r\n\r\nx\r\n";
                                 if (!sink.write(kPart, sizeof kPart - 1)) return false;
                                 std::this_thread::sleep_for(20ms);
                                 return server_->serving();
                               });
    });
    server_->get("/api/state", [](web::Ctx& c) { c.json({{"ok", true}}); });
    server_->get("/", [](web::Ctx& c) { c.res.set_content("<p>beranda</p>", "text/html; charset=utf-8"); });
    std::string error;
    if (!server_->bind(error)) throw std::runtime_error(error);
    serving_ = std::thread([this] { server_->listen(); });
  }
  ~StreamingServer() {
    server_->stop();
    serving_.join();
  }
  int port() const { return server_->port(); }
  std::size_t max_streams() const { return server_->config().max_streams; }
  std::string watch_request() const {
    return "GET /tonton HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n";
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(2, 0);
    return c;
  }

 private:
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
};

std::size_t parts(const std::string& received) {
  std::size_t n = 0;
  for (auto at = received.find("--frame"); at != std::string::npos; at = received.find("--frame", at + 1)) ++n;
  return n;
}

bool streaming(const std::string& r) { return parts(r) > 0; }
bool refused(const std::string& r) {
  return testsupport::status_of(r) == 503 && r.find("\r\n\r\n") != std::string::npos;
}

}  // namespace

TEST(Streams, ViewersBeyondTheCapAreRefusedAtOnceAndEveryOtherRequestStillAnswers) {
  StreamingServer s;
  const std::size_t viewers_wanted = 130;  // more than the whole connection cap of 128
  std::vector<std::unique_ptr<RawConnection>> viewers;
  for (std::size_t i = 0; i < viewers_wanted; ++i) {
    viewers.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(viewers.back()->send(s.watch_request())) << "viewer " << i;
  }
  std::vector<RawConnection*> watching;
  std::size_t turned_away = 0;
  for (auto& v : viewers) {
    ASSERT_TRUE(v->read_until([](const std::string& r) { return streaming(r) || refused(r); }, 10000))
        << "a viewer got neither a stream nor a refusal: " << v->received().substr(0, 200);
    if (streaming(v->received())) {
      watching.push_back(v.get());
    } else {
      ++turned_away;
      EXPECT_TRUE(v->read_to_close(5000)) << "a refused viewer's connection stays open";
      EXPECT_NE(v->received().find("Terlalu banyak tampilan video"), std::string::npos) << v->received();
    }
  }
  EXPECT_EQ(watching.size(), s.max_streams());
  EXPECT_EQ(turned_away, viewers_wanted - s.max_streams());

  // With every stream slot taken, a JSON call and a page answer as usual, each on a new
  // connection (the slowest is shown in the test's output).
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 5; ++i) {
    for (const char* path : {"/api/state", "/"}) {
      const auto start = std::chrono::steady_clock::now();
      auto res = s.client().Get(path);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      ASSERT_TRUE(res) << path << " starved behind the viewers";
      EXPECT_EQ(res->status, 200) << path;
    }
  }
  RecordProperty("slowest_answer_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));

  // The viewers who got in still receive parts.
  for (auto* w : watching) {
    const std::size_t seen = parts(w->received());
    EXPECT_TRUE(w->read_until([seen](const std::string& r) { return parts(r) > seen; }, 5000));
  }

  // A viewer who leaves frees a slot for the next one.
  for (std::size_t i = 0; i < 3; ++i)
    viewers.erase(std::find_if(viewers.begin(), viewers.end(), [&](auto& v) { return v.get() == watching[i]; }));
  bool admitted = testsupport::wait_until(
      [&] {
        RawConnection next(s.port());
        next.send(s.watch_request());
        return next.read_until([](const std::string& r) { return streaming(r) || refused(r); }, 2000) &&
               streaming(next.received());
      },
      5000ms);
  EXPECT_TRUE(admitted) << "a slot stayed taken after its viewer left";
}
