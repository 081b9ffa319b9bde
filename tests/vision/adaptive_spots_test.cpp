// The adaptive spot finder on small hand-made frames: where it puts a dot, which colours and
// shapes it takes for a laser, when it lets the gate re-arm, and how it holds still through a
// frame-wide change. Also which settings value selects it.
#include "vision/adaptive_spots.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/temp_dir.h"
#include "vision/detector.h"

namespace {

using vision::AdaptiveSpotFinder;
using vision::SpotReport;

const cv::Size kSize(320, 240);

// A light grey sheet with fresh sensor noise, like every camera frame.
cv::Mat sheet(cv::RNG& rng, cv::Scalar level = cv::Scalar(150, 150, 150), double noise_sigma = 2.0) {
  cv::Mat noise(kSize, CV_32FC3), frame;
  rng.fill(noise, cv::RNG::NORMAL, 0.0, noise_sigma);
  noise += level;
  noise.convertTo(frame, CV_8UC3);
  return frame;
}

// A Gaussian spot of light added per channel (BGR), clipped at 255 like a sensor.
void add_dot(cv::Mat& frame, cv::Point2d at, double sigma, cv::Scalar light) {
  cv::Mat f;
  frame.convertTo(f, CV_32FC3);
  for (int y = 0; y < f.rows; ++y) {
    for (int x = 0; x < f.cols; ++x) {
      const double g = std::exp(-((x - at.x) * (x - at.x) + (y - at.y) * (y - at.y)) / (2 * sigma * sigma));
      if (g < 1e-4) continue;
      auto& px = f.at<cv::Vec3f>(y, x);
      for (int c = 0; c < 3; ++c) px[c] += static_cast<float>(g * light[c]);
    }
  }
  f.convertTo(frame, CV_8UC3);
}

// Feeds the finder like the frame loop does: the frame and its blurred grey image.
SpotReport feed(AdaptiveSpotFinder& finder, const cv::Mat& frame, vision::Laser laser = vision::Laser::Ir) {
  return finder.next(frame, vision::grey_image(frame), {laser, 200, vision::GREEN_HSV_DEFAULT});
}

// Twenty quiet frames: the background and the noise have learned the sheet.
void settle(AdaptiveSpotFinder& finder, cv::RNG& rng, cv::Scalar level = cv::Scalar(150, 150, 150),
            double noise_sigma = 2.0) {
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(feed(finder, sheet(rng, level, noise_sigma)).spot) << "quiet frame " << i;
}

// Whether light added exactly to two pixels side by side, over a sheet at `level` the finder has
// settled on, is found; `paint` may change the frame further first.
bool speck_found(cv::Scalar level, cv::Vec3b light, int seed, const std::function<void(cv::Mat&)>& paint = {},
                 double noise_sigma = 2.0) {
  cv::RNG rng(seed);
  AdaptiveSpotFinder finder;
  settle(finder, rng, level, noise_sigma);
  cv::Mat frame = sheet(rng, level, noise_sigma);
  for (const cv::Point at : {cv::Point(160, 120), cv::Point(161, 120)}) frame.at<cv::Vec3b>(at) += light;
  if (paint) paint(frame);
  return static_cast<bool>(feed(finder, frame).spot);
}

TEST(AdaptiveSpots, FindsDotsFromTwoPixelsUpWithASubPixelCentre) {
  // Sizes as full width at half light: a far red pointer's 2-pixel dot up to a close one.
  for (double across : {2.0, 3.0, 5.0, 9.0}) {
    SCOPED_TRACE("dot of " + std::to_string(across) + " px");
    cv::RNG rng(7);
    AdaptiveSpotFinder finder;
    settle(finder, rng);
    cv::Mat frame = sheet(rng);
    const cv::Point2d at(140.3, 101.7);
    add_dot(frame, at, across / 2.3548, cv::Scalar(300, 300, 300));
    const SpotReport r = feed(finder, frame);
    ASSERT_TRUE(r.spot);
    EXPECT_NEAR(r.spot->cx, at.x, 0.35);
    EXPECT_NEAR(r.spot->cy, at.y, 0.35);
    EXPECT_FALSE(r.clear);
    EXPECT_FALSE(r.hold);
  }
}

TEST(AdaptiveSpots, ACloseDotIsMeasuredByItsBrightPartNotItsGlow) {
  // Filmed close up, a red dot's faint glow reaches past a sixth of the frame's smaller side
  // (40 px here) while its bright part stays well inside it. A lamp's patch as wide, bright all
  // over, is refused (see the broad rises below).
  cv::RNG rng(7);
  AdaptiveSpotFinder finder;
  settle(finder, rng);
  cv::Mat frame = sheet(rng);
  const cv::Point2d at(160.4, 119.6);
  add_dot(frame, at, 4.0, cv::Scalar(0, 0, 600));
  add_dot(frame, at, 14.0, cv::Scalar(0, 0, 60));
  const SpotReport r = feed(finder, frame);
  ASSERT_TRUE(r.spot);
  EXPECT_NEAR(r.spot->cx, at.x, 0.35);
  EXPECT_NEAR(r.spot->cy, at.y, 0.35);
}

TEST(AdaptiveSpots, ADotBesideAPrintedLineIsCentredOnItsCore) {
  // Ink left of column 144, paper right of it; a dot with a clipped core and a wider glow. In
  // grey the paper lit by the glow outshines a core clipped in one channel only. Near-white
  // paper clips under the glow alone, so its brightness says nothing of where the core is; ink
  // beside a core on such paper shows the glow rising further than the core could. Where the
  // laser's own channel was full before the flash, only the other channels show the dot.
  struct Case {
    const char* what;
    vision::Laser laser;
    cv::Scalar ink, paper;  // BGR of each side
    double x;               // the dot's centre, the line at 144
    cv::Scalar core, glow;  // BGR light
    double within;          // px
  };
  const cv::Scalar grey(35, 35, 35), paper(150, 150, 150), white(230, 230, 230), dark(50, 50, 50), full(200, 252, 200);
  const Case cases[] = {
      {"red dot on ink", vision::Laser::Ir, grey, paper, 141.4, {0, 0, 500}, {}, 0.5},
      {"green dot on ink", vision::Laser::Hijau, grey, paper, 141.4, {0, 500, 0}, {}, 0.5},
      {"green dot on ink, glow on white", vision::Laser::Hijau, dark, white, 141.4, {300, 900, 300}, {0, 60, 0}, 0.75},
      // The ink cuts off the paper clipped around the core: its centre lies a little further in.
      {"green dot on white, glow on ink", vision::Laser::Hijau, dark, white, 146.6, {300, 900, 300}, {0, 60, 0}, 1.0},
      {"green dot on full green", vision::Laser::Hijau, full, full, 141.4, {150, 500, 150}, {30, 60, 30}, 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto printed = [&c](cv::RNG& rng) {
      cv::Mat frame = sheet(rng, c.paper);
      cv::Mat ink = sheet(rng, c.ink);
      ink.colRange(0, 144).copyTo(frame.colRange(0, 144));
      return frame;
    };
    cv::RNG rng(3);
    AdaptiveSpotFinder finder;
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(feed(finder, printed(rng), c.laser).spot) << "quiet frame " << i;
    cv::Mat frame = printed(rng);
    const cv::Point2d at(c.x, 101.7);
    add_dot(frame, at, 1.3, c.core);
    add_dot(frame, at, 4.0, c.glow);
    const SpotReport r = feed(finder, frame, c.laser);
    ASSERT_TRUE(r.spot);
    EXPECT_NEAR(r.spot->cx, at.x, c.within);
    EXPECT_NEAR(r.spot->cy, at.y, c.within);
  }
}

TEST(AdaptiveSpots, TakesOnlyTheLaserModesColour) {
  struct Case {
    const char* what;
    vision::Laser laser;
    cv::Scalar core;  // BGR light of the dot itself
    cv::Scalar rim;   // BGR light of a wider, fainter glow around it
    bool spot;
    cv::Scalar sheet = cv::Scalar(150, 150, 150);
  };
  // A pale blue sky: blue has little headroom left, so a red dot's little blue fills it. A
  // yellowish sunlit sheet: green and red nearly full, so a green dot's rim rises most in blue.
  const cv::Scalar sky(230, 205, 150), sunlit(160, 208, 235);
  const Case cases[] = {
      {"green dot in green mode", vision::Laser::Hijau, {10, 300, 10}, {0, 0, 0}, true},
      {"white core, green rim", vision::Laser::Hijau, {400, 400, 400}, {0, 40, 0}, true},
      {"red dot in green mode", vision::Laser::Hijau, {10, 10, 300}, {0, 0, 0}, false},
      {"white core, red rim in green mode", vision::Laser::Hijau, {400, 400, 400}, {0, 0, 80}, false},
      {"red dot", vision::Laser::Ir, {10, 10, 300}, {0, 0, 0}, true},
      {"white core, red rim", vision::Laser::Ir, {400, 400, 400}, {0, 0, 40}, true},
      {"white dot (infrared camera)", vision::Laser::Ir, {300, 300, 300}, {0, 0, 0}, true},
      {"cyan dot in red mode", vision::Laser::Ir, {300, 300, 10}, {0, 0, 0}, false},
      {"dim dot, far from saturation", vision::Laser::Ir, {40, 40, 40}, {0, 0, 0}, false},
      {"red dot on a pale blue sky", vision::Laser::Ir, {32, 40, 80}, {0, 0, 0}, true, sky},
      {"blue dot on a pale blue sky in red mode", vision::Laser::Ir, {60, 30, 30}, {0, 0, 0}, false, sky},
      {"green dot on a yellowish sunlit sheet", vision::Laser::Hijau, {70, 60, 40}, {0, 0, 0}, true, sunlit},
      {"red dot on a yellowish sunlit sheet in green mode",
       vision::Laser::Hijau,
       {40, 40, 70},
       {0, 0, 0},
       false,
       sunlit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(11);
    AdaptiveSpotFinder finder;
    for (int i = 0; i < 20; ++i) feed(finder, sheet(rng, c.sheet), c.laser);
    cv::Mat frame = sheet(rng, c.sheet);
    add_dot(frame, {200, 120}, 1.5, c.core);
    add_dot(frame, {200, 120}, 4.0, c.rim);
    EXPECT_EQ(static_cast<bool>(feed(finder, frame, c.laser).spot), c.spot);
  }
}

TEST(AdaptiveSpots, LightOnlyAddsSoAColouredThingPaintedInIsNotASpot) {
  // A red disc that slid into view raises red as a red dot does, yet darkens green and blue;
  // so does a compressed stream's colour shifting beside a bright thing. Compressed video may
  // darken a red dot's other channels a little too; that one still counts.
  struct Case {
    const char* what;
    std::function<void(cv::Mat&)> paint;
    bool spot;
  };
  const cv::Point at(200, 120);
  const Case cases[] = {
      {"red light",
       [&](cv::Mat& f) {
         add_dot(f, at, 1.5, {0, 0, 300});
       },
       true},
      {"red light, green and blue pulled down a little",
       [&](cv::Mat& f) {
         add_dot(f, at, 1.5, {0, 0, 300});
         add_dot(f, at, 1.5, {-25, -25, 0});
       },
       true},
      {"red light, green and blue pulled down by a third of its rise",
       [&](cv::Mat& f) {
         add_dot(f, at, 1.5, {0, 0, 300});
         add_dot(f, at, 1.5, {-35, -35, 0});
       },
       false},
      {"a red disc", [&](cv::Mat& f) { cv::circle(f, at, 3, cv::Scalar(90, 110, 245), cv::FILLED); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(17);
    AdaptiveSpotFinder finder;
    settle(finder, rng);
    cv::Mat frame = sheet(rng);
    c.paint(frame);
    EXPECT_EQ(static_cast<bool>(feed(finder, frame).spot), c.spot);
  }
}

TEST(AdaptiveSpots, OnABrightSheetASpeckUnderTheFullBarMustBeTheLasersColourAndRealLight) {
  // A sheet lit to 215 leaves 40 levels of headroom, and its noise sets a bar of about 30. Only
  // the laser's channel has a lower bar, and what clears only that one was let in for its colour
  // and must be real light: a rise of some two dozen levels, or its channel driven full. A
  // compressed stream's colour wobbles by up to a score of levels in one channel. Two pixels
  // side by side set to exactly the sheet's level plus the light, so no noise lifts them.
  struct Case {
    const char* what;
    double level;
    cv::Vec3b light;  // BGR
    bool spot;
  };
  const Case cases[] = {
      {"a grey speck", 215, {26, 26, 26}, false},
      {"a red speck as bright", 215, {0, 0, 26}, true},
      {"a fainter red speck", 215, {0, 0, 22}, false},
      {"as faint a red speck driven full", 233, {0, 0, 22}, true},
      {"a grey speck over the full bar", 215, {38, 38, 38}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto exactly = [&c](cv::Mat& frame) {
      const cv::Vec3b lit = cv::Vec3b::all(static_cast<unsigned char>(c.level)) + c.light;
      for (const cv::Point at : {cv::Point(160, 120), cv::Point(161, 120)}) frame.at<cv::Vec3b>(at) = lit;
    };
    EXPECT_EQ(speck_found(cv::Scalar::all(c.level), c.light, 9, exactly), c.spot);
  }
}

TEST(AdaptiveSpots, OnANearlyWhiteSheetHalfItsHeadroomIsNoLaserUnlessTheLightIsReal) {
  // On a clean camera's sheet lit to 215, a grey rise of 22 clears the full bar and is over half
  // of the way to white: a compressed block whose dark speck was smoothed away does that. A
  // laser's core drives the sensor to clipping there, and anywhere else its light is no mere
  // score of levels. A speck of a few pixels must rise further still, as one that lost its colour
  // must: where a compressed stream redraws a pale sheet, grey specks of up to three dozen levels
  // come and go, just over their bars, and where a channel had only a few levels left they clip
  // it. Light added exactly to two pixels side by side, or a Gaussian dot.
  struct Case {
    const char* what;
    cv::Scalar level;  // BGR
    cv::Vec3b light;  // BGR
    double sigma;     // 0: the two pixels; else a dot this wide, `light` at its centre
    bool spot;
  };
  const Case cases[] = {
      {"a grey rise of 22", cv::Scalar::all(215), {22, 22, 22}, 0, false},
      {"a grey rise of 22 to clipping", cv::Scalar::all(233), {22, 22, 22}, 0, true},
      {"a grey speck of 26", cv::Scalar::all(215), {26, 26, 26}, 0, false},
      {"a grey speck of 26 to clipping", cv::Scalar::all(225), {26, 26, 26}, 0, true},
      {"a grey speck of 26 clipping a channel 6 levels from full", {215, 215, 249}, {26, 26, 26}, 0, false},
      {"a grey dot of 26 wider than a speck", cv::Scalar::all(215), {26, 26, 26}, 2.5, true},
      {"a grey rise of 40", cv::Scalar::all(200), {40, 40, 40}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dot = [&c](cv::Mat& frame) { add_dot(frame, {160.4, 120.3}, c.sigma, cv::Scalar(c.light)); };
    const bool found =
        c.sigma > 0 ? speck_found(c.level, {0, 0, 0}, 21, dot, 0.5) : speck_found(c.level, c.light, 21, {}, 0.5);
    EXPECT_EQ(found, c.spot);
  }
}

TEST(AdaptiveSpots, UnderHalfOfTheWayToSaturationOnlyLightFarOverItsBarCounts) {
  // A weaker laser on a darker sheet, or a pulse the camera's exposure split between two frames,
  // leaves a dot a third of the way to saturation, far above a clean camera's noise. In a noisy
  // picture the same light stands little over its bar, as the flecks of bright targets bouncing
  // through the view do. A whitish red dot (a webcam's red laser) on a sheet at 70, red mode.
  struct Case {
    const char* what;
    double noise_sigma;
    double light;  // the red channel's rise at the centre; blue and green rise less
    bool spot;
  };
  const Case cases[] = {
      {"a third of the way, clean picture", 0.5, 70, true},
      {"a quarter of the way, clean picture", 0.5, 45, false},
      {"a third of the way, noisy picture", 3.0, 70, false},
      {"over half of the way, noisy picture", 3.0, 110, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(41);
    AdaptiveSpotFinder finder;
    settle(finder, rng, cv::Scalar::all(70), c.noise_sigma);
    cv::Mat frame = sheet(rng, cv::Scalar::all(70), c.noise_sigma);
    add_dot(frame, {160.3, 120.6}, 2.5, cv::Scalar(0.8, 0.75, 1.0) * c.light);
    const SpotReport r = feed(finder, frame);
    ASSERT_EQ(static_cast<bool>(r.spot), c.spot);
    if (r.spot) {
      EXPECT_NEAR(r.spot->cx, 160.3, 0.3);
    }
  }
}

TEST(AdaptiveSpots, NoRiseUnderTheFloorCountsEvenInTheLasersColour) {
  // On a quiet picture (a clean webcam's) every bar stands at the floor, and the laser channel's
  // lower bar would stand under it: a red speck rising 15 levels, as compression wobbles a
  // colour, is no spot, however pure; one rising 26 is. Red mode, a speck of two pixels.
  const std::pair<int, bool> cases[] = {{15, false}, {26, true}};
  for (const auto& [light, spot] : cases) {
    SCOPED_TRACE(std::to_string(light) + " levels");
    cv::RNG rng(31);
    AdaptiveSpotFinder finder;
    settle(finder, rng, cv::Scalar::all(150), 0.7);
    cv::Mat frame = sheet(rng, cv::Scalar::all(150), 0.7);
    for (const cv::Point at : {cv::Point(160, 120), cv::Point(161, 120)})
      frame.at<cv::Vec3b>(at) += cv::Vec3b(0, 0, static_cast<unsigned char>(light));
    EXPECT_EQ(static_cast<bool>(feed(finder, frame).spot), spot);
  }
}

TEST(AdaptiveSpots, InANoisyPictureLightDrivenToClippingClearsItsOwnPixelsNoise) {
  // A webcam's gain turned up in a dim room: every channel wanders by several levels, and the
  // frame's noise raises every bar's floor over a saturated dot's rise. Light that drives the
  // sheet to clipping counts once it clears its own pixel's noise; the same rise of 80 levels
  // short of clipping does not. A whitish dot, red mode.
  struct Case {
    const char* what;
    double level, light;
    bool spot;
  };
  const Case cases[] = {
      {"driven to clipping", 175, 150, true},
      {"short of clipping", 100, 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(41);
    AdaptiveSpotFinder finder;
    settle(finder, rng, cv::Scalar::all(c.level), 7.0);
    cv::Mat frame = sheet(rng, cv::Scalar::all(c.level), 7.0);
    const cv::Point2d at(150.4, 90.7);
    add_dot(frame, at, 2.0, cv::Scalar::all(c.light));
    const SpotReport r = feed(finder, frame);
    ASSERT_EQ(static_cast<bool>(r.spot), c.spot);
    if (r.spot) {
      EXPECT_NEAR(r.spot->cx, at.x, 0.5);
      EXPECT_NEAR(r.spot->cy, at.y, 0.5);
    }
  }
}

TEST(AdaptiveSpots, AFaintSpeckAtTheFringeOfSomethingMovingIsNotASpot) {
  // A thing moving past smears its colour into the pixels beside it; at its fringe that looks
  // like a faint speck of one colour. The bright sheet's red speck from above (found alone), with
  // a dark block arriving beside it: near, it is the block's fringe; farther off, or bright
  // enough to clear the full bar, it is a dot.
  struct Case {
    const char* what;
    cv::Vec3b light;  // BGR, on two pixels side by side
    int gap;          // pixels between the speck and the block; 0: no block
    bool spot;
  };
  const Case cases[] = {
      {"a faint red speck alone", {0, 0, 22}, 0, true},
      {"a faint red speck beside a dark block", {0, 0, 22}, 6, false},
      {"a faint red speck with a dark block far off", {0, 0, 22}, 30, true},
      {"a red dot over the full bar beside a dark block", {0, 0, 40}, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto block = [&c](cv::Mat& frame) {
      if (c.gap > 0) frame(cv::Rect(161 + c.gap + 1, 116, 10, 10)) -= cv::Scalar(80, 80, 80);
    };
    EXPECT_EQ(speck_found(cv::Scalar(215, 215, 215), c.light, 9, block), c.spot);
  }
}

TEST(AdaptiveSpots, OnBlackOnlyLightFarOverTheFullBarCounts) {
  // Where the picture is black (shadows, a webcam's contrast turned up) the noise hides below
  // zero: the bars stand at the floor, and colour noise lifts one channel while the others cannot
  // fall, just over the bar. A faint speck of one colour or a grey speck is found on a dark sheet
  // that still shows its noise, not on black, nor where the laser's own channel alone is black
  // (a dark corner's colour noise lifting it), nor in a dim green corner whose blue is nearly
  // black (a compressed stream's colour, redrawn there, lifts red alone). Light added exactly to
  // two pixels side by side, red mode.
  struct Case {
    const char* what;
    cv::Scalar level;  // BGR
    cv::Vec3b light;   // BGR
    bool spot;
  };
  const cv::Scalar black = cv::Scalar::all(0), dark = cv::Scalar::all(40), red_black(40, 40, 4), dim_green(12, 30, 24);
  const Case cases[] = {
      {"a faint red speck on black", black, {0, 0, 16}, false},
      {"a faint red speck on a dark sheet", dark, {0, 0, 20}, true},
      {"a faint red speck where red alone is black", red_black, {0, 0, 20}, false},
      {"a tall grey speck on black", black, {40, 40, 40}, false},
      {"a tall grey speck on a dark sheet", dark, {56, 56, 56}, true},
      {"a red speck just over the full bar on black", black, {0, 0, 26}, false},
      {"a red speck far over the full bar on black", black, {0, 0, 40}, true},
      {"a red speck far over the full bar where red alone is black", red_black, {0, 0, 48}, true},
      {"a red speck over the full bar in a dim green corner", dim_green, {0, 0, 26}, false},
      {"as bright a red speck on a dark sheet", dark, {0, 0, 26}, true},
      {"a red speck far over the full bar in a dim green corner", dim_green, {0, 0, 48}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(speck_found(c.level, c.light, 13), c.spot);
  }
}

TEST(AdaptiveSpots, WhereTheLasersChannelIsFullItShowsByLightLeakingIntoBothOthers) {
  // A sheet already full in green: a green laser there shows only by its white core's light in
  // blue and red, as far as any speck must rise. Blue rising alone is the picture's tint moving
  // (compression shifts a bright area's colour), not light.
  struct Case {
    const char* what;
    cv::Scalar light;  // BGR
    bool spot;
  };
  const Case cases[] = {
      {"blue and red rise together", {48, 48, 36}, true},
      {"blue rises alone", {48, 48, 6}, false},
  };
  const cv::Scalar green_full(190, 255, 205);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(21);
    AdaptiveSpotFinder finder;
    for (int i = 0; i < 20; ++i) feed(finder, sheet(rng, green_full), vision::Laser::Hijau);
    cv::Mat frame = sheet(rng, green_full);
    add_dot(frame, {160, 120}, 1.5, c.light);
    EXPECT_EQ(static_cast<bool>(feed(finder, frame, vision::Laser::Hijau).spot), c.spot);
  }
}

TEST(AdaptiveSpots, RejectsBroadAndLongRisesAndThingsThatMoved) {
  struct Case {
    const char* what;
    std::function<void(cv::Mat& before, cv::Mat& now)> paint;  // the frame before, and this one
  };
  const Case cases[] = {
      {"a lamp's light patch larger than any spot",
       [](cv::Mat&, cv::Mat& now) {
         cv::circle(now, {160, 120}, 21, cv::Scalar(255, 255, 255), cv::FILLED);
       }},
      {"a bright strip sliding in", [](cv::Mat&, cv::Mat& now) { now(cv::Rect(100, 100, 40, 4)).setTo(255); }},
      {"a ring lighting up",
       [](cv::Mat&, cv::Mat& now) {
         cv::circle(now, {160, 120}, 8, cv::Scalar::all(255), 1);
       }},
      {"a bright ball that jumped here from next door",
       [](cv::Mat& before, cv::Mat& now) {
         cv::circle(before, {150, 120}, 6, cv::Scalar::all(255), cv::FILLED);
         cv::circle(now, {163, 120}, 6, cv::Scalar::all(255), cv::FILLED);
       }},
      {"a dot cut by the frame's edge",
       [](cv::Mat&, cv::Mat& now) {
         cv::circle(now, {1, 120}, 3, cv::Scalar::all(255), cv::FILLED);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(3);
    AdaptiveSpotFinder finder;
    settle(finder, rng);
    cv::Mat before = sheet(rng), now = sheet(rng), untouched = before.clone();
    c.paint(before, now);
    // A change painted into the frame before is seen first and learned; only then comes `now`.
    if (cv::norm(before, untouched, cv::NORM_INF) > 0) feed(finder, before);
    EXPECT_FALSE(feed(finder, now).spot);
  }
}

TEST(AdaptiveSpots, APictureMovedByAPixelOrTwoIsNoSpotButANewDotInItIs) {
  // A knock on the table moves the picture by a pixel or two: at one end of each printed bar the
  // paper comes out where ink was, a short grey rise as bright as a laser's core, and the fall is
  // at the bar's other end, too far off to be taken for something that left.
  // The frame before, moved as far, shows it all. A dot that comes on in that frame, or right
  // beside a mark while nothing moves, is new light. On a printed target every ring's edge rises,
  // and a dot on a ring is one patch with the whole print: the frame is moved back onto the
  // background first, and the dot is found at its place in the frame as it came.
  const std::vector<cv::Rect> marks = {{60, 40, 9, 4}, {200, 50, 8, 4}, {116, 150, 8, 3}, {250, 180, 10, 4}};
  // The paper's own grain, too faint to clear any bar, moves with it.
  cv::Mat grain(kSize + cv::Size(4, 4), CV_32F);
  cv::RNG(5).fill(grain, cv::RNG::NORMAL, 0.0, 16.0);
  cv::GaussianBlur(grain, grain, cv::Size(), 1.2);
  const auto printed = [&](cv::RNG& rng, cv::Point moved, bool rings) {
    cv::Mat frame = sheet(rng), lift;
    if (rings) {
      for (int r = 12; r < 110; r += 14) cv::circle(frame, cv::Point(160, 120) + moved, r, cv::Scalar::all(30), 3);
      return frame;
    }
    cv::Mat g = grain(cv::Rect(cv::Point(2, 2) - moved, kSize));
    cv::merge(std::vector<cv::Mat>{g, g, g}, lift);
    frame.convertTo(frame, CV_32FC3);
    frame += lift;
    frame.convertTo(frame, CV_8UC3);
    for (const cv::Rect& m : marks) frame(m + moved).setTo(cv::Scalar(30, 30, 30));
    return frame;
  };
  struct Case {
    const char* what;
    bool rings;  // a target's rings rather than a few marks
    cv::Point moved;
    std::optional<cv::Point2d> dot;  // where it is in the moved frame
  };
  const Case cases[] = {
      {"moved", false, {1, 0}, std::nullopt},
      {"moved, with a dot", false, {1, 0}, cv::Point2d(160.3, 100.6)},
      {"moved by two", false, {2, 0}, std::nullopt},
      {"moved by two, with a dot", false, {2, 0}, cv::Point2d(160.3, 100.6)},
      {"moved aslant", false, {-2, 1}, std::nullopt},
      {"still, a dot beside a mark", false, {0, 0}, cv::Point2d(123.5, 146.5)},
      {"rings moved by two", true, {2, 0}, std::nullopt},
      {"rings moved up by two, a dot on a ring", true, {0, -2}, cv::Point2d(160.4, 78.6)},
      {"rings moved by two, a dot on a ring", true, {2, 0}, cv::Point2d(214.3, 121.5)},
      {"rings moved aslant, a dot between them", true, {-1, 1}, cv::Point2d(120.6, 150.2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(37);
    AdaptiveSpotFinder finder;
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(feed(finder, printed(rng, {0, 0}, c.rings)).spot) << "quiet frame " << i;
    cv::Mat frame = printed(rng, c.moved, c.rings);
    if (c.dot) add_dot(frame, *c.dot, 1.2, cv::Scalar(60, 60, 300));
    const SpotReport r = feed(finder, frame);
    EXPECT_FALSE(r.hold);
    ASSERT_EQ(static_cast<bool>(r.spot), static_cast<bool>(c.dot));
    if (c.dot) {
      EXPECT_NEAR(r.spot->cx, c.dot->x, 0.5);
      EXPECT_NEAR(r.spot->cy, c.dot->y, 0.5);
    }
    // The picture shaking back and forth after it is nothing either.
    for (int i = 0; i < 3; ++i)
      EXPECT_FALSE(feed(finder, printed(rng, i % 2 ? c.moved : cv::Point(), c.rings)).spot) << "after, " << i;
  }
}

TEST(AdaptiveSpots, APixelDarkenedOnTheDotsRimIsNotSomethingThatLeft) {
  // A compressed picture rings around a bright new dot: a pixel touching it comes out darker
  // than the frame before, by more than half of the dot's rise. The same fall a few pixels away
  // is where something was a frame ago.
  struct Case {
    const char* what;
    cv::Point offset;  // of the darkened pixel from the dot's centre
    bool spot;
  };
  const Case cases[] = {
      {"on the rim", {3, 3}, true},
      {"beyond it", {6, 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(13);
    AdaptiveSpotFinder finder;
    for (int i = 0; i < 20; ++i) feed(finder, sheet(rng), vision::Laser::Hijau);
    cv::Mat frame = sheet(rng);
    const cv::Point at(200, 120);
    add_dot(frame, at, 1.5, cv::Scalar(0, 300, 0));
    frame.at<cv::Vec3b>(at + c.offset) -= cv::Vec3b(70, 70, 70);
    EXPECT_EQ(static_cast<bool>(feed(finder, frame, vision::Laser::Hijau).spot), c.spot);
  }
}

TEST(AdaptiveSpots, ASpeckOfABroadRiseIsNotASpot) {
  // A busy patch (something flickering there for a while) has learned a high bar, all but a few
  // quiet pixels inside it. When the whole patch brightens, only the quiet pixels clear their
  // bar: a small round speck, but one standing in a rise as large as its own.
  cv::RNG rng(21);
  AdaptiveSpotFinder finder;
  const cv::Rect busy(100, 80, 40, 40), quiet(119, 99, 3, 3);
  for (int i = 0; i < 40; ++i) {
    cv::Mat frame = sheet(rng);
    if (i % 2) {
      cv::Mat keep = frame(quiet).clone();
      frame(busy) += cv::Scalar::all(60);
      keep.copyTo(frame(quiet));
    }
    feed(finder, frame);
  }
  cv::Mat frame = sheet(rng);
  frame(busy) += cv::Scalar::all(70);
  EXPECT_FALSE(feed(finder, frame).spot);
}

// A bright target crosses `crossed` back and forth for forty frames, never over `quiet`, then
// rests out of view for `resting` frames: the pixels it crossed keep a high bar for a while, the
// quiet ones the sheet's own.
void cross_around(AdaptiveSpotFinder& finder, cv::RNG& rng, cv::Rect crossed, cv::Rect quiet, int resting) {
  for (int i = 0; i < 40; ++i) {
    cv::Mat frame = sheet(rng);
    cv::Mat keep = frame(quiet).clone();
    frame(crossed) += cv::Scalar::all(i % 2 ? 90 : -90);
    keep.copyTo(frame(quiet));
    ASSERT_FALSE(feed(finder, frame).spot) << "crossing " << i;
  }
  for (int i = 0; i < resting; ++i) ASSERT_FALSE(feed(finder, sheet(rng)).spot) << "resting " << i;
}

TEST(AdaptiveSpots, APieceOfSomethingLargerThatOnlyItsBarsCutOutIsNotASpot) {
  // A bright target keeps crossing a strip of the view, then rests elsewhere: there the pixels
  // keep a high bar for a while, all but a few quiet ones it never crossed. When it comes into
  // view again, brightening from its soft edge inward, only the quiet pixels clear their bar: a
  // compact patch whose surroundings, off the target, hardly rose, but whose light goes on past
  // its outline: brighter further in, or as bright, where the sheet's noise leaves the pixels
  // beside the patch's brightest a few levels short of it. A real dot on the same quiet pixels
  // is still found.
  enum class Light { SoftEdge, Even, Dot };
  struct Case {
    const char* what;
    Light light;
    bool spot;
  };
  const Case cases[] = {
      {"the target's soft edge", Light::SoftEdge, false},
      {"the target evenly lit", Light::Even, false},
      {"a dot", Light::Dot, true},
  };
  const cv::Rect strip(118, 60, 12, 50), quiet(122, 85, 8, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(29);
    AdaptiveSpotFinder finder;
    settle(finder, rng);
    ASSERT_NO_FATAL_FAILURE(cross_around(finder, rng, strip, quiet, 12));
    cv::Mat frame = sheet(rng);
    if (c.light == Light::SoftEdge) {
      // Rising seven levels a row from row 80 inward, to full brightness below the quiet pixels.
      for (int y = 80; y < strip.br().y; ++y)
        frame(cv::Rect(strip.x, y, strip.width, 1)) += cv::Scalar::all(std::min(105, 7 * (y - 80)));
    } else if (c.light == Light::Even) {
      // A band of even light across the strip at the quiet pixels' rows only.
      frame(cv::Rect(strip.x, quiet.y, strip.width, quiet.height)) += cv::Scalar::all(80);
    } else {
      add_dot(frame, {125.5, 88.5}, 1.5, cv::Scalar(300, 300, 300));
    }
    EXPECT_EQ(static_cast<bool>(feed(finder, frame).spot), c.spot);
  }
}

TEST(AdaptiveSpots, ATargetClearingItsBarsOnAFewQuietPixelsIsNoSpot) {
  // A bright target kept crossing a part of the view, and the pixels there keep a high bar, all
  // but a few quiet ones in the middle. When it comes to rest there, only the quiet pixels clear
  // their bar; the rest of it rose more than half as much all around, a few pixels off (its rim
  // in shade, its face less bright), too far and too patchy for the patch's rim or the mean
  // around it to show. A dot on the quiet pixels alone is still found.
  struct Case {
    const char* what;
    bool target;
    bool spot;
  };
  const Case cases[] = {
      {"the target", true, false},
      {"a dot", false, true},
  };
  const cv::Rect crossed(130, 90, 60, 60), quiet(158, 118, 4, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(31);
    AdaptiveSpotFinder finder;
    settle(finder, rng);
    // Long enough for the background to forget the last crossing.
    ASSERT_NO_FATAL_FAILURE(cross_around(finder, rng, crossed, quiet, 30));
    cv::Mat frame = sheet(rng);
    if (c.target) {
      cv::Mat face(crossed.size(), CV_8UC3, cv::Scalar::all(34));
      face(quiet - crossed.tl() - cv::Point(3, 3) + cv::Size(6, 6)).setTo(cv::Scalar::all(0));
      cv::Mat lit = frame(crossed);
      cv::add(lit, face, lit);
      frame(quiet) += cv::Scalar::all(60);
    } else {
      add_dot(frame, {159.5, 119.5}, 1.2, cv::Scalar(120, 120, 120));
    }
    EXPECT_EQ(static_cast<bool>(feed(finder, frame).spot), c.spot);
  }
}

TEST(AdaptiveSpots, AFaintDotThatClearsItsBarAtOnePixelIsFoundOnlyInTheLasersColour) {
  // A small dot on a busy scene: its brightest pixel clears the bar, its four neighbours rose
  // by about half as much. Light added exactly, per pixel, over a settled noisy sheet.
  struct Case {
    const char* what;
    vision::Laser laser;
    cv::Vec3b centre, neighbours;  // BGR light added
    bool spot;
  };
  const Case cases[] = {
      {"red dot in red mode", vision::Laser::Ir, {0, 0, 40}, {0, 0, 11}, true},
      {"green dot in green mode", vision::Laser::Hijau, {0, 40, 0}, {0, 11, 0}, true},
      {"a lone red speck", vision::Laser::Ir, {0, 0, 40}, {0, 0, 0}, false},
      {"a white speck with a white rim", vision::Laser::Ir, {40, 40, 40}, {11, 11, 11}, false},
      {"a red speck with a white rim", vision::Laser::Ir, {0, 0, 40}, {11, 11, 11}, false},
      {"a red dot in green mode", vision::Laser::Hijau, {0, 0, 40}, {0, 0, 11}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(5);
    AdaptiveSpotFinder finder;
    for (int i = 0; i < 20; ++i) feed(finder, sheet(rng), c.laser);
    cv::Mat frame = sheet(rng);
    const cv::Point at(160, 120);
    frame.at<cv::Vec3b>(at) += c.centre;
    for (const cv::Point step : {cv::Point(1, 0), cv::Point(-1, 0), cv::Point(0, 1), cv::Point(0, -1)})
      frame.at<cv::Vec3b>(at + step) += c.neighbours;
    const SpotReport r = feed(finder, frame, c.laser);
    ASSERT_EQ(static_cast<bool>(r.spot), c.spot);
    if (r.spot) {
      EXPECT_NEAR(r.spot->cx, at.x, 0.5);
      EXPECT_NEAR(r.spot->cy, at.y, 0.5);
    }
  }
}

TEST(AdaptiveSpots, AShotBeginsAtAFaintFirstFrameOfTheDotLeaningToTheLasersColour) {
  // The frame before a bright dot held a faint patch, too faint and too pale to be a spot
  // itself. A webcam's compression leaves a faint red dot only leaning to red; a whitish patch is
  // the start of a core or a reflection, not the shot's first frame. Nor is a speck of two
  // pixels on a large dot: compression, or a frame read out just as the pulse began.
  struct Case {
    const char* what;
    cv::Point2d faint_at;
    double faint_sigma;
    cv::Scalar faint;  // BGR light of the patch in the frame before
    double dot_sigma;  // the bright dot's
    bool began_there;
  };
  const cv::Point2d bright(154.0, 100.0);
  const Case cases[] = {
      {"a red dot, washed out", {150.0, 100.0}, 1.5, {24, 24, 40}, 1.5, true},
      {"a whitish patch", {150.0, 100.0}, 1.5, {36, 36, 40}, 1.5, false},
      {"a speck on a large dot", {154.5, 94.0}, 0.7, {20, 14, 30}, 5.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(9);
    AdaptiveSpotFinder finder;
    settle(finder, rng);
    cv::Mat before = sheet(rng);
    add_dot(before, c.faint_at, c.faint_sigma, c.faint);
    ASSERT_FALSE(feed(finder, before).spot);
    cv::Mat now = sheet(rng);
    add_dot(now, bright, c.dot_sigma, cv::Scalar(300, 300, 300));
    const SpotReport r = feed(finder, now);
    ASSERT_TRUE(r.spot);
    const cv::Point2d expected = c.began_there ? c.faint_at : bright;
    EXPECT_NEAR(r.spot->cx, expected.x, 0.5);
    EXPECT_NEAR(r.spot->cy, expected.y, 0.5);
  }
}

TEST(AdaptiveSpots, AFarDotWhoseColourCompressionTookIsFoundOnlyWhenSmallAndTall) {
  // A far green dot through a webcam's compression: a grey speck a pixel or two across, lit to
  // under half of the sheet's headroom (a darker sheet, so that is well over its bar). Such a
  // speck counts only while it stays that small, rose far above its bar, and is not some other
  // colour. A stream compressed hard keeps a flat picture flat, with every bar at the floor:
  // there a speck of three dozen levels, as its redrawn blocks bring, is far over its bar and
  // still no dot; where a clean sensor's faint noise comes through, it is one.
  struct Case {
    const char* what;
    double noise;      // the sheet's, grey levels
    double sigma;      // px
    cv::Scalar light;  // BGR
    bool spot;
  };
  const Case cases[] = {
      {"a grey speck, tall", 2.0, 0.7, {80, 80, 80}, true},
      {"a grey speck, little over its bar", 2.0, 0.7, {50, 50, 50}, false},
      {"a grey patch, as tall but larger", 2.0, 2.5, {62, 62, 62}, false},
      {"a red speck, as tall", 2.0, 0.7, {0, 0, 80}, false},
      {"a grey speck of three dozen levels on a flat picture", 0.0, 0.7, {46, 46, 46}, false},
      {"a grey speck of under forty levels where faint noise shows", 0.7, 0.7, {50, 50, 50}, true},
      {"a grey speck, tall, on a flat picture", 0.0, 0.7, {80, 80, 80}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(11);
    AdaptiveSpotFinder finder;
    const cv::Scalar level(100, 100, 100);
    for (int i = 0; i < 20; ++i) feed(finder, sheet(rng, level, c.noise), vision::Laser::Hijau);
    cv::Mat frame = sheet(rng, level, c.noise);
    const cv::Point2d at(160.5, 120.0);  // between two pixels, as a far dot mostly falls
    add_dot(frame, at, c.sigma, c.light);
    const SpotReport r = feed(finder, frame, vision::Laser::Hijau);
    ASSERT_EQ(static_cast<bool>(r.spot), c.spot);
    if (r.spot) {
      EXPECT_NEAR(r.spot->cx, at.x, 0.5);
      EXPECT_NEAR(r.spot->cy, at.y, 0.5);
    }
  }
}

TEST(AdaptiveSpots, ReArmsOnlyOnceTheSpotIsGone) {
  cv::RNG rng(5);
  AdaptiveSpotFinder finder;
  settle(finder, rng);
  // A laser held on the sheet for a second: reported when it comes on, never clear while it
  // shines (even after the background has taken it in), clear in the first frame without it.
  std::vector<SpotReport> lit;
  for (int i = 0; i < 30; ++i) {
    cv::Mat frame = sheet(rng);
    add_dot(frame, {120.5, 80.5}, 1.5, cv::Scalar(300, 300, 300));
    lit.push_back(feed(finder, frame));
  }
  ASSERT_TRUE(lit.front().spot);
  bool rearmed = false;
  for (std::size_t i = 0; i < lit.size(); ++i) {
    SCOPED_TRACE("lit frame " + std::to_string(i));
    if (i < 5) {
      EXPECT_FALSE(lit[i].clear);
    }
    if (lit[i].spot) {
      EXPECT_NEAR(lit[i].spot->cx, 120.5, 0.5);
    }
    // Once the background has taken the still laser in the gate may re-arm, but then the laser
    // is no longer new: no spot may follow, or it would fire a second time.
    if (rearmed) {
      EXPECT_FALSE(lit[i].spot);
    }
    rearmed = rearmed || lit[i].clear;
  }
  const SpotReport gone = feed(finder, sheet(rng));
  EXPECT_TRUE(gone.clear);
  EXPECT_FALSE(gone.spot);

  // A short flash: not clear while lit, clear in the first frame without it.
  std::vector<SpotReport> flash;
  for (int i = 0; i < 3; ++i) {
    cv::Mat frame = sheet(rng);
    add_dot(frame, {200.5, 150.5}, 1.5, cv::Scalar(300, 300, 300));
    flash.push_back(feed(finder, frame));
  }
  ASSERT_TRUE(flash[0].spot);
  for (const SpotReport& r : flash) EXPECT_FALSE(r.clear);
  EXPECT_TRUE(feed(finder, sheet(rng)).clear);
}

TEST(AdaptiveSpots, NoiseElsewhereDoesNotKeepTheGateFromReArming) {
  // A flickering patch that the standard finder's mask would keep lit on and off: the
  // adaptive finder learns its noise and re-arms as soon as the flash is gone.
  cv::RNG rng(9);
  AdaptiveSpotFinder finder;
  auto frame_at = [&](int i) {
    cv::Mat f = sheet(rng);
    f(cv::Rect(20, 20, 30, 30)) += cv::Scalar::all(i % 2 ? 40 : 0);
    return f;
  };
  for (int i = 0; i < 60; ++i) feed(finder, frame_at(i));
  cv::Mat flash = frame_at(60);
  add_dot(flash, {250, 180}, 1.5, cv::Scalar(300, 300, 300));
  const SpotReport lit = feed(finder, flash);
  ASSERT_TRUE(lit.spot);
  EXPECT_NEAR(lit.spot->cx, 250, 0.5);
  const SpotReport after = feed(finder, frame_at(61));
  EXPECT_FALSE(after.spot);
  EXPECT_TRUE(after.clear);
}

TEST(AdaptiveSpots, HoldsThroughAnExposureStepThenFindsTheNextFlash) {
  cv::RNG rng(13);
  AdaptiveSpotFinder finder;
  settle(finder, rng, cv::Scalar(100, 100, 100));
  // The camera's exposure jumps: every pixel half as bright again. Nothing is a spot, the report
  // holds for a few frames, and a flash after that is found again.
  int held = 0;
  for (int i = 0; i < 8; ++i) {
    const SpotReport r = feed(finder, sheet(rng, cv::Scalar(150, 150, 150)));
    EXPECT_FALSE(r.spot) << "frame " << i << " after the step";
    held += r.hold;
    if (i == 0) {
      EXPECT_TRUE(r.hold);
    }
  }
  EXPECT_GE(held, 2);
  EXPECT_LE(held, 6);
  cv::Mat frame = sheet(rng, cv::Scalar(150, 150, 150));
  add_dot(frame, {100, 60}, 1.5, cv::Scalar(300, 300, 300));
  const SpotReport r = feed(finder, frame);
  ASSERT_TRUE(r.spot);
  EXPECT_FALSE(r.hold);
}

TEST(AdaptiveSpots, AFrameWhoseTextureChangedEverywhereIsJudgedOnlyForWhatStandsAlone) {
  // A compressed stream's key frame redraws the whole picture: specks rise all over it, as many
  // as the frame holds blocks, and pass for far dots. Beside a few dozen (things moving, a busy
  // scene) a faint dot is still found; among hundreds it is not judged and the frame is held. A
  // bright dot standing far above every speck is found even then (a sharpening webcam raises a
  // busy scene's specks into that many patches now and then), unless the specks rise as far
  // over their bars (a knock moves every edge). Either way the next dot is found.
  struct Case {
    const char* what;
    int specks;
    int speck_light;  // added to each channel of a speck's two pixels
    cv::Scalar dot;   // BGR light at the dot's centre
    bool spot;
  };
  const cv::Scalar faint(0, 0, 60), bright(300, 300, 300);
  const Case cases[] = {
      {"a faint dot beside 20 specks", 20, 20, faint, true},
      {"a faint dot among 60 specks", 60, 20, faint, false},
      {"a bright dot among 60 specks", 60, 20, bright, true},
      {"a bright dot among 60 specks as bright", 60, 120, bright, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(23);
    AdaptiveSpotFinder finder;
    settle(finder, rng);
    cv::Mat frame = sheet(rng);
    for (int i = 0; i < c.specks; ++i) {
      // Grey specks of two pixels, each in a block of its own, away from the dot and off the
      // pixels the frame-wide test samples (bright specks there would trip that test instead).
      const cv::Point at(13 + 16 * (i % 18), 13 + 16 * (i / 18));
      for (const cv::Point p : {at, at + cv::Point(1, 0)})
        frame.at<cv::Vec3b>(p) += cv::Vec3b::all(static_cast<unsigned char>(c.speck_light));
    }
    const cv::Point2d at(200.3, 200.6);
    add_dot(frame, at, 1.5, c.dot);
    const SpotReport r = feed(finder, frame);
    ASSERT_EQ(static_cast<bool>(r.spot), c.spot);
    EXPECT_EQ(r.hold, !c.spot);
    if (r.spot) {
      EXPECT_NEAR(r.spot->cx, at.x, 0.3);
      EXPECT_NEAR(r.spot->cy, at.y, 0.3);
    }
    cv::Mat next = sheet(rng);
    add_dot(next, {100, 150}, 1.5, cv::Scalar(300, 300, 300));
    EXPECT_TRUE(feed(finder, next).spot);
  }
}

// Frames 1 to `frames` as `frame_at` makes them, with a faint red dot of `light` added at each
// (frame, place) of `dots`: every dot is found where it is, nothing else fires, nothing holds.
void expect_only_the_dots(AdaptiveSpotFinder& finder, int frames, const std::function<cv::Mat(int)>& frame_at,
                          const std::vector<std::pair<int, cv::Point2d>>& dots, double light) {
  for (int i = 1; i <= frames; ++i) {
    cv::Mat frame = frame_at(i);
    std::optional<cv::Point2d> dot;
    for (const auto& [at_frame, at] : dots)
      if (at_frame == i) dot = at;
    if (dot) add_dot(frame, *dot, 1.2, cv::Scalar(0, 0, light));
    const SpotReport r = feed(finder, frame);
    ASSERT_FALSE(r.hold) << "frame " << i;
    ASSERT_EQ(static_cast<bool>(r.spot), static_cast<bool>(dot)) << "frame " << i;
    if (dot) {
      EXPECT_NEAR(r.spot->cx, dot->x, 0.5) << "frame " << i;
      EXPECT_NEAR(r.spot->cy, dot->y, 0.5) << "frame " << i;
    }
  }
}

TEST(AdaptiveSpots, APictureBrighteningAndDarkeningAsAWholeIsFollowedNotHeld) {
  // Auto exposure creeping, a lamp on mains power flickering from frame to frame, an exposure
  // hunting up and down, a lamp whose flicker is mostly in one colour: each frame's brightness
  // differs from the background by some per cent, beyond what a single pixel's noise explains.
  // Nothing fires, nothing holds (shots fired meanwhile would be lost), the change is not learned
  // as noise, and dots in the middle of it are found where they are.
  struct Case {
    const char* what;
    std::function<cv::Scalar(int)> level;  // frame -> the sheet's level per channel (BGR)
  };
  const Case cases[] = {
      {"creeping up two levels a frame", [](int i) { return cv::Scalar::all(100 + 2 * i); }},
      {"flickering by 8 %", [](int i) { return cv::Scalar::all(150 * (1 + 0.08 * std::sin(2.4 * i))); }},
      {"hunting by 15 %", [](int i) { return cv::Scalar::all(150 * (1 + 0.15 * std::sin(0.25 * i))); }},
      {"flickering in blue",
       [](int i) {
         const double f = std::sin(2.4 * i);
         return cv::Scalar(150 * (1 + 0.12 * f), 150 * (1 + 0.06 * f), 150 * (1 + 0.03 * f));
       }},
  };
  const std::vector<std::pair<int, cv::Point2d>> dots = {{12, {100, 60}}, {25, {220, 170}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::RNG rng(19);
    AdaptiveSpotFinder finder;
    settle(finder, rng, c.level(0));
    expect_only_the_dots(
        finder, 30, [&](int i) { return sheet(rng, c.level(i)); }, dots, 90);
  }
}

TEST(AdaptiveSpots, ALampThatStaysClippedAsThePictureDarkensIsNoSpot) {
  // A lamp's core and a green status LED in view, clipped, while the exposure darkens the picture
  // by a quarter over four frames. They stay clipped (their light was far over full), so they
  // seem to rise over the background scaled down with the picture, and their rims, where some
  // channel is clipped and the others nearly so, with them. Nothing fires while the picture
  // darkens (it may be held once the step grows too large), and a dot afterwards is found.
  const auto gain = [](int i) { return i < 5 ? 1.0 : i < 9 ? 1.0 - 0.06 * (i - 4) : 0.76; };
  cv::RNG rng(23);
  const auto frame_at = [&](int i) {
    cv::Mat frame = sheet(rng, cv::Scalar::all(190 * gain(i)));
    add_dot(frame, {60.3, 180.6}, 3.0, cv::Scalar(560, 600, 620) * gain(i));
    add_dot(frame, {260.5, 50.2}, 2.0, cv::Scalar(40, 600, 60) * gain(i));
    return frame;
  };
  AdaptiveSpotFinder finder;
  for (int i = -20; i < 1; ++i) ASSERT_FALSE(feed(finder, frame_at(0)).spot) << i;
  for (int i = 1; i < 40; ++i) ASSERT_FALSE(feed(finder, frame_at(i)).spot) << "frame " << i;
  cv::Mat frame = frame_at(40);
  add_dot(frame, {150.4, 110.7}, 1.2, cv::Scalar(0, 0, 90));
  const SpotReport r = feed(finder, frame);
  ASSERT_TRUE(r.spot);
  EXPECT_NEAR(r.spot->cx, 150.4, 0.5);
  EXPECT_NEAR(r.spot->cy, 110.7, 0.5);
}

TEST(AdaptiveSpots, BandsOfLampLightRollingDownThePictureAreFollowedRowByRow) {
  // A rolling shutter under a lamp flickering at 100 Hz: bands some per cent brighter and darker,
  // three to the picture's height, a third of a band further down in each frame. Across a bright
  // sheet a band's edge rises or falls by a score of levels from one frame to the next, as much
  // as something moving, and the whole frame's gain cannot follow it. Faint dots are found on
  // the bands' slopes, nothing else fires, and nothing holds.
  const auto banded = [](cv::Mat frame, int i, double depth) {
    for (int y = 0; y < frame.rows; ++y)
      frame.row(y) *= 1 + depth * std::sin(2 * CV_PI * (i / 3.0 + 10.0 / 3.0 * y / frame.rows));
    return frame;
  };
  const std::vector<std::pair<int, cv::Point2d>> dots = {{18, {100, 64}}, {31, {220, 130}}, {44, {160, 200}}};
  // The bands' wobble stays in the frame's typical noise (compression's specks come and go with
  // them), so deeper bands ask for brighter dots.
  for (const auto& [depth, light] : {std::pair{0.05, 45.0}, std::pair{0.08, 90.0}}) {
    SCOPED_TRACE("bands of " + std::to_string(depth));
    cv::RNG rng(31);
    AdaptiveSpotFinder finder;
    const cv::Scalar level = cv::Scalar::all(200);
    // The run starts under the lamp.
    for (int i = -20; i < 1; ++i) ASSERT_FALSE(feed(finder, banded(sheet(rng, level), i, depth)).spot) << i;
    expect_only_the_dots(
        finder, 50, [&](int i) { return banded(sheet(rng, level), i, depth); }, dots, light);
  }
}

TEST(AdaptiveSpots, ASlowBrighteningIsNotLearnedAsNoise) {
  // The sun coming out, or an exposure settling: the whole picture brightens a quarter of a
  // level a frame, far too slowly to hold, and the background lags a level or two behind it. That
  // lag is no pixel's noise; learned as noise, it raised every bar until a faint red dot, found
  // on the same sheet held steady, was lost.
  for (double per_frame : {0.0, 0.25}) {
    SCOPED_TRACE("brightening by " + std::to_string(per_frame) + " a frame");
    cv::RNG rng(29);
    AdaptiveSpotFinder finder;
    settle(finder, rng);
    double level = 150;
    for (int i = 0; i < 60; ++i) {
      level += per_frame;
      const SpotReport r = feed(finder, sheet(rng, cv::Scalar::all(level)));
      ASSERT_FALSE(r.spot) << "frame " << i;
      ASSERT_FALSE(r.hold) << "frame " << i;
    }
    cv::Mat frame = sheet(rng, cv::Scalar::all(level + per_frame));
    add_dot(frame, {100, 60}, 1.2, cv::Scalar(0, 0, 28));
    const SpotReport r = feed(finder, frame);
    ASSERT_TRUE(r.spot);
    EXPECT_NEAR(r.spot->cx, 100, 0.5);
    EXPECT_NEAR(r.spot->cy, 60, 0.5);
  }
}

TEST(AdaptiveSpots, ANewFrameSizeStartsAfresh) {
  cv::RNG rng(17);
  AdaptiveSpotFinder finder;
  settle(finder, rng);
  cv::Mat small;
  cv::resize(sheet(rng), small, {160, 120});
  const SpotReport first = feed(finder, small);
  EXPECT_FALSE(first.spot);
  EXPECT_FALSE(first.hold);
  EXPECT_TRUE(first.clear);
  for (int i = 0; i < 5; ++i) {
    cv::Mat again;
    cv::resize(sheet(rng), again, {160, 120});
    EXPECT_FALSE(feed(finder, again).spot);
  }
}

TEST(DetectorChoice, OnlyTheExactTextAdaptifSelectsTheAdaptiveFinder) {
  struct Case {
    const char* what;
    std::optional<nlohmann::json> deteksi;  // absent: the key is missing
    vision::DetectorKind kind;
  };
  const Case cases[] = {
      {"missing", std::nullopt, vision::DetectorKind::Standar},
      {"adaptif", nlohmann::json("adaptif"), vision::DetectorKind::Adaptif},
      {"standar", nlohmann::json("standar"), vision::DetectorKind::Standar},
      {"ADAPTIF", nlohmann::json("ADAPTIF"), vision::DetectorKind::Standar},
      {"adaptif with a blank", nlohmann::json("adaptif "), vision::DetectorKind::Standar},
      {"a number", nlohmann::json(1), vision::DetectorKind::Standar},
      {"null", nlohmann::json(nullptr), vision::DetectorKind::Standar},
      {"a list holding adaptif", nlohmann::json::array({"adaptif"}), vision::DetectorKind::Standar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.deteksi) {
      EXPECT_EQ(vision::detector_kind_from(*c.deteksi), c.kind);
    }

    // The same value read from settings.json by the detector, and the finder it leads to.
    testsupport::TempDir dir;
    nlohmann::json settings{{"laser_mode", "ir"}};
    if (c.deteksi) settings["deteksi"] = *c.deteksi;
    testsupport::write_file(dir / "settings.json", settings.dump());
    vision::Detector d(dir.path());
    EXPECT_EQ(d.tuning()->detector, c.kind);
    const auto finder = vision::make_spot_finder(d.tuning()->detector);
    EXPECT_EQ(dynamic_cast<AdaptiveSpotFinder*>(finder.get()) != nullptr, c.kind == vision::DetectorKind::Adaptif);
  }
}

}  // namespace
