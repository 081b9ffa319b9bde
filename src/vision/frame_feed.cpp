#include "vision/frame_feed.h"

#include "vision/frame_stage.h"

namespace vision {

namespace {

double feed_wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

FrameFeed::FrameFeed(Encoder encoder) : encoder_(encoder ? std::move(encoder) : Encoder(encode_jpeg)) {}

void FrameFeed::offer(cv::Mat&& frame) {
  // Moved, not copied: the worker's next read allocates a fresh buffer, so pixels a viewer is
  // still encoding are never written over.
  auto pixels = std::make_shared<const cv::Mat>(std::move(frame));
  frame = cv::Mat();
  {
    std::lock_guard lk(m_);
    frame_.swap(pixels);
    ++seq_;
    wall_time_ = feed_wall_seconds();
  }
  cv_.notify_all();
  // `pixels` (the frame before) is released here, outside the lock.
}

void FrameFeed::publish(std::vector<unsigned char> jpeg) {
  auto bytes = std::make_shared<const std::vector<unsigned char>>(std::move(jpeg));
  std::shared_ptr<const cv::Mat> old;
  {
    std::lock_guard lk(m_);
    old.swap(frame_);
    jpeg_ = std::move(bytes);
    jpeg_seq_ = ++seq_;
    wall_time_ = feed_wall_seconds();
  }
  cv_.notify_all();
}

std::optional<FrameFeed::Part> FrameFeed::part_for_newest() {
  std::lock_guard encoding(encode_m_);
  std::shared_ptr<const cv::Mat> pixels;
  Part part;
  {
    std::lock_guard lk(m_);
    if (seq_ == 0) return std::nullopt;
    part.seq = seq_;
    part.wall_time = wall_time_;
    if (jpeg_seq_ == seq_) {
      part.jpeg = jpeg_;
      return part;
    }
    pixels = frame_;
  }
  if (!pixels || pixels->empty()) return part;  // no picture: the part says so with no JPEG
  auto bytes = encoder_(*pixels);
  ++encodes_;
  if (bytes.empty()) return part;
  part.jpeg = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
  std::lock_guard lk(m_);
  // A newer frame may have come meanwhile; this one's JPEG is still right for this part.
  if (seq_ == part.seq) {
    jpeg_ = part.jpeg;
    jpeg_seq_ = part.seq;
  }
  return part;
}

std::optional<FrameFeed::Part> FrameFeed::latest() {
  auto part = part_for_newest();
  if (!part || !part->jpeg) return std::nullopt;
  return part;
}

std::optional<FrameFeed::Part> FrameFeed::next_after(std::uint64_t seen, std::chrono::milliseconds max_wait) {
  {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, max_wait, [&] { return closed_ || seq_ > seen; }) || closed_) return std::nullopt;
  }
  return part_for_newest();
}

bool FrameFeed::has_frame() const {
  std::lock_guard lk(m_);
  return seq_ > 0;
}

void FrameFeed::close() {
  {
    std::lock_guard lk(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace vision
