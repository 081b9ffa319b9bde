// devices.json as the board client reads it: what is loaded from good, odd and broken files,
// what is said about them, and the address rule.
#include "boards/devices.h"

#include <gtest/gtest.h>

#include "boards/client_support.h"
#include "boards/esp32_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(Devices, AddressesBecomeBaseUrls) {
  const std::pair<json, std::string> cases[] = {
      {"192.168.1.50", "http://192.168.1.50"},      {"  popper.local:8080/  ", "http://popper.local:8080"},
      {"https://papan.lan//", "https://papan.lan"}, {" \thttp://10.0.0.7:81/ \n", "http://10.0.0.7:81"},
      {"HTTP://papan", "http://HTTP://papan"},                          // the scheme test is case-sensitive
      {"10.0.0.9///", "http://10.0.0.9"},           {10, "http://10"},  // stored as a number: its text
  };
  for (const auto& [ip, base] : cases) EXPECT_EQ(boards::base_url(ip), base) << ip;
}

TEST(Devices, TheClientLoadsWhatItCanAndSaysWhatItLeftOut) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> enabled;  // what the client would command, in file order
    std::string problem;                // part of the one line printed; empty: nothing printed
    bool moved_aside = false;           // the file is kept under a .rusak- name
  };
  const Case cases[] = {
      {R"({"devices": [{"id": 1, "ip": "a"}, {"id": "2", "ip": "b", "enabled": 0}, {"id": 3.9, "ip": "c"}]})",
       {1, 3},
       ""},
      {R"({"devices": [{"id": true, "ip": "a", "enabled": "false"}, {"id": " 7 ", "ip": "b"}]})", {1, 7}, ""},
      {R"({"devices": []})", {}, ""},
      {R"({})", {}, ""},
      // Duplicate ids: the later entry wins, in the first one's place.
      {R"({"devices": [{"id": 3, "ip": "a"}, {"id": 4, "ip": "b"}, {"id": "3", "ip": "c", "enabled": false}]})",
       {4},
       "id dobel 3"},
      {R"({"devices": [{"id": 1e300, "ip": "a"}, {"id": 99999999999999999999, "ip": "b"}, {"id": "x", "ip": "c"},
          {"id": 5}, {"id": 6, "ip": ""}, {"id": 7, "ip": null}, 8, "papan", {"id": 9, "ip": "d"}]})",
       {9},
       "entri ke-1, 2, 3, 4, 5, 6, 7, 8 diabaikan"},
      // A file of another shape, or no JSON at all, is moved aside whole by the data-file reader
      // (which names it) and the registry is empty; an empty file is simply nothing.
      {R"({"devices": {"id": 1, "ip": "a"}})", {}, "", true},
      {R"([{"id": 1, "ip": "a"}])", {}, "", true},
      {R"("devices")", {}, "", true},
      {R"({"devices": [{"id": 1, "ip": "a"})", {}, "", true},
      {"", {}, ""},
      {std::string(100000, '[') + std::string(100000, ']'), {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    testsupport::TempDir dir;
    const fs::path file = dir / "devices.json";
    testsupport::write_file(file, c.text);
    testsupport::Lines lines;
    boards::Esp32Client client(file, {{}, lines.sink()});
    EXPECT_EQ(client.enabled_ids(), c.enabled);
    if (c.problem.empty()) {
      EXPECT_TRUE(lines.all().empty());
    } else {
      ASSERT_EQ(lines.all().size(), 1u);
      EXPECT_EQ(lines.all()[0].rfind("[esp32] devices.json: ", 0), 0u);
      EXPECT_NE(lines.all()[0].find(c.problem), std::string::npos) << lines.all()[0];
    }
    // The reader never rewrites the file; one it cannot use is kept as it was under another name.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("devices.json.rusak-", 0) == 0) kept.push_back(e.path());
    if (c.moved_aside) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(testsupport::read_file(kept[0]), c.text);
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(testsupport::read_file(file), c.text);
    }
  }
}

TEST(Devices, ADirectoryOrAMissingFileIsAnEmptyRegistry) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "devices.json");
  testsupport::Lines lines;
  boards::Esp32Client in_place_of_file(dir / "devices.json", {{}, lines.sink()});
  EXPECT_TRUE(in_place_of_file.enabled_ids().empty());
  EXPECT_TRUE(in_place_of_file.wait_idle(1));
  boards::Esp32Client missing(dir / "nothing" / "devices.json", {{}, lines.sink()});
  EXPECT_TRUE(missing.enabled_ids().empty());
  EXPECT_FALSE(missing.status(1));
  EXPECT_TRUE(boards::read_devices(dir / "devices.json").empty());
  EXPECT_TRUE(fs::is_directory(dir / "devices.json"));
}
