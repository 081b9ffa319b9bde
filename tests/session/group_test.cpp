// Group figures from given positions: centre, extreme spread, mean radius and minutes of angle.
#include "session/group.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

struct GroupCase {
  const char* name;
  std::vector<session::PointMm> shots;
  std::optional<double> jarak_m;
  double cx, cy, spread, mean_radius;
  std::optional<double> moa;  // of the extreme spread
};

}  // namespace

TEST(Group, FiguresFromPositions) {
  // 100 mm at 100 m is 3.4377 MOA (1 MOA there is 29.09 mm); 29.0888 mm at 100 m is one.
  const GroupCase cases[] = {
      {"one shot", {{12.0, -4.0}}, 10.0, 12.0, -4.0, 0.0, 0.0, 0.0},
      {"two shots", {{-50.0, 0.0}, {50.0, 0.0}}, 100.0, 0.0, 0.0, 100.0, 50.0, 3.4377},
      {"all on one point", {{3.0, 3.0}, {3.0, 3.0}, {3.0, 3.0}}, 25.0, 3.0, 3.0, 0.0, 0.0, 0.0},
      {"a square, no distance",
       {{0, 0}, {10, 0}, {10, 10}, {0, 10}},
       std::nullopt,
       5.0,
       5.0,
       std::hypot(10, 10),
       std::hypot(5, 5),
       std::nullopt},
      // The spread is the widest pair, not the width of the bounding box, and the centre is the
      // mean, pulled towards the cluster.
      {"a cluster and a flyer",
       {{0, 0}, {1, 0}, {0, 1}, {30, 40}},
       1.0,
       7.75,
       10.25,
       std::hypot(30, 40),
       (std::hypot(7.75, 10.25) + std::hypot(6.75, 10.25) + std::hypot(7.75, 9.25) + std::hypot(22.25, 29.75)) / 4,
       171.8515},
      {"one MOA at 100 m", {{0, 0}, {29.0888, 0}}, 100.0, 14.5444, 0.0, 29.0888, 14.5444, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g = session::group_of(c.shots, c.jarak_m);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->jumlah, c.shots.size());
    EXPECT_NEAR(g->pusat.x, c.cx, 1e-9);
    EXPECT_NEAR(g->pusat.y, c.cy, 1e-9);
    EXPECT_NEAR(g->sebaran_mm, c.spread, 1e-9);
    EXPECT_NEAR(g->radius_rata_mm, c.mean_radius, 1e-9);
    ASSERT_EQ(g->moa.has_value(), c.moa.has_value());
    if (c.moa) {
      EXPECT_NEAR(*g->moa, *c.moa, 1e-3);
    }
  }
}

TEST(Group, NoShotsGiveNoFiguresAndTheJsonSaysSo) {
  EXPECT_FALSE(session::group_of({}, 10.0));
  const auto none = session::group_json(std::nullopt);
  EXPECT_EQ(none["jumlah"], 0);
  EXPECT_TRUE(none["pusat_mm"].is_null());
  EXPECT_TRUE(none["moa"].is_null());

  const auto some = session::group_json(session::group_of({{1.04, 2.0}, {4.04, 6.0}}, std::nullopt));
  EXPECT_EQ(some.dump(), R"({"jumlah":2,"pusat_mm":[2.5,4.0],"sebaran_mm":5.0,"radius_rata_mm":2.5,"moa":null,)"
                         R"("moa_radius_rata":null})");
}
