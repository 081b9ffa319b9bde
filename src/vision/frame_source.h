// Camera sources as values. A source yields frames one at a time and says plainly when it has
// none yet or has been lost (an unplugged webcam, a stream that ended); an opener turns a
// source description into an open source plus what it learned while opening. The detector's
// run loop owns the source it opened and nothing else reaches into it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/owned_thread.h"

namespace vision {

inline constexpr int CAM_ID = 3;  // default camera id of the tablet source

enum class ReadStatus {
  Frame,   // `frame` holds a new image and `t` its time
  NotYet,  // nothing new at the moment; ask again shortly
  Lost,    // the camera is gone: close it and open it again
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // `t` is seconds on the loop's clock: the steady clock for live cameras (intervals between
  // frames must survive a wall-clock step), a recording's own times (offset) for replays.
  virtual ReadStatus read(cv::Mat& frame, double& t) = 0;
};

// The `source` setting parsed once: {"type": "webcam", "id": n} is webcam index n (0 when the id
// is missing or unusable); any other type is the tablet's camera n (CAM_ID by default).
struct SourceSpec {
  enum class Kind { Webcam, Tablet };
  Kind kind = Kind::Tablet;
  std::optional<std::int64_t> id;

  static SourceSpec from_json(const nlohmann::json& source);
  bool webcam() const { return kind == Kind::Webcam; }
  int webcam_index() const;
  int tablet_camera() const;
};

// What an opening may use: the run's stop signal (long openings give up when it is set), the
// status text shown to the user, and which run it opens for (for its log lines).
struct OpenContext {
  common::StopSignal& stop;
  std::function<void(const std::string&)> set_status;
  std::uint64_t run = 0;
};

struct ExposureInfo {
  bool locked = false;
  std::string note;
};

struct Opened {
  std::unique_ptr<FrameSource> source;   // null when the camera could not be opened
  std::optional<ExposureInfo> exposure;  // set when the opening tried to lock the exposure
};

using SourceOpener = std::function<Opened(const SourceSpec&, OpenContext&)>;

}  // namespace vision
