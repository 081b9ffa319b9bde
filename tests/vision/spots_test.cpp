// Spot detection rules: mask thresholds, blob area bounds, and the persistence filter that keeps
// lamps and a laser held still from firing.
#include "vision/spots.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "vision/tuning.h"

namespace {

using vision::Blob;
using vision::Persistence;

cv::Mat grey_with_square(cv::Size size, cv::Rect square, int value) {
  cv::Mat g = cv::Mat::zeros(size, CV_8U);
  g(square).setTo(value);
  return g;
}

TEST(GreyImage, IsTheFramesLumaBlurredOverFiveByFive) {
  // Blue weighs 0.114 in BGR to grey; a uniform frame stays uniform under the blur.
  const cv::Mat blue = vision::grey_image(cv::Mat(9, 9, CV_8UC3, cv::Scalar(255, 0, 0)));
  EXPECT_EQ(cv::countNonZero(blue != 29), 0);

  // One white pixel spreads exactly two pixels each way (kernel 1/16 * [1 4 6 4 1]).
  cv::Mat dot = cv::Mat::zeros(11, 11, CV_8UC3);
  dot.at<cv::Vec3b>(5, 5) = {255, 255, 255};
  const cv::Mat g = vision::grey_image(dot);
  EXPECT_EQ(g.type(), CV_8UC1);
  EXPECT_EQ(g.at<unsigned char>(5, 5), 36);
  EXPECT_EQ(g.at<unsigned char>(5, 7), 6);
  EXPECT_EQ(g.at<unsigned char>(7, 7), 1);
  EXPECT_EQ(g.at<unsigned char>(5, 8), 0);
}

TEST(BrightMask, KeepsOnlyPixelsStrictlyAboveThreshold) {
  struct Case {
    int value, threshold;
    bool set;
  };
  const Case cases[] = {{255, 255, false}, {201, 200, true}, {200, 200, false}, {1, 0, true}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("value " + std::to_string(c.value) + " threshold " + std::to_string(c.threshold));
    const cv::Mat mask = vision::bright_mask(cv::Mat(20, 20, CV_8U, cv::Scalar(c.value)), c.threshold);
    EXPECT_EQ(cv::countNonZero(mask == 255), c.set ? 400 : 0);
    EXPECT_EQ(cv::countNonZero(mask), c.set ? 400 : 0);
  }
}

TEST(BrightMask, OpeningDropsSpecksAndThinLinesButKeepsA3x3Block) {
  cv::Mat g = cv::Mat::zeros(40, 40, CV_8U);
  g.at<unsigned char>(5, 5) = 255;       // lone pixel
  g(cv::Rect(10, 2, 20, 1)).setTo(255);  // one-pixel line
  g(cv::Rect(20, 20, 3, 3)).setTo(255);  // smallest block an opening keeps
  const cv::Mat mask = vision::bright_mask(g, 200);
  EXPECT_EQ(cv::countNonZero(mask), 9);
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(20, 20, 3, 3))), 9);
}

// Pure green at value v is (0, v, 0) in BGR: hue 60, saturation 255, value exactly v.
cv::Mat green_halves(int left_value, int right_value) {
  cv::Mat f(10, 20, CV_8UC3);
  f(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar(0, left_value, 0));
  f(cv::Rect(10, 0, 10, 10)).setTo(cv::Scalar(0, right_value, 0));
  return f;
}

TEST(GreenMask, ValueFloorFollowsThresholdWithinClamp) {
  struct Case {
    int threshold, floor;
  };
  const Case cases[] = {{0, 40}, {79, 40}, {100, 60}, {200, 160}, {255, 215}, {280, 240}, {400, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold));
    // Left half sits exactly on the floor (inclusive), right half one step below it.
    const cv::Mat mask = vision::green_mask(green_halves(c.floor, c.floor - 1), c.threshold);
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(0, 0, 10, 10))), 100);
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(10, 0, 10, 10))), 0);
  }
}

TEST(GreenMask, HueAndSaturationBoundsAreInclusiveAndCrossedBoundsMatchNothing) {
  const cv::Mat green(10, 10, CV_8UC3, cv::Scalar(0, 255, 0));  // hue 60, saturation 255
  EXPECT_EQ(cv::countNonZero(vision::green_mask(green, 200, {60, 60, 255})), 100);
  EXPECT_EQ(cv::countNonZero(vision::green_mask(green, 200, {61, 90, 60})), 0);
  EXPECT_EQ(cv::countNonZero(vision::green_mask(green, 200, {35, 59, 60})), 0);
  EXPECT_EQ(cv::countNonZero(vision::green_mask(green, 200, {90, 35, 60})), 0);
  // White is bright but has no saturation: never green.
  EXPECT_EQ(cv::countNonZero(vision::green_mask(cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(255)), 0)), 0);
}

TEST(LaserMode, AutoFollowsTheSourceAndAnythingButHijauIsIr) {
  // From the stored texts, through the parsing and resolution the frame worker uses.
  struct Case {
    const char* mode;
    nlohmann::json source;
    vision::Laser resolved;
  };
  using vision::Laser;
  const Case cases[] = {{"auto", {{"type", "webcam"}, {"id", 0}}, Laser::Hijau},
                        {"auto", {{"type", "tablet"}, {"id", 2}}, Laser::Ir},
                        {"auto", nullptr, Laser::Ir},
                        {"hijau", {{"type", "tablet"}, {"id", 2}}, Laser::Hijau},
                        {"ir", {{"type", "webcam"}, {"id", 0}}, Laser::Ir},
                        {"HIJAU", {{"type", "webcam"}, {"id", 0}}, Laser::Ir},
                        {"", {{"type", "webcam"}, {"id", 0}}, Laser::Ir}};
  for (const Case& c : cases) {
    const auto spec = vision::SourceSpec::from_json(c.source);
    EXPECT_EQ(vision::resolve_laser(vision::laser_mode_from(c.mode), spec), c.resolved)
        << c.mode << " / " << c.source.dump();
  }
}

TEST(LaserMode, MaskComesFromColourInHijauAndFromBrightnessInIr) {
  // A saturated green blob is too dim in grey for the bright mask; a white one is not green.
  cv::Mat frame = cv::Mat::zeros(40, 80, CV_8UC3);
  frame(cv::Rect(5, 5, 10, 10)).setTo(cv::Scalar(0, 255, 0));
  frame(cv::Rect(50, 5, 10, 10)).setTo(cv::Scalar(255, 255, 255));
  const cv::Mat grey = vision::grey_image(frame);

  const cv::Mat green = vision::laser_mask(frame, grey, vision::Laser::Hijau, 200, vision::GREEN_HSV_DEFAULT);
  const cv::Mat bright = vision::laser_mask(frame, grey, vision::Laser::Ir, 200, vision::GREEN_HSV_DEFAULT);
  EXPECT_GT(cv::countNonZero(green(cv::Rect(0, 0, 40, 40))), 0);
  EXPECT_EQ(cv::countNonZero(green(cv::Rect(40, 0, 40, 40))), 0);
  EXPECT_EQ(cv::countNonZero(bright(cv::Rect(0, 0, 40, 40))), 0);
  EXPECT_GT(cv::countNonZero(bright(cv::Rect(40, 0, 40, 40))), 0);
}

TEST(FindBlobs, AreaBoundsAreInclusiveOnContourArea) {
  // A w x h block's contour runs through its border pixel centres: area (w-1)(h-1).
  struct Case {
    int w, h;
    bool blob;
  };
  const Case cases[] = {{2, 2, false}, {2, 3, true}, {51, 101, true}, {4, 1668, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const cv::Size size(c.w + 20, c.h + 20);
    const cv::Mat mask = grey_with_square(size, {10, 10, c.w, c.h}, 255);
    const auto blobs = vision::find_blobs(mask, cv::Mat::zeros(size, CV_8U));
    ASSERT_EQ(blobs.size(), c.blob ? 1u : 0u);
    if (c.blob) {
      EXPECT_DOUBLE_EQ(blobs[0].area, (c.w - 1.0) * (c.h - 1.0));
    }
  }
}

TEST(FindBlobs, CentroidAndBrightnessSampledAtTheCentroidPixel) {
  const cv::Mat mask = grey_with_square({40, 40}, {10, 20, 5, 6}, 255);  // centre (12, 22.5)
  cv::Mat grey = cv::Mat::zeros(40, 40, CV_8U);
  grey.at<unsigned char>(22, 12) = 77;  // row = int(22.5), col = 12
  grey.at<unsigned char>(23, 12) = 99;
  const auto blobs = vision::find_blobs(mask, grey);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_DOUBLE_EQ(blobs[0].cx, 12.0);
  EXPECT_DOUBLE_EQ(blobs[0].cy, 22.5);
  EXPECT_EQ(blobs[0].brightness, 77);
}

// Feeds a lit/unlit pattern of one spot through the filter: '#' lit, '.' dark. Answers 'S' for a
// spot and '-' for none, frame by frame.
std::string run_pattern(Persistence& p, const std::string& pattern, cv::Size size = {40, 40}) {
  const cv::Mat lit = grey_with_square(size, {10, 10, 5, 5}, 255);
  const cv::Mat dark = cv::Mat::zeros(size, CV_8U);
  std::string out;
  for (char c : pattern) {
    const cv::Mat& g = c == '#' ? lit : dark;
    out += p.choose_spot(g, g) ? 'S' : '-';
  }
  return out;
}

TEST(Persistence, StillSpotIsNewForTenFramesAndAFlickerRestartsTheCount) {
  struct Case {
    const char *pattern, *spots;
  };
  const Case cases[] = {
      {"############", "SSSSSSSSSS--"},
      {"##########.##########", "SSSSSSSSSS-SSSSSSSSSS"},
      {"###########.#", "SSSSSSSSSS--S"},
  };
  for (const Case& c : cases) {
    Persistence p;
    EXPECT_EQ(run_pattern(p, c.pattern), c.spots) << c.pattern;
  }
}

TEST(Persistence, MapCountsConsecutiveLitFramesAndZeroesTheRest) {
  Persistence p;
  run_pattern(p, "###");
  EXPECT_EQ(p.map().type(), CV_32F);
  EXPECT_EQ(p.map().at<float>(12, 12), 3.0f);
  EXPECT_EQ(p.map().at<float>(0, 0), 0.0f);
  run_pattern(p, ".");
  EXPECT_EQ(cv::countNonZero(p.map()), 0);
}

TEST(Persistence, NewFrameSizeRestartsEveryCount) {
  Persistence p;
  EXPECT_EQ(run_pattern(p, "###########"), "SSSSSSSSSS-");
  EXPECT_EQ(run_pattern(p, "#", {60, 30}), "S");
  EXPECT_EQ(p.map().size(), cv::Size(60, 30));
  EXPECT_EQ(p.map().at<float>(12, 12), 1.0f);
}

TEST(Persistence, BrighterStaticLampLosesToANewFlash) {
  cv::Mat lamp = grey_with_square({60, 40}, {5, 5, 6, 6}, 255);
  Persistence p;
  for (int i = 0; i < 11; ++i) p.choose_spot(lamp, lamp);
  cv::Mat grey = lamp.clone(), mask = lamp.clone();
  grey(cv::Rect(40, 20, 5, 5)).setTo(210);
  mask(cv::Rect(40, 20, 5, 5)).setTo(255);
  const auto spot = p.choose_spot(mask, grey);
  ASSERT_TRUE(spot);
  EXPECT_DOUBLE_EQ(spot->cx, 42.0);
  EXPECT_EQ(spot->brightness, 210);
}

TEST(Persistence, EqualBrightnessGoesToTheFirstContourAndBrighterWins) {
  cv::Mat mask = cv::Mat::zeros(60, 60, CV_8U);
  mask(cv::Rect(5, 5, 5, 5)).setTo(255);
  mask(cv::Rect(40, 40, 5, 5)).setTo(255);
  const cv::Mat even = mask.clone();
  const auto order = vision::find_blobs(mask, even);
  ASSERT_EQ(order.size(), 2u);

  Persistence tie;
  const auto first = tie.choose_spot(mask, even);
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->cx, order[0].cx);

  // One grey level more on the later contour's centroid pixel is enough to win.
  cv::Mat brighter = mask.clone();
  brighter.at<unsigned char>(static_cast<int>(order[1].cy), static_cast<int>(order[1].cx)) = 255;
  brighter.at<unsigned char>(static_cast<int>(order[0].cy), static_cast<int>(order[0].cx)) = 254;
  Persistence p;
  const auto second = p.choose_spot(mask, brighter);
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(second->cx, order[1].cx);
}

TEST(Persistence, RingShapedBlobWithUnsetCentreStaysNew) {
  // An overexposed spot whose white core fell out of a green mask: only the ring is set, so the
  // centroid pixel never accumulates and the blob keeps counting as new.
  cv::Mat mask = cv::Mat::zeros(60, 60, CV_8U);
  cv::circle(mask, {30, 30}, 10, cv::Scalar(255), 4);
  ASSERT_EQ(mask.at<unsigned char>(30, 30), 0);
  Persistence p;
  for (int i = 0; i < 15; ++i) {
    const auto spot = p.choose_spot(mask, mask);
    ASSERT_TRUE(spot) << "frame " << i;
    EXPECT_NEAR(spot->cx, 30.0, 0.5);
  }
}

}  // namespace
