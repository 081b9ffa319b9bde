// The frame stage's settings for a generated clip, as the application would hold them after a
// calibration of that view: the clip's laser mode and, when asked, the paper calibration made
// from the sheet corners the clip was filmed with.
#pragma once

#include "scene/scene.h"
#include "vision/tuning.h"

namespace scene {

vision::Tuning stage_tuning(const SceneConfig& config, vision::Target mode, bool stored_calibration);

}  // namespace scene
