// The server as the pages use it: long MJPEG streams beside ordinary requests, static files.
#include <filesystem>
#include <memory>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace {

std::string get_stream(int port, const std::string& path, int ms) {
  return testsupport::raw_exchange(
      port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", ms);
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(VideoFeed, SendsNothingBeforeTheFirstFrameThenRepeatsTheLatest) {
  testsupport::TestApp app;
  std::string before = get_stream(app.port(), "/video_feed", 400);
  EXPECT_NE(before.find("multipart/x-mixed-replace; boundary=frame"), std::string::npos) << before;
  EXPECT_EQ(count(before, "--frame"), 0u);

  app.detector().publish_jpeg({0xFF, 0xD8, 'o', 'l', 'd', 0xFF, 0xD9});
  app.detector().publish_jpeg({0xFF, 0xD8, 'n', 'e', 'w', 0xFF, 0xD9});
  std::string after = get_stream(app.port(), "/video_feed", 1000);
  // About 20 parts a second of the newest frame, each framed as the pages expect.
  EXPECT_GE(count(after, "--frame\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8new\xFF\xD9\r\n"), 5u);
  EXPECT_EQ(count(after, "old"), 0u);
}

TEST(VideoFeed, ViewersWhoLeaveBeforeTheFirstFrameFreeTheirThreads) {
  testsupport::TestApp app;
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  for (int i = 0; i < 6; ++i) get_stream(app.port(), "/video_feed", 100);  // connect, then hang up
  // The second line break after a hang-up fails, two seconds in at the latest
  // (polled longer: a loaded sanitizer build is slow to wind threads down).
  testsupport::wait_until([&] { return threads() <= before + 1; }, std::chrono::seconds(10));
  EXPECT_LE(threads(), before + 1);
  EXPECT_EQ(app.client().Get("/api/version")->status, 200);
}

TEST(VideoFeed, ManyWatchersDoNotStarveOtherRequests) {
  testsupport::TestApp app;
  app.detector().publish_jpeg({0xFF, 0xD8, 0xFF, 0xD9});
  const std::string request = "GET /video_feed HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) + "\r\n\r\n";
  std::vector<std::unique_ptr<testsupport::RawConnection>> watchers;
  for (int i = 0; i < 24; ++i) {
    watchers.push_back(std::make_unique<testsupport::RawConnection>(app.port()));
    ASSERT_TRUE(watchers.back()->send(request));
  }
  // Every stream is running (has sent a frame) before the other requests go out; otherwise
  // they could pass only because the streams had not started yet.
  auto has_frames_after = [](std::size_t n) { return [n](const std::string& r) { return count(r, "--frame") > n; }; };
  for (auto& w : watchers) ASSERT_TRUE(w->read_until(has_frames_after(0), 10000)) << w->received().substr(0, 200);

  auto c = app.client();
  for (int i = 0; i < 5; ++i) {
    auto res = c.Get("/api/state");
    ASSERT_TRUE(res) << "request " << i << " starved";
    EXPECT_EQ(res->status, 200);
  }
  // And the streams went on meanwhile.
  for (auto& w : watchers) EXPECT_TRUE(w->read_until(has_frames_after(count(w->received(), "--frame")), 5000));
}

TEST(StaticFiles, ServedUnderStaticOnlyFromTheStaticFolder) {
  testsupport::TestApp app;
  auto c = app.client();
  auto css = c.Get("/static/css/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_NE(css->get_header_value("Content-Type").find("text/css"), std::string::npos);

  std::string escape = testsupport::raw_exchange(
      app.port(), "GET /static/../../CMakeLists.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                      "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(testsupport::status_of(escape), 200);
  EXPECT_EQ(escape.find("cmake_minimum_required"), std::string::npos);

  // A page that does not exist answers with a page that names the address and leads back home.
  auto page = c.Get("/latihan-lama?x=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  EXPECT_NE(page->body.find("href=\"/\""), std::string::npos);
  EXPECT_NE(page->body.find("<code>/latihan-lama</code>"), std::string::npos);

  auto missing = c.Get("/api/tidak-ada");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"ok":false,"error":"tidak_ditemukan"})");
}

TEST(Answers, NoAnswerCanBeShownInsideAnotherSitesFrame) {
  testsupport::TestApp app;
  auto c = app.client();
  // Pages, a page that does not exist, JSON, a refusal at the door and a static file alike.
  for (const char* path :
       {"/", "/sesi/baru", "/riwayat", "/setting", "/latihan-lama", "/api/state", "/static/css/app.css"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << path;
  }
  std::string stream = get_stream(app.port(), "/video_feed", 300);
  EXPECT_NE(stream.find("X-Frame-Options: DENY"), std::string::npos) << stream.substr(0, 300);
}
