// The server as the pages use it: long MJPEG streams beside ordinary requests, static files.
#include <filesystem>
#include <memory>
#include <regex>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/processes.h"
#include "support/raw_http.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace {

// What a viewer sends to watch the camera.
std::string video_feed_request(int port) {
  return "GET /video_feed HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Whether an answer's head has come in whole.
bool has_head(const std::string& received) { return received.find("\r\n\r\n") != std::string::npos; }

}  // namespace

// The multipart parts in a stream, each as (its head, its body by Content-Length); stops at the
// first part that has not arrived whole.
std::vector<std::pair<std::string, std::string>> parts_of(const std::string& stream) {
  std::vector<std::pair<std::string, std::string>> parts;
  static const std::regex length("Content-Length: (\\d+)\r\n");
  for (std::size_t at = stream.find("--frame\r\n"); at != std::string::npos;) {
    const std::size_t head_end = stream.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    std::string head = stream.substr(at, head_end - at);
    std::smatch m;
    if (!std::regex_search(head, m, length)) break;
    const std::size_t n = std::stoul(m[1]);
    if (stream.size() < head_end + 4 + n + 2) break;
    parts.emplace_back(head, stream.substr(head_end + 4, n));
    at = stream.find("--frame\r\n", head_end + 4 + n);
  }
  return parts;
}

TEST(VideoFeed, SendsEachNewFrameOnceWithItsLengthAndTime) {
  testsupport::TestApp app;
  const std::string request = video_feed_request(app.port());
  {
    testsupport::RawConnection viewer(app.port());
    ASSERT_TRUE(viewer.send(request));
    ASSERT_TRUE(viewer.read_until(has_head, 10000)) << viewer.received();
    EXPECT_NE(viewer.received().find("multipart/x-mixed-replace; boundary=frame"), std::string::npos);
    // No frame yet, so no part: a while later there is still none.
    EXPECT_FALSE(viewer.read_until([](const std::string& r) { return r.find("--frame") != std::string::npos; }, 300))
        << viewer.received();
  }

  app.detector().publish_jpeg({0xFF, 0xD8, 'o', 'l', 'd', 0xFF, 0xD9});
  app.detector().publish_jpeg({0xFF, 0xD8, 'n', 'e', 'w', 0xFF, 0xD9});
  // A viewer gets the newest frame at once and then nothing until there is a newer one.
  testsupport::RawConnection viewer(app.port());
  ASSERT_TRUE(viewer.send(request));
  ASSERT_TRUE(viewer.read_until([](const std::string& r) { return !parts_of(r).empty(); }, 10000))
      << viewer.received().substr(0, 400);
  EXPECT_FALSE(viewer.read_until([](const std::string& r) { return parts_of(r).size() > 1; }, 500));
  auto parts = parts_of(viewer.received());
  ASSERT_EQ(parts.size(), 1u) << viewer.received().substr(0, 400);
  EXPECT_EQ(parts[0].second, "\xFF\xD8new\xFF\xD9");
  EXPECT_NE(parts[0].first.find("Content-Type: image/jpeg"), std::string::npos);
  EXPECT_TRUE(std::regex_search(parts[0].first, std::regex("X-Timestamp: \\d{10}\\.\\d{6}"))) << parts[0].first;
  EXPECT_EQ(testsupport::occurrences(viewer.received(), "old"), 0u);
}

// Three viewers of a camera: each new frame is encoded once, whoever watches, and every viewer
// gets it whole (its Content-Length matches what follows).
TEST(VideoFeed, OneEncodingPerNewFrameSharedByEveryViewer) {
  testsupport::TestApp app;
  vision::FrameFeed& feed = app.detector().feed();
  const std::string request = video_feed_request(app.port());
  std::vector<std::unique_ptr<testsupport::RawConnection>> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<testsupport::RawConnection>(app.port()));
    ASSERT_TRUE(viewers.back()->send(request));
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return feed.viewers() == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(feed.encodes(), 0u);

  for (std::size_t frame = 1; frame <= 3; ++frame) {
    cv::Mat pixels(45, 80, CV_8UC3, cv::Scalar(20.0 * frame, 40, 60));
    feed.offer(std::move(pixels));
    for (auto& v : viewers)
      ASSERT_TRUE(v->read_until([&](const std::string& r) { return parts_of(r).size() == frame; }, 10000))
          << "frame " << frame;
    EXPECT_EQ(feed.encodes(), frame);
  }
  for (auto& v : viewers) {
    auto parts = parts_of(v->received());
    ASSERT_EQ(parts.size(), 3u);
    for (const auto& [head, body] : parts) {
      cv::Mat decoded = cv::imdecode(std::vector<unsigned char>(body.begin(), body.end()), cv::IMREAD_COLOR);
      EXPECT_EQ(decoded.size(), cv::Size(80, 45)) << head;
    }
    // The very bytes every other viewer got.
    EXPECT_EQ(parts, parts_of(viewers[0]->received()));
  }
  // A viewer who hangs up is no longer counted (and so no longer costs encodings).
  viewers.clear();
  EXPECT_TRUE(testsupport::wait_until([&] { return feed.viewers() == 0; }, std::chrono::seconds(10)));
}

TEST(VideoFeed, ViewersWhoLeaveBeforeTheFirstFrameFreeTheirThreads) {
  testsupport::TestApp app;
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  for (int i = 0; i < 6; ++i)
    testsupport::raw_exchange(app.port(), video_feed_request(app.port()), 100);  // connect, then hang up
  // A waiting stream looks at its socket at least once a second and ends when the client left
  // (polled longer: a loaded sanitizer build is slow to wind threads down).
  testsupport::wait_until([&] { return threads() <= before + 1; }, std::chrono::seconds(10));
  EXPECT_LE(threads(), before + 1);
  EXPECT_EQ(app.client().Get("/api/version")->status, 200);
}

TEST(VideoFeed, ManyWatchersDoNotStarveOtherRequests) {
  testsupport::TestApp app;
  app.detector().publish_jpeg({0xFF, 0xD8, 0xFF, 0xD9});
  const std::string request = video_feed_request(app.port());
  std::vector<std::unique_ptr<testsupport::RawConnection>> watchers;
  for (int i = 0; i < 24; ++i) {
    watchers.push_back(std::make_unique<testsupport::RawConnection>(app.port()));
    ASSERT_TRUE(watchers.back()->send(request));
  }
  // Every stream is running (has sent a frame) before the other requests go out; otherwise
  // they could pass only because the streams had not started yet.
  auto has_frames_after = [](std::size_t n) {
    return [n](const std::string& r) { return testsupport::occurrences(r, "--frame") > n; };
  };
  for (auto& w : watchers) ASSERT_TRUE(w->read_until(has_frames_after(0), 10000)) << w->received().substr(0, 200);

  auto c = app.client();
  for (int i = 0; i < 5; ++i) {
    auto res = c.Get("/api/state");
    ASSERT_TRUE(res) << "request " << i << " starved";
    EXPECT_EQ(res->status, 200);
  }
  // And the streams went on meanwhile: a new frame reaches every one.
  app.detector().publish_jpeg({0xFF, 0xD8, 0xFF, 0xD9});
  for (auto& w : watchers)
    EXPECT_TRUE(w->read_until(has_frames_after(testsupport::occurrences(w->received(), "--frame")), 5000));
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
  testsupport::RawConnection viewer(app.port());
  ASSERT_TRUE(viewer.send(video_feed_request(app.port())));
  ASSERT_TRUE(viewer.read_until(has_head, 10000));
  EXPECT_NE(viewer.received().find("X-Frame-Options: DENY"), std::string::npos) << viewer.received().substr(0, 300);
}
