// The latest annotated camera frame and its JPEG, for the video viewers and the few routes that
// want a picture. The frame worker hands every finished frame over (no copy: the worker gives
// its buffer away and reads the next frame into a new one); a JPEG is made only when someone
// asks for one, at most once per frame, and shared by everybody who asks. So a camera nobody
// watches costs no encoding at all, and twelve viewers cost one encoding per frame, not twelve.
//
// Viewers hold a `Viewer` for as long as they watch and wait for a frame newer than the one they
// sent last, so each is sent a frame only when there is a new one. The state lock is held only
// to swap pointers; encoding runs outside it (under a lock of its own, so two viewers waking for
// the same frame encode it once) and no lock is held while a viewer writes to its socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace vision {

class FrameFeed {
 public:
  using Bytes = std::shared_ptr<const std::vector<unsigned char>>;
  struct Part {
    Bytes jpeg;
    std::uint64_t seq = 0;  // grows by one per frame handed over
    double wall_time = 0;   // seconds since the epoch when the frame was handed over
  };
  using Encoder = std::function<std::vector<unsigned char>(const cv::Mat&)>;

  // `encoder` makes the JPEG (the default is the pipeline's quality-70 encoder).
  explicit FrameFeed(Encoder encoder = {});

  // A finished frame from the worker; `frame` is left empty (its pixels now belong to the feed).
  void offer(cv::Mat&& frame);
  // An already encoded picture, as the newest frame.
  void publish(std::vector<unsigned char> jpeg);

  // The newest frame's JPEG, encoded now if nobody has asked for it yet; none before any frame.
  std::optional<Part> latest();
  // Waits up to `max_wait` for a frame newer than `seen` and answers the newest one (its `jpeg`
  // null when it could not be encoded: skip it, it is still seen); none when no new frame came
  // in time (or the feed is closing).
  std::optional<Part> next_after(std::uint64_t seen, std::chrono::milliseconds max_wait);
  // Wakes every waiting viewer for good (the program is ending).
  void close();

  // Counts a viewer for as long as it lives.
  class Viewer {
   public:
    explicit Viewer(FrameFeed& feed) : feed_(feed) { ++feed_.viewers_; }
    ~Viewer() { --feed_.viewers_; }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

   private:
    FrameFeed& feed_;
  };
  // Whether any frame or picture has come (without encoding anything).
  bool has_frame() const;
  std::size_t viewers() const { return viewers_.load(); }
  // JPEGs made from frames so far (what the no-viewer rule is checked by).
  std::uint64_t encodes() const { return encodes_.load(); }

 private:
  // The newest frame as a part (seq set, `jpeg` null when it cannot be encoded); none before any.
  std::optional<Part> part_for_newest();

  const Encoder encoder_;
  std::atomic<std::size_t> viewers_{0};
  std::atomic<std::uint64_t> encodes_{0};

  mutable std::mutex m_;  // guards the fields below; held for pointer swaps only
  std::condition_variable cv_;
  std::shared_ptr<const cv::Mat> frame_;  // the newest frame's pixels (none for a published JPEG)
  std::uint64_t seq_ = 0;
  double wall_time_ = 0;
  Bytes jpeg_;  // the JPEG of frame `jpeg_seq_`
  std::uint64_t jpeg_seq_ = 0;
  bool closed_ = false;

  std::mutex encode_m_;  // one encoding at a time, so a frame is encoded once however many ask
};

}  // namespace vision
