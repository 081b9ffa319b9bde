// Paper target scoring: ring values, the stored four-point calibration, the corner markers on the
// printed sheet, and the ring overlay.
#include "vision/paper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "scene/scene.h"
#include "support/temp_dir.h"
#include "vision/spots.h"
#include "vision/target_geometry.h"
#include "vision/target_sheet.h"

namespace {

namespace paper = vision::paper;
namespace tg = vision::target;

TEST(ScoreFromDist, RingBoundariesBelongToTheOuterRing) {
  struct Case {
    double dist;
    int value;
  };
  const Case cases[] = {{0, 10},  {44.9, 10},
                        {45, 9},  {89.99, 9},
                        {90, 8},  {224.9, 6},
                        {225, 5}, {404.9, 2},
                        {405, 1}, {449.9, 1},
                        {450, 1}, {450.01, 0},
                        {1e9, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(paper::score_from_dist(c.dist), c.value) << "dist " << c.dist;
}

// Four camera points of the canvas corners, as the calibration page would store them.
const nlohmann::json kSkewedPoints = {{212.5, 31}, {598, 40.25}, {584, 427}, {216, 414}};

// Under any homography the square's centre lands where the quad's diagonals cross.
cv::Point2d diagonal_crossing(const nlohmann::json& pts) {
  const cv::Point2d a(pts[0][0], pts[0][1]), c(pts[2][0], pts[2][1]);
  const cv::Point2d b(pts[1][0], pts[1][1]), d(pts[3][0], pts[3][1]);
  const cv::Point2d r = c - a, s = d - b;
  const double t = (b - a).cross(s) / r.cross(s);
  return a + r * t;
}

TEST(PaperCalib, CornerPointsMapTheSheetCentreToTheRingCentre) {
  for (const nlohmann::json& points : {nlohmann::json{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, kSkewedPoints}) {
    SCOPED_TRACE(points.dump());
    const auto H = paper::homography_from_calib({{"points", points}});
    ASSERT_TRUE(H);
    const cv::Point2d centre = paper::to_print(*H, diagonal_crossing(points));
    EXPECT_NEAR(centre.x, 500.0, 1e-3);
    EXPECT_NEAR(centre.y, 500.0, 1e-3);
    EXPECT_EQ(paper::score_from_dist(cv::norm(centre - tg::CENTER)), 10);
    const cv::Point2d corner = paper::to_print(*H, {points[2][0], points[2][1]});
    EXPECT_NEAR(corner.x, 1000.0, 1e-3);
    EXPECT_NEAR(corner.y, 1000.0, 1e-3);
  }
}

TEST(PaperCalib, LoadsAFileAndRejectsEveryMalformedOne) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "good.json", nlohmann::json{{"points", kSkewedPoints}}.dump());
  EXPECT_TRUE(paper::load_calib(dir / "good.json"));
  EXPECT_FALSE(paper::load_calib(dir / "absent.json"));

  const char* bad[] = {
      "",
      "{\"points\": [[0,0],[1000,0],[1000,1000],[0,1000]]",  // cut short
      "[[0,0],[1000,0],[1000,1000],[0,1000]]",               // no object
      "{\"pts\": [[0,0],[1000,0],[1000,1000],[0,1000]]}",
      "{\"points\": null}",
      "{\"points\": [[0,0],[1000,0],[1000,1000]]}",
      "{\"points\": [[0,0],[1000,0],[1000,1000],[0,1000],[5,5]]}",
      "{\"points\": [[0,0],[1000,0],[1000,1000],5]}",
      "{\"points\": [[0,0],[1000,0],[1000,1000],[0]]}",
      "{\"points\": [[0,0],[1000,0],[1000,1000],[0,1000,1]]}",
      "{\"points\": [[0,0],[1000,0],[1000,1000],[\"0\",1000]]}",
      "{\"points\": [[0,0],[1000,0],[1000,1000],[false,1000]]}",
      "{\"points\": [[0,0],[1000,0],[1000,1000],[1e300,1000]]}",  // no 32-bit float
      "{\"points\": [[7,7],[7,7],[7,7],[7,7]]}",                  // no homography exists
  };
  for (const char* text : bad) {
    testsupport::write_file(dir / "paper_calib.json", text);
    EXPECT_FALSE(paper::load_calib(dir / "paper_calib.json")) << text;
  }
}

cv::Mat sheet_grey(int px) {
  cv::Mat grey;
  cv::cvtColor(tg::render_sheet(px), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

TEST(MarkerFinder, FindsAllFourMarkersOnTheRenderedSheet) {
  const paper::MarkerFinder finder;
  const auto expected = tg::marker_centers();
  for (int px : {1000, 600}) {
    SCOPED_TRACE("sheet " + std::to_string(px) + " px");
    const double k = px / 1000.0;
    const paper::Markers m = finder.find(vision::grey_image(tg::render_sheet(px)));
    ASSERT_EQ(m.centers.size(), 4u);
    for (const auto& [id, centre] : expected) {
      ASSERT_TRUE(m.centers.count(id)) << "marker " << id;
      EXPECT_NEAR(m.centers.at(id).x, centre.x * k, 1.0);
      EXPECT_NEAR(m.centers.at(id).y, centre.y * k, 1.0);
    }
    const auto H = paper::MarkerFinder::homography(m);
    ASSERT_TRUE(H);
    for (cv::Point2d p : {tg::CENTER, cv::Point2d(50, 950), cv::Point2d(700, 200)}) {
      const cv::Point2d back = paper::to_print(*H, p * k);
      EXPECT_NEAR(back.x, p.x, 2.0);
      EXPECT_NEAR(back.y, p.y, 2.0);
    }
  }
}

// The target square's corners are what a hand calibration clicks; on a white page only the
// ticks show them, and they must leave the markers' quiet zone white.
TEST(TargetSheet, ThinTicksMarkEachCanvasCornerOutsideTheMarkersQuietZone) {
  const cv::Mat grey = sheet_grey(1000);
  const auto dark = [&](int x, int y) { return grey.at<unsigned char>(y, x) < 128; };
  for (const cv::Point2d corner : tg::canvas_corners()) {
    // From the corner's pixel inwards along both edges.
    const int x0 = corner.x > 0 ? 999 : 0, y0 = corner.y > 0 ? 999 : 0;
    const int sx = corner.x > 0 ? -1 : 1, sy = corner.y > 0 ? -1 : 1;
    SCOPED_TRACE("corner " + std::to_string(x0) + "," + std::to_string(y0));
    for (int along : {0, 20, 40}) {
      EXPECT_TRUE(dark(x0 + sx * along, y0)) << along;
      EXPECT_TRUE(dark(x0, y0 + sy * along)) << along;
    }
    EXPECT_FALSE(dark(x0 + sx * 60, y0)) << "tick too long";
    EXPECT_FALSE(dark(x0 + sx * 10, y0 + sy * 10)) << "tick too thick";
    for (int gap = 8; gap < tg::MARKER_MARGIN; ++gap)  // between the tick and the marker
      EXPECT_FALSE(dark(x0 + sx * gap, y0 + sy * (tg::MARKER_MARGIN + 10))) << gap;
  }
}

TEST(MarkerFinder, NoHomographyWithoutAllFourAndARepeatedIdKeepsTheLast) {
  const paper::MarkerFinder finder;
  cv::Mat grey = sheet_grey(1000);
  grey(cv::Rect(830, 830, 160, 160)).setTo(255);  // marker 2 covered
  const paper::Markers three = finder.find(grey);
  EXPECT_EQ(three.centers.size(), 3u);
  EXPECT_FALSE(paper::MarkerFinder::homography(three));

  // Marker 0 printed again where marker 2 was.
  sheet_grey(1000)(cv::Rect(20, 20, 140, 140)).copyTo(grey(cv::Rect(840, 840, 140, 140)));
  const paper::Markers twice = finder.find(grey);
  ASSERT_EQ(std::count(twice.ids.begin(), twice.ids.end(), 0), 2);
  int last = -1;
  for (int i = 0; i < static_cast<int>(twice.ids.size()); ++i)
    if (twice.ids[i] == 0) last = i;
  cv::Point2f mean(0, 0);
  for (const auto& c : twice.corners[last]) mean += c * 0.25f;
  EXPECT_NEAR(twice.centers.at(0).x, mean.x, 1e-3);
  EXPECT_NEAR(twice.centers.at(0).y, mean.y, 1e-3);
}

// Generated views of the sheet whose canvas corners are known exactly: the corners from the
// markers must land where a perfect hand would click, whatever the style or camera size.
TEST(MarkerCorners, GeneratedViewsGiveTheCanvasCornersWithinAPixel) {
  struct Case {
    const char* what;
    scene::SceneConfig cfg;
  };
  scene::SceneConfig far = scene::standard_config(scene::Laser::ir, {640, 480});
  // Smaller and turned further, so the marker cells are only a few pixels wide.
  far.sheet_corners = {cv::Point2d(250, 90), cv::Point2d(520, 130), cv::Point2d(500, 420), cv::Point2d(220, 380)};
  const Case cases[] = {
      {"infrared 800x450", scene::standard_config(scene::Laser::ir)},
      {"green webcam 1280x720", scene::standard_config(scene::Laser::green, {1280, 720})},
      {"far and turned", far},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const scene::Scene view(c.cfg);
    const paper::MarkerCorners found = paper::corners_in_frame(view.frame(0));
    EXPECT_TRUE(found.missing.empty());
    ASSERT_TRUE(found.corners);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_LT(cv::norm((*found.corners)[i] - c.cfg.sheet_corners[i]), 1.0)
          << "corner " << i << " at " << (*found.corners)[i] << ", truth " << c.cfg.sheet_corners[i];
    }
  }

  // A covered marker is named, and no corners are guessed from three.
  cv::Mat covered = scene::Scene(scene::standard_config(scene::Laser::ir)).frame(0);
  const cv::Point2d tr = scene::standard_config(scene::Laser::ir).sheet_corners[1];
  cv::circle(covered, cv::Point(tr) + cv::Point(-25, 25), 35, cv::Scalar(60, 60, 60), cv::FILLED);
  const paper::MarkerCorners three = paper::corners_in_frame(covered);
  EXPECT_FALSE(three.corners);
  EXPECT_EQ(three.missing, std::vector<int>{1});
  EXPECT_EQ(paper::corners_in_frame(cv::Mat()).missing, (std::vector<int>{0, 1, 2, 3}));
}

// The live search looks around the last corners first: what it finds must be what the
// whole-frame search finds in every frame, and it must fall back to that search whenever a marker
// is not where it was (the sheet moved, a marker covered, found again).
TEST(MarkerTracker, WindowSearchFindsWhatTheWholeFrameSearchFinds) {
  const scene::SceneConfig cfg = scene::standard_config(scene::Laser::green, {1280, 720});
  const scene::Scene view(cfg);
  auto grey = [&](int i) { return vision::grey_image(view.frame(i)); };
  const cv::Mat first = grey(0), next = grey(1), lit = grey(21), later = grey(5);
  cv::Mat moved = cv::Mat::zeros(cfg.size, CV_8UC1);
  const int shift = 160;  // well past a window's margin
  next(cv::Rect(0, 0, cfg.size.width - shift, cfg.size.height))
      .copyTo(moved(cv::Rect(shift, 0, cfg.size.width - shift, cfg.size.height)));
  cv::Mat covered = later.clone();
  cv::circle(covered, cv::Point(cfg.sheet_corners[1]) + cv::Point(-40, 40), 58, cv::Scalar(60), cv::FILLED);
  const struct {
    const char* what;
    const cv::Mat& grey;
    bool full_search;
  } steps[] = {
      {"first frame", first, true},        {"next frame", next, false},    {"a flash lit", lit, false},
      {"sheet moved", moved, true},        {"moved, still", moved, false}, {"marker covered", covered, true},
      {"three: no window", covered, true}, {"uncovered", later, true},     {"tracked again", first, false},
  };
  const paper::MarkerFinder whole;
  paper::MarkerTracker tracker;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::uint64_t before = tracker.full_searches();
    const paper::Markers got = tracker.find(step.grey);
    const paper::Markers want = whole.find(step.grey);
    EXPECT_EQ(tracker.full_searches() - before, step.full_search ? 1u : 0u);
    ASSERT_EQ(got.centers.size(), want.centers.size());
    for (const auto& [id, centre] : want.centers) {
      ASSERT_TRUE(got.centers.count(id)) << id;
      EXPECT_LT(cv::norm(got.centers.at(id) - centre), 1e-3) << id;
    }
    EXPECT_EQ(paper::MarkerFinder::homography(got).has_value(), paper::MarkerFinder::homography(want).has_value());
  }
}

TEST(MarkerCorners, HandCornerOffsetIsTheWorstCornerOverTheTargetWidth) {
  // Top edge 400 px, bottom edge 300 px: the width is their mean, 350.
  const std::array<cv::Point2d, 4> markers{cv::Point2d(100, 100), cv::Point2d(500, 100), cv::Point2d(450, 400),
                                           cv::Point2d(150, 400)};
  const auto moved = [&](std::size_t corner, cv::Point2d by) {
    auto out = markers;
    out[corner] += by;
    return out;
  };
  struct Case {
    const char* what;
    std::array<cv::Point2d, 4> hand;
    double offset;
  };
  const Case cases[] = {
      {"the same corners", markers, 0.0},
      {"one corner 5 % off", moved(2, {0, 17.5}), 0.05},
      {"one corner 1 % off diagonally", moved(3, {-2.1, 2.8}), 0.01},
      {"the worst corner counts", moved(0, {7, 0}), 0.02},
  };
  for (const auto& c : cases) EXPECT_NEAR(paper::corner_offset(c.hand, markers), c.offset, 1e-9) << c.what;
  const std::array<cv::Point2d, 4> flat{cv::Point2d(5, 5), cv::Point2d(5, 5), cv::Point2d(5, 5), cv::Point2d(5, 5)};
  EXPECT_TRUE(std::isinf(paper::corner_offset(markers, flat)));
}

TEST(RingOverlay, DrawsRingsAndShotsThroughTheInverseAndNothingWhenSingular) {
  const cv::Vec3b ring(0, 180, 0), shot(0, 0, 255);
  cv::Mat frame = cv::Mat::zeros(1000, 1000, CV_8UC3);
  paper::draw_rings(frame, cv::Matx33d::eye(), {{300, 300}, {950, 120}});
  EXPECT_EQ(frame.at<cv::Vec3b>(500, 545), ring);  // ring 1 crosses the x axis at r = 45
  EXPECT_EQ(frame.at<cv::Vec3b>(500, 950), ring);  // ring 10 at r = 450
  EXPECT_EQ(frame.at<cv::Vec3b>(500, 500), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(frame.at<cv::Vec3b>(300, 300), shot);
  EXPECT_EQ(frame.at<cv::Vec3b>(120, 954), shot);  // radius 5 dot
  EXPECT_EQ(frame.at<cv::Vec3b>(120, 956), cv::Vec3b(0, 0, 0));

  EXPECT_EQ(frame.at<cv::Vec3b>(500, 546), cv::Vec3b(0, 0, 0));  // one pixel wide

  // Camera -> print doubles, so rings and shots come out half as large in the camera image.
  cv::Mat half = cv::Mat::zeros(600, 600, CV_8UC3);
  paper::draw_rings(half, cv::Matx33d(2, 0, 0, 0, 2, 0, 0, 0, 1), {{100, 900}});
  EXPECT_EQ(half.at<cv::Vec3b>(250, 272), ring);  // (545, 500) / 2, truncated
  EXPECT_EQ(half.at<cv::Vec3b>(450, 50), shot);

  cv::Mat untouched = cv::Mat::zeros(100, 100, CV_8UC3);
  paper::draw_rings(untouched, cv::Matx33d::zeros(), {{50, 50}});
  EXPECT_EQ(cv::countNonZero(untouched.reshape(1)), 0);
}

TEST(ValueLabel, DrawnInGreenToTheRightOfTheSpot) {
  cv::Mat frame = cv::Mat::zeros(100, 200, CV_8UC3);
  paper::draw_value(frame, 50.9, 60.2, 10);
  cv::Mat bgr[3];
  cv::split(frame, bgr);
  EXPECT_EQ(cv::countNonZero(bgr[0]) + cv::countNonZero(bgr[2]), 0);
  const cv::Rect box = cv::boundingRect(bgr[1]);
  EXPECT_GE(box.x, 61);       // origin x = int(50.9) + 12, minus the glyph's thickness
  EXPECT_LE(box.br().y, 62);  // baseline at int(60.2)
  EXPECT_GT(box.width, 15);   // two digits
}

}  // namespace
