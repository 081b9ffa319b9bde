// The pure spot pipeline (grey image, mask, persistence) on generated camera clips, in memory and
// read back from Matroska through FFmpeg: every flash is found where and when it was lit, and no
// lamp, reflection or LED ever becomes a spot once the filter has seen it long enough.
#include "scene/scene.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "support/temp_dir.h"
#include "vision/paper.h"
#include "vision/spots.h"
#include "vision/target_geometry.h"
#include "vision/tuning.h"

namespace {

using scene::Laser;

struct Clip {
  Laser laser;
  cv::Size size;
};

std::string clip_name(const testing::TestParamInfo<Clip>& info) {
  return scene::laser_mode_name(info.param.laser) + "_" + std::to_string(info.param.size.width);
}

// The laser the frame worker would use for a clip's stored laser mode.
vision::Laser laser_of(Laser laser) {
  return vision::resolve_laser(vision::laser_mode_from(scene::laser_mode_name(laser)), vision::SourceSpec{});
}

// Readable parameters in test listings instead of raw bytes.
void PrintTo(const Clip& c, std::ostream* os) {
  *os << scene::laser_mode_name(c.laser) << " " << c.size.width << "x" << c.size.height;
}
}  // namespace

namespace scene {
void PrintTo(Laser laser, std::ostream* os) { *os << laser_mode_name(laser); }
}  // namespace scene

namespace {

// Runs the per-frame pipeline over a clip and checks each frame against the ground truth.
class SpotChecker {
 public:
  // `tolerance`: how far, in camera pixels, a spot may sit from where its flash was rendered.
  explicit SpotChecker(const scene::Scene& s, double tolerance = 1.0)
      : scene_(s), tolerance_(tolerance), found_(s.flashes().size(), 0) {}

  void frame(int index, const cv::Mat& bgr) {
    SCOPED_TRACE("frame " + std::to_string(index));
    const cv::Mat grey = vision::grey_image(bgr);
    const cv::Mat mask =
        vision::laser_mask(bgr, grey, laser_of(scene_.config().laser), 200, vision::GREEN_HSV_DEFAULT);
    const auto spot = persistence_.choose_spot(mask, grey);
    const auto flash = scene_.flash_at(index);
    if (index < scene_.settled_from()) {
      ASSERT_FALSE(flash) << "clips keep flashes out of the settling frames";
      return;
    }
    if (!flash) {
      EXPECT_FALSE(spot) << "a static light became a spot at " << spot->cx << "," << spot->cy;
      return;
    }
    const scene::FlashTruth& truth = scene_.flashes()[*flash];
    ASSERT_TRUE(spot) << "flash " << *flash << " not found";
    EXPECT_NEAR(spot->cx, truth.camera.x, tolerance_);
    EXPECT_NEAR(spot->cy, truth.camera.y, tolerance_);
    const cv::Point2d print = vision::paper::to_print(scene_.camera_to_print(), {spot->cx, spot->cy});
    EXPECT_EQ(vision::paper::score_from_dist(cv::norm(print - vision::target::CENTER)), truth.value);
    ++found_[*flash];
  }

  void expect_every_flash_frame_found() const {
    for (std::size_t i = 0; i < found_.size(); ++i) {
      const auto& f = scene_.flashes()[i];
      EXPECT_EQ(found_[i], f.last_frame - f.first_frame + 1) << "flash " << i;
    }
  }

 private:
  const scene::Scene& scene_;
  const double tolerance_;
  vision::Persistence persistence_;
  std::vector<int> found_;
};

class SceneClip : public testing::TestWithParam<Clip> {};

TEST_P(SceneClip, PipelineFindsEveryFlashAndNoLight) {
  const scene::Scene s(scene::standard_config(GetParam().laser, GetParam().size));
  ASSERT_GE(s.flashes().size(), 5u);
  SpotChecker check(s);
  cv::Mat f;
  for (int i = 0; i < s.frame_count(); ++i) {
    s.frame(i, f);
    check.frame(i, f);
  }
  check.expect_every_flash_frame_found();
}

TEST_P(SceneClip, LightsAreInTheMaskSoTheFilterIsWhatRejectsThem) {
  // Without this the "no light" half of the pipeline test would pass on an empty mask.
  const scene::Scene s(scene::standard_config(GetParam().laser, GetParam().size));
  const cv::Mat frame = s.frame(s.settled_from());
  const cv::Mat grey = vision::grey_image(frame);
  const auto blobs = vision::find_blobs(
      vision::laser_mask(frame, grey, laser_of(s.config().laser), 200, vision::GREEN_HSV_DEFAULT), grey);
  for (const scene::LightSpec& light : s.config().lights) {
    const bool visible = s.config().laser == Laser::ir || light.green;
    const bool in_mask = std::any_of(blobs.begin(), blobs.end(), [&](const vision::Blob& b) {
      return cv::norm(cv::Point2d(b.cx, b.cy) - light.camera) < 2.0;
    });
    EXPECT_EQ(in_mask, visible) << "light at " << light.camera;
  }
}

TEST_P(SceneClip, MarkersOnAFrameGiveTheSceneHomography) {
  const scene::Scene s(scene::standard_config(GetParam().laser, GetParam().size));
  const vision::paper::MarkerFinder finder;
  const auto markers = finder.find(vision::grey_image(s.frame(0)));
  const auto H = vision::paper::MarkerFinder::homography(markers);
  ASSERT_TRUE(H) << markers.centers.size() << " markers";
  for (const scene::FlashTruth& f : s.flashes()) {
    const cv::Point2d print = vision::paper::to_print(*H, f.camera);
    EXPECT_LT(cv::norm(print - f.print), 3.0) << "flash at " << f.print;
    EXPECT_EQ(vision::paper::score_from_dist(cv::norm(print - vision::target::CENTER)), f.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Styles, SceneClip,
                         testing::Values(Clip{Laser::ir, {800, 450}}, Clip{Laser::green, {800, 450}},
                                         Clip{Laser::ir, {1280, 720}}, Clip{Laser::green, {1280, 720}}),
                         clip_name);

class SceneVideo : public testing::TestWithParam<Laser> {};

TEST_P(SceneVideo, MkvReadBackThroughFfmpegKeepsEverySpot) {
  // The first four flashes only: FFV1 costs tens of milliseconds per frame each way, and the
  // whole clip already went through the pipeline in memory.
  scene::SceneConfig cfg = scene::standard_config(GetParam());
  cfg.flashes.resize(4);
  cfg.frames = cfg.flashes.back().first_frame + 20;
  const scene::Scene s(cfg);
  testsupport::TempDir dir;
  const auto file = dir / "clip.mkv";
  const scene::WriteResult written = scene::write_mkv(s, file);
  ASSERT_TRUE(written.ok) << written.error;

  cv::VideoCapture cap(file.string(), cv::CAP_FFMPEG);
  ASSERT_TRUE(cap.isOpened());
  // JPEG blocks can shift a green blob's edge by a pixel; FFV1 must give the frames back exactly.
  SpotChecker check(s, written.codec == "FFV1" ? 1.0 : 2.0);
  cv::Mat frame;
  int n = 0;
  while (cap.read(frame)) {
    ASSERT_EQ(frame.size(), s.config().size);
    if (written.codec == "FFV1") {
      ASSERT_EQ(cv::norm(frame, s.frame(n), cv::NORM_INF), 0.0) << "FFV1 is lossless; frame " << n;
    }
    check.frame(n++, frame);
  }
  EXPECT_EQ(n, s.frame_count());
  check.expect_every_flash_frame_found();
}

INSTANTIATE_TEST_SUITE_P(Styles, SceneVideo, testing::Values(Laser::ir, Laser::green),
                         [](const testing::TestParamInfo<Laser>& info) { return scene::laser_mode_name(info.param); });

TEST(SceneTruth, CalibPointsScoreEveryFlashAndFramesRepeat) {
  const scene::Scene s(scene::standard_config(Laser::ir));
  const nlohmann::json truth = s.truth();
  ASSERT_EQ(truth["flashes"].size(), s.flashes().size());
  EXPECT_EQ(truth["frames"], s.frame_count());
  EXPECT_EQ(truth["laser_mode"], "ir");

  // The clip's paper_calib points are what the calibration page would store for this view.
  const auto H = vision::paper::homography_from_calib(truth["paper_calib"]);
  ASSERT_TRUE(H);
  for (const auto& f : truth["flashes"]) {
    const cv::Point2d print = vision::paper::to_print(*H, {f["x"].get<double>(), f["y"].get<double>()});
    EXPECT_NEAR(print.x, f["print_x"].get<double>(), 1e-3);
    EXPECT_NEAR(print.y, f["print_y"].get<double>(), 1e-3);
    EXPECT_EQ(vision::paper::score_from_dist(cv::norm(print - vision::target::CENTER)), f["value"]);
  }

  // The standard clip covers every value and a miss.
  std::vector<int> values;
  for (const auto& f : s.flashes()) values.push_back(f.value);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values.front(), 0);
  EXPECT_EQ(values.back(), 10);

  const int i = s.flashes()[0].first_frame;
  EXPECT_EQ(cv::norm(s.frame(i), s.frame(i), cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(s.frame(i), s.frame(i + 1), cv::NORM_INF), 0.0) << "noise must change between frames";
}

}  // namespace
