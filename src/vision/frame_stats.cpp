#include "vision/frame_stats.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vision {

namespace {

// The value below which `share` of the sorted values lie (nearest rank).
double rank_of(const std::vector<double>& sorted, double share) {
  const std::size_t at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(at, 1, sorted.size()) - 1];
}

double median_gap(const std::deque<double>& gaps) {
  std::vector<double> v(gaps.begin(), gaps.end());
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

void FrameStats::reset() {
  std::lock_guard lk(m_);
  lines_.clear();
  missing_ = 0;
}

void FrameStats::record(double frame_t, Clock::time_point done, std::chrono::nanoseconds cost) {
  std::lock_guard lk(m_);
  if (!lines_.empty() && lines_.size() >= 8) {
    // A gap well over the usual one means frames the camera (or the pipe) never delivered.
    // Gaps beyond a few seconds are a stalled or reopened camera (or a clock step), not frames.
    std::deque<double> gaps;
    for (std::size_t i = lines_.size() - 8; i + 1 < lines_.size(); ++i)
      gaps.push_back(lines_[i + 1].frame_t - lines_[i].frame_t);
    const double usual = median_gap(gaps);
    const double gap = frame_t - lines_.back().frame_t;
    if (usual > 0 && gap > 1.5 * usual && gap < 5.0)
      missing_ += static_cast<std::uint64_t>(std::llround(gap / usual)) - 1;
  }
  lines_.push_back({frame_t, done, std::chrono::duration<double, std::milli>(cost).count()});
  if (lines_.size() > kWindow) lines_.pop_front();
}

std::optional<Health> FrameStats::summary() const {
  std::lock_guard lk(m_);
  if (lines_.size() < 2) return std::nullopt;
  Health h;
  const double camera_span = lines_.back().frame_t - lines_.front().frame_t;
  const double done_span = std::chrono::duration<double>(lines_.back().done - lines_.front().done).count();
  const double intervals = static_cast<double>(lines_.size() - 1);
  if (camera_span > 0) h.fps_kamera = intervals / camera_span;
  if (done_span > 0) h.fps_olah = intervals / done_span;
  std::vector<double> costs;
  costs.reserve(lines_.size());
  for (const Line& l : lines_) costs.push_back(l.cost_ms);
  std::sort(costs.begin(), costs.end());
  h.biaya_ms_p50 = rank_of(costs, 0.5);
  h.biaya_ms_p99 = rank_of(costs, 0.99);
  h.frame_hilang = missing_;
  return h;
}

}  // namespace vision
