/*
 * Reads the source setting leniently, falling back to the tablet kind for anything unrecognised,
 * and turns the optional id into a camera number when asked.
 */
#include "vision/frame_source.h"

#include <algorithm>

#include "common/json_rules.h"

namespace vision {

SourceSpec SourceSpec::from_json(const nlohmann::json& source) {
  SourceSpec spec;
  if (!source.is_object()) return spec;
  if (auto type = source.find("type"); type != source.end() && type->is_string() && *type == "webcam")
    spec.kind = Kind::Webcam;
  if (auto id = source.find("id"); id != source.end()) spec.id = common::to_int(*id);
  return spec;
}

int SourceSpec::webcam_index() const {
  // Clamped before narrowing: an id of 5,000,000,000 gives 1,000,000, not a wrapped int.
  return static_cast<int>(std::clamp<std::int64_t>(id.value_or(0), -1, 1'000'000));
}

int SourceSpec::tablet_camera() const {
  return static_cast<int>(std::clamp<std::int64_t>(id.value_or(CAM_ID), -1'000'000, 1'000'000));
}

}  // namespace vision
