// The installed tree, as `cmake --install` of this build lays it out and the Debian package carries
// it: the program and the tools a user runs, the packaged-mode marker and assets, the desktop menu
// entry and its icons.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/process.h"
#include "shell/data_dir.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> split_programs(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, '|');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Width and height from a PNG's header chunk; {0, 0} when the file is not a PNG.
std::pair<unsigned, unsigned> png_size(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return {0, 0};
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!std::equal(std::begin(signature), std::end(signature), head) || std::string(head + 12, head + 16) != "IHDR") {
    return {0, 0};
  }
  auto be32 = [&](int at) {
    return unsigned(head[at]) << 24 | unsigned(head[at + 1]) << 16 | unsigned(head[at + 2]) << 8 | head[at + 3];
  };
  return {be32(16), be32(20)};
}

// The keys of the [Desktop Entry] group; comments and other groups are left out.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(testsupport::read_file(file));
  bool in_entry = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (in_entry && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

}  // namespace

TEST(InstallTree, HoldsProgramToolsMarkerMenuEntryAndIcons) {
  const auto built = split_programs(VORELIN_INSTALLED_PROGRAMS);
  for (const auto& program : built) {
    if (!fs::exists(program)) GTEST_SKIP() << "not built, so nothing to install: " << program;
  }
  testsupport::TempDir dir;
  const fs::path prefix = dir / "usr";
  auto installed = platform::run_capturing(
      {VORELIN_CMAKE_COMMAND, "--install", VORELIN_BUILD_ROOT, "--prefix", prefix.string()}, std::chrono::seconds(120));
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  // bin/ holds exactly the program and the user's tools: no test helpers, no maintainer tools.
  std::set<std::string> want_bin, have_bin;
  for (const auto& program : built) want_bin.insert(fs::path(program).filename().string());
  for (const auto& entry : fs::directory_iterator(prefix / "bin")) {
    have_bin.insert(entry.path().filename().string());
    EXPECT_NE(fs::status(entry).permissions() & fs::perms::others_exec, fs::perms::none) << entry.path();
  }
  EXPECT_EQ(have_bin, want_bin);
  EXPECT_TRUE(want_bin.count("vorelin"));

  // Started from the tree, the program finds its marker and assets and keeps data in ~/.vorelin.
  const auto launch = shell::detect_launch(prefix / "bin" / "vorelin");
  EXPECT_EQ(launch.mode, shell::Mode::Packaged);
  EXPECT_EQ(launch.resource_root, prefix / "share" / "vorelin");
  EXPECT_TRUE(fs::is_directory(launch.resource_root / "web" / "templates"));
  EXPECT_TRUE(fs::is_directory(launch.resource_root / "web" / "static"));
  EXPECT_EQ(shell::data_dir_for(launch.mode, shell::current_os(), {"/home/ani", ""}, launch.source_root),
            "/home/ani/.vorelin");

  // The menu entry starts the installed program by name and shows the installed icon.
  const fs::path desktop = prefix / "share" / "applications" / "vorelin.desktop";
  EXPECT_TRUE(fs::is_regular_file(desktop)) << desktop;
  const auto entry = desktop_entry(desktop);
  const std::map<std::string, std::string> want_keys = {
      {"Type", "Application"}, {"Name", "Vorelin"}, {"Exec", "vorelin"}, {"Icon", "vorelin"}, {"Terminal", "false"}};
  for (const auto& [key, value] : want_keys) EXPECT_EQ(entry.count(key) ? entry.at(key) : "(missing)", value) << key;
  EXPECT_TRUE(want_bin.count(entry.count("Exec") ? entry.at("Exec") : ""));

  const fs::path icons = prefix / "share" / "icons" / "hicolor";
  EXPECT_EQ(testsupport::read_file(icons / "scalable" / "apps" / "vorelin.svg"),
            testsupport::read_file(testsupport::source_root() / "web" / "static" / "img" / "ikon.svg"));
  for (unsigned size : {48u, 64u, 128u, 256u}) {
    const auto sz = std::to_string(size);
    EXPECT_EQ(png_size(icons / (sz + "x" + sz) / "apps" / "vorelin.png"), std::make_pair(size, size)) << size;
  }
}
