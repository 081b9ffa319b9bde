// The tablet stream's decoder, fed H.264 by ffmpeg: every frame comes out as soon as its packet
// is in, not when the next one is. The stream is NUT, not the tablet's Matroska, because the
// Matroska muxer itself holds each packet until the next one closes its cluster, which would hide
// what the decoder does (the tablet stream tests read Matroska).
#include <atomic>
#include <functional>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <numeric>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/owned_thread.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/test_app.h"
#include "vision/stream_decoder.h"
#include "vision/tablet_streamer.h"

using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 128, kHeight = 64, kBits = 8;

// Frame `index` as eight vertical bars, white for a set bit: survives lossy coding.
std::vector<unsigned char> numbered_frame(int index) {
  std::vector<unsigned char> grey(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) grey[y * kWidth + x] = (index >> (x * kBits / kWidth)) & 1 ? 235 : 16;
  return grey;
}

int number_of(const cv::Mat& bgr) {
  int index = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const int x = bit * kWidth / kBits + kWidth / kBits / 2;
    if (bgr.at<cv::Vec3b>(kHeight / 2, x)[1] > 128) index |= 1 << bit;
  }
  return index;
}

// The decoder on a thread of its own, noting the number of the last frame it has handed over.
class Reader {
 public:
  explicit Reader(const std::string& pipe) {
    thread_.start([this, pipe](common::StopSignal&) {
      vision::tablet::StreamDecoder decoder;
      const bool opened = decoder.open(pipe);
      {
        std::lock_guard lk(m_);
        opened_ = opened;
        open_done_ = true;
      }
      cv_.notify_all();
      cv::Mat frame;
      std::optional<double> stream_time;
      while (opened && decoder.read(frame, stream_time)) {
        std::lock_guard lk(m_);
        last_ = number_of(frame);
        frames_.push_back(last_);
        times_.push_back(stream_time.value_or(-1.0));
        cv_.notify_all();
      }
      std::lock_guard lk(m_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  bool opened_within(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return open_done_; }) && opened_;
  }
  bool saw_within(int index, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return last_ >= index; });
  }
  bool ended_within(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }
  std::vector<int> frames() {
    std::lock_guard lk(m_);
    return frames_;
  }
  std::vector<double> times() {
    std::lock_guard lk(m_);
    return times_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_done_ = false, opened_ = false, ended_ = false;
  int last_ = -1;
  std::vector<int> frames_;
  std::vector<double> times_;
  common::OwnedThread thread_;
};

}  // namespace

TEST(StreamDecoder, HandsEachFrameOverBeforeTheNextArrives) {
  testsupport::TempDir dir;
  const auto feed = dir.path() / "feed.raw", out = dir.path() / "camera.mkv";
  ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  const auto size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  const auto program = platform::find_program("ffmpeg");
  ASSERT_TRUE(program) << "ffmpeg is needed to make the stream";
  testsupport::Child ffmpeg({*program, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "rawvideo",
                             "-pix_fmt", "gray", "-video_size", size, "-framerate", "30", "-i", feed.string(),
                             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt",
                             "yuv420p", "-flush_packets", "1", "-f", "nut", "-y", out.string()},
                            {}, dir.path() / "ffmpeg.log");
  Reader reader(out.string());
  int fd = ::open(feed.c_str(), O_WRONLY | O_CLOEXEC);  // waits for ffmpeg
  ASSERT_GE(fd, 0);
  // However the test ends, nothing is left blocked on a pipe.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    ::close(fd);
    ffmpeg.signal(SIGKILL);
    ffmpeg.wait(5s);
    for (int i = 0; i < 250 && !reader.ended_within(20ms); ++i) vision::tablet::release_pipe(out.string());
  }};
  int next = 0;
  auto write_frame = [&] {
    const auto grey = numbered_frame(next++);
    return ::write(fd, grey.data(), grey.size()) == static_cast<ssize_t>(grey.size());
  };

  // Opening reads ahead to learn the stream: frames flow until it is open.
  while (!reader.opened_within(30ms)) {
    ASSERT_LT(next, 150) << "the stream did not open";
    ASSERT_TRUE(write_frame());
  }
  // Then one frame at a time, each written only once the one before has come out.
  const int lockstep_from = next;
  for (int i = 0; i < 12; ++i) {
    const int index = next;
    ASSERT_TRUE(write_frame());
    ASSERT_TRUE(reader.saw_within(index, 5s)) << "frame " << index << " was held back until a later one came";
  }
  ::close(std::exchange(fd, -1));
  ASSERT_TRUE(reader.ended_within(10s));
  EXPECT_EQ(ffmpeg.wait(5s), 0);

  // Every frame came out once, in order.
  std::vector<int> expected(next);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(reader.frames(), expected) << "lock-step from frame " << lockstep_from;
  // Each with its time in the stream: 30 frames a second, however fast they were written.
  const auto times = reader.times();
  ASSERT_EQ(times.size(), expected.size());
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 1.0 / 30, 0.002) << i;
}

TEST(StreamDecoder, SomethingThatIsNoVideoDoesNotOpen) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "camera.mkv";
  testsupport::write_file(file, std::string(4096, 'x'));
  vision::tablet::StreamDecoder decoder;
  EXPECT_FALSE(decoder.open(file.string()));
  EXPECT_FALSE(decoder.is_open());
  EXPECT_FALSE(decoder.error().empty());
  cv::Mat frame;
  std::optional<double> stream_time;
  EXPECT_FALSE(decoder.read(frame, stream_time));
  EXPECT_FALSE(decoder.open((dir.path() / "missing.mkv").string()));
}
