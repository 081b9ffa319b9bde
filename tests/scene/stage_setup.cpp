/*
 * Turns a clip's scene settings into detector tuning; without a stored calibration, paper_H keeps
 * its default value.
 */
#include "scene/stage_setup.h"

#include "vision/paper.h"

namespace scene {

vision::Tuning stage_tuning(const SceneConfig& config, vision::Target mode, bool stored_calibration) {
  vision::Tuning t;
  t.mode = mode;
  t.laser_mode = vision::laser_mode_from(laser_mode_name(config.laser));
  if (stored_calibration) {
    nlohmann::json points = nlohmann::json::array();
    // Corners go in as [x, y] pairs, in the order sheet_corners holds them.
    for (const auto& c : config.sheet_corners) points.push_back({c.x, c.y});
    t.paper_H = vision::paper::homography_from_calib({{"points", points}});
  }
  return t;
}

}  // namespace scene
