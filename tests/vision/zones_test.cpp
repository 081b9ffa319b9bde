// Popper zones: reading zone.json in both forms, the hit test, the automatic re-arm.
#include "vision/zones.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

std::vector<vision::Zone> loaded(const std::string& text) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "zone.json", text);
  return vision::load_zones(dir / "zone.json");
}

nlohmann::json stored(const std::string& text) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "zone.json", text);
  return vision::read_zones(dir / "zone.json");
}

std::string describe(const std::vector<vision::Zone>& zones) {
  std::string out;
  for (const auto& z : zones)
    out += std::to_string(z.cx) + "," + std::to_string(z.cy) + "," + std::to_string(z.r) + " d" +
           std::to_string(z.device_id) + " c" + std::to_string(z.channel) + " '" + z.label + "';";
  return out;
}

}  // namespace

TEST(Zones, BothFileFormsAreReadWithCoercionAndBadEntriesSkipped) {
  const struct {
    const char* text;
    const char* zones;   // what the detector builds
    std::size_t stored;  // entries the calibration status and page see
  } cases[] = {
      // Version 2: numbers coerced, defaults for device and channel, a label that is not text as text.
      {R"({"version": 2, "zones": [{"cx": "10", "cy": 20.9, "r": 5, "label": 7},
                                   {"cx": 1, "cy": 2, "r": 3, "device_id": true, "channel": "3", "label": "A"}]})",
       "10,20,5 d1 c1 '7';1,2,3 d1 c3 'A';", 2},
      // An entry without r, one that is not an object, one with an unusable number: skipped, while
      // the stored list still holds them all.
      {R"({"version": 2, "zones": [{"cx": 1, "cy": 2}, 5, {"cx": 1, "cy": 2, "r": "x"}, {"cx": 4, "cy": 5, "r": 6}]})",
       "4,5,6 d1 c1 '';", 4},
      {R"({"version": 2, "zones": [{"cx": 1, "cy": 2}]})", "", 1},
      // Values below 1 stay as stored.
      {R"({"version": 2, "zones": [{"cx": 1, "cy": 2, "r": 3, "device_id": 0, "channel": -2}]})", "1,2,3 d0 c-2 '';",
       1},
      // Legacy single circle: always channel 1, whatever the file says.
      {R"({"cx": 100, "cy": 80, "r": 25, "device_id": 2, "channel": 3})", "100,80,25 d2 c1 '';", 1},
      {R"({"cx": 100, "cy": 80})", "", 0},
      // Anything else gives nothing.
      {R"({"version": 3, "zones": [{"cx": 1, "cy": 2, "r": 3}]})", "", 0},
      {R"({"version": 2, "zones": {"cx": 1}})", "", 0},
      {"[1, 2]", "", 0},
      {"not json", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(loaded(c.text)), c.zones);
    EXPECT_EQ(stored(c.text).size(), c.stored);
  }
  // The legacy entry as the page sees it: no label, channel 1, device as stored.
  EXPECT_EQ(stored(R"({"cx": 100, "cy": 80, "r": 25, "channel": 3})"),
            nlohmann::json::parse(R"([{"cx": 100, "cy": 80, "r": 25, "device_id": 1, "channel": 1}])"));
}

TEST(Zones, TheFirstUprightZoneHoldingTheSpotFallsBorderIncluded) {
  vision::ZoneSet zones;
  // Two overlapping plates; the earlier one in the list takes a spot in the overlap.
  zones.replace({{100, 100, 20, 1, 1}, {110, 100, 20, 1, 2}});

  EXPECT_FALSE(zones.fire_at(100, 120.0001, 1.0));  // just outside the first, outside the second too
  auto first = zones.fire_at(100, 120, 1.0);        // exactly on the border
  ASSERT_TRUE(first);
  EXPECT_EQ(first->channel, 1);
  auto second = zones.fire_at(105, 100, 2.0);  // the overlap: the first is down, the second takes it
  ASSERT_TRUE(second);
  EXPECT_EQ(second->channel, 2);
  EXPECT_FALSE(zones.fire_at(95, 100, 3.0));  // only fallen zones hold it now
  EXPECT_TRUE(zones.any_down());
  EXPECT_EQ(zones.states(), nlohmann::ordered_json::parse(R"([
      {"label": "CH1", "device_id": 1, "channel": 1, "down": true},
      {"label": "CH2", "device_id": 1, "channel": 2, "down": true}])"));

  zones.raise(1, 2);
  EXPECT_EQ(zones.states()[1]["down"], false);
  EXPECT_EQ(zones.states()[0]["down"], true);
  zones.raise_all();
  EXPECT_FALSE(zones.any_down());
}

TEST(Zones, AFallenZoneStandsUpStrictlyAfterTheDelayAlone) {
  vision::ZoneSet zones;
  zones.replace({{100, 100, 20, 1, 1}, {300, 100, 20, 1, 2}, {500, 100, 20, 2, 1}});
  ASSERT_TRUE(zones.fire_at(100, 100, 10.0));
  ASSERT_TRUE(zones.fire_at(500, 100, 11.0));
  EXPECT_TRUE(zones.rearm(12.0, 2.0).empty());  // exactly 2.0 s after the fall: still down
  auto up = zones.rearm(12.0001, 2.0);
  ASSERT_EQ(up.size(), 1u);  // only the plate that fell at 10, with its own board and channel
  EXPECT_EQ(up[0].device_id, 1);
  EXPECT_EQ(up[0].channel, 1);
  EXPECT_TRUE(zones.rearm(12.5, 2.0).empty());  // once
  EXPECT_EQ(zones.rearm(13.5, 2.0).size(), 1u);
  EXPECT_FALSE(zones.any_down());
}
