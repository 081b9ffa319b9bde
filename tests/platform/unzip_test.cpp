// Unpacking release zips: what a bundle needs survives (folders, executable bits, links inside
// it), and no archive can make anything appear outside the staging folder.
#include "platform/unzip.h"

#include <algorithm>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/plist.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using testsupport::ZipEntry;
using Kind = ZipEntry::Kind;

namespace {

// A staging folder inside a parent that must stay untouched, with the archive beside it.
struct Staging {
  // Members are initialised in declaration order, so dir must stay first and outside ahead of
  // stage: each later path is built from an earlier one.
  testsupport::TempDir dir;
  fs::path outside = dir / "outside";
  fs::path stage = outside / "stage";
  fs::path zip = dir / "release.zip";

  Staging() { fs::create_directories(stage); }
  // Overwrites the same archive and unpacks into the same stage on every call, so a second call
  // meets whatever the first left there. An empty result means success; otherwise it holds the
  // error text.
  std::optional<std::string> unpack(const std::vector<ZipEntry>& entries, const platform::UnzipLimits& limits = {}) {
    testsupport::write_file(zip, testsupport::make_zip(entries));
    return platform::extract_zip(zip, stage, limits);
  }
  // Everything below `outside` except the staging folder itself.
  std::vector<std::string> outside_entries() const {
    std::vector<std::string> names;
    // The walk starts at the temporary folder, one level above `outside`, so a file that climbed
    // two levels out of the stage would be listed too. The archive and `outside` itself belong
    // there and are skipped.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      const fs::path rel = fs::relative(e.path(), dir.path());
      if (e.path() == zip || rel.string().rfind("outside/stage", 0) == 0 || e.path() == outside) continue;
      names.push_back(rel.string());
    }
    return names;
  }
  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(stage))
      names.push_back(fs::relative(e.path(), stage).string());
    // Directory iteration has no fixed order, so the names are sorted to compare reliably. The
    // iterator lists links but does not enter them.
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

TEST(Unzip, UnpacksABundleWithItsExecutableBitsAndInnerLinks) {
  Staging s;
  // Several files have no entry for their parent folders, so unpacking must create them. The last
  // name carries a leading "./" and a double slash, yet must land in Contents/Resources.
  auto error = s.unpack({
      {"Vorelin.app/", "", Kind::Directory, 0755},
      {"Vorelin.app/Contents/Info.plist", "<plist/>"},
      {"Vorelin.app/Contents/MacOS/vorelin", "#!/bin/sh\n", Kind::File, 0755},
      {"Vorelin.app/Contents/Frameworks/X.framework/Versions/A/X", "lib"},
      {"Vorelin.app/Contents/Frameworks/X.framework/Versions/Current", "A", Kind::Link, 0777},
      {"Vorelin.app/Contents/Frameworks/X.framework/X", "Versions/Current/X", Kind::Link, 0777},
      {"./Vorelin.app/Contents/Resources//setuid", "x", Kind::File, 04755},
  });
  ASSERT_FALSE(error) << *error;
  const fs::path app = s.stage / "Vorelin.app" / "Contents";
  EXPECT_EQ(testsupport::read_file(app / "Info.plist"), "<plist/>");
  struct stat st {};
  ASSERT_EQ(::stat((app / "MacOS" / "vorelin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((app / "Resources" / "setuid").c_str(), &st), 0);
  // The wider mask matters: 04755 & 0777 is 0755, so the mask used above would pass even if the
  // set-id bit had survived.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // never a set-id bit
  EXPECT_TRUE(fs::is_symlink(app / "Frameworks" / "X.framework" / "X"));
  // Reading goes through both links: X leads to Versions/Current/X, and Current leads to A, which
  // ends at Versions/A/X. Each target is relative to the folder holding its link.
  EXPECT_EQ(testsupport::read_file(app / "Frameworks" / "X.framework" / "X"), "lib");
  EXPECT_TRUE(s.outside_entries().empty());
}

TEST(Unzip, HostileArchivesWriteNothingOutsideTheStagingFolder) {
  const struct {
    const char* name;
    std::vector<ZipEntry> entries;
    bool leaves_stage_empty;  // refused as a whole rather than failing part-way
  } cases[] = {
      {"a name climbing out", {{"ok.txt", "fine"}, {"../escaped.txt", "pwned"}}, true},
      {"a name climbing out from a subfolder", {{"a/b/../../../escaped.txt", "pwned"}}, true},
      {"an absolute name", {{"ok.txt", "fine"}, {"/tmp/vorelin-escaped.txt", "pwned"}}, true},
      {"a link to an absolute path", {{"link", "/etc", Kind::Link, 0777}, {"data.txt", "x"}}, true},
      {"a link climbing out", {{"dir/link", "../../escaped", Kind::Link, 0777}}, true},
      {"a link to the parent, then a file through it",
       {{"up", "..", Kind::Link, 0777}, {"up/escaped.txt", "pwned"}},
       true},
      {"a link to the folder itself used to climb from",
       {{"self", ".", Kind::Link, 0777}, {"way", "self/../escaped.txt", Kind::Link, 0777}},
       true},
      // Files are written before any link exists: the file makes a real folder, and the link
      // that wanted its name fails.
      {"a file meant to go through a link",
       {{"inner/", "", Kind::Directory, 0755}, {"alias", "inner", Kind::Link, 0777}, {"alias/f.txt", "x"}},
       false},
  };
  for (const auto& c : cases) {
    // A fresh folder tree for each case, so leftovers from one archive cannot affect the checks of
    // the next.
    Staging s;
    auto error = s.unpack(c.entries);
    EXPECT_TRUE(error) << c.name;
    EXPECT_EQ(s.outside_entries(), std::vector<std::string>{}) << c.name;
    // The absolute name points outside the temporary folder, where outside_entries does not look,
    // so it needs its own check.
    EXPECT_FALSE(fs::exists("/tmp/vorelin-escaped.txt")) << c.name;
    // In these cases even a harmless entry listed first, such as ok.txt, must not be written:
    // names and link targets have to be judged before anything is unpacked.
    if (c.leaves_stage_empty) {
      EXPECT_EQ(s.staged(), std::vector<std::string>{}) << c.name;
    }
  }
}

TEST(Unzip, DamagedOrOversizedArchivesFail) {
  Staging s;
  // The first four bytes are a genuine zip signature, so looking at those alone would not reject
  // this file.
  testsupport::write_file(s.zip, "PK\x03\x04 not really");
  EXPECT_TRUE(platform::extract_zip(s.zip, s.stage));
  EXPECT_TRUE(platform::extract_zip(s.dir / "missing.zip", s.stage));
  platform::UnzipLimits small;
  small.max_total_bytes = 100;
  // Each entry fits the limit of 100 bytes by itself, but 60 + 60 = 120 does not: the limit
  // applies to the sum over the archive.
  EXPECT_TRUE(s.unpack({{"a", std::string(60, 'a')}, {"b", std::string(60, 'b')}}, small));
  // Back to the default limits, so that the byte limit plays no part in the entry-count check.
  small = {};
  small.max_entries = 1;
  EXPECT_TRUE(s.unpack({{"a", "1"}, {"b", "2"}}, small));
}

// The result keeps two answers apart: `readable` tells whether the list could be read, and `value`
// whether it has the key. A missing key leaves `readable` true and `value` empty.
TEST(Plist, ReadsXmlAndBinaryListsAndTellsMissingFromUnreadable) {
  testsupport::TempDir dir;
  const std::map<std::string, std::string> info{{"CFBundleShortVersionString", "1.2.0"}, {"CFBundleName", "Vorelin"}};
  testsupport::write_file(dir / "xml.plist", testsupport::xml_plist(info));
  testsupport::write_file(dir / "bin.plist", testsupport::binary_plist(info));
  testsupport::write_file(dir / "garbage.plist", "bplist00 nonsense");
  testsupport::write_file(dir / "array.plist", "<plist><array><string>x</string></array></plist>");
  for (const char* name : {"xml.plist", "bin.plist"}) {
    auto v = platform::read_plist_text(dir / name, "CFBundleShortVersionString");
    EXPECT_TRUE(v.readable) << name;
    EXPECT_EQ(v.value, "1.2.0") << name;
    auto missing = platform::read_plist_text(dir / name, "CFBundleVersion");
    EXPECT_TRUE(missing.readable) << name;
    EXPECT_FALSE(missing.value) << name;
  }
  // The array is well-formed XML but has no dictionary to look a key up in, so it counts as
  // unreadable, not as a missing key. absent.plist is never written, so a missing file must give
  // the same answer.
  for (const char* name : {"garbage.plist", "array.plist", "absent.plist"}) {
    auto v = platform::read_plist_text(dir / name, "CFBundleShortVersionString");
    EXPECT_FALSE(v.readable) << name;
  }
}
