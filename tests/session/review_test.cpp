// Looking back at stored sessions: the detail page and JSON with group figures, CSV export read
// back by a CSV reader, filters, and unknown ids.
#include "session/review.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "support/test_app.h"

namespace {

using Table = std::vector<std::vector<std::string>>;

// RFC 4180 as a spreadsheet reads it: quoted fields may hold commas, doubled quotes and line
// breaks; records end in CRLF (a bare LF is accepted too).
Table read_csv(const std::string& text) {
  // The field and row are built up character by character. The flag any says that a record has
  // begun, so a final line break adds no empty record while a last record without one is still
  // kept.
  Table rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      // A doubled quote has to be tried before a closing one: in "a""b" the middle pair adds one
      // quote and the field goes on.
      if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (ch == '"') {
        quoted = false;
      } else {
        field += ch;
      }
      // Inside quotes, commas and line breaks are plain text and must not reach the separator
      // checks below.
      continue;
    }
    any = true;
    if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      row.push_back(std::move(field));
      // A moved-from string has no guaranteed content, so it is cleared before the next field is
      // collected.
      field.clear();
    } else if (ch == '\r' || ch == '\n') {
      // CRLF is one record end; without skipping the LF it would add an empty record after each
      // line.
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field += ch;
    }
  }
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Looks the column up by its header name, so the tests don't depend on column order. An unknown
// name fails the test and falls back to column 0, which lets the remaining checks run.
std::size_t column(const Table& t, const std::string& name) {
  for (std::size_t i = 0; i < t.at(0).size(); ++i)
    if (t[0][i] == name) return i;
  ADD_FAILURE() << "no column " << name;
  return 0;
}

// Comma, quotes and a line break in one name: each of them forces a CSV field to be quoted, and
// the quotes must be doubled as well.
const std::string kOddName = "Budi, \"Si Jitu\"\nLapangan 2";

// Three sessions: one from the first releases (comma text, no positions, no type), one on paper
// with positions and a distance under an awkward name, one on steel with its plates.
struct Stored : ::testing::Test {
  testsupport::TestApp app;
  std::int64_t old_id = 0, paper_id = 0, steel_id = 0;

  void SetUp() override {
    sql::Db db(app.data_dir() / "vorelin.db");
    // Score, shot count and session time are the same for each row. The paper session holds four
    // shots although its count says 3, so shot lists are checked against the stored shots, and
    // only the id tells which session is newer.
    const auto insert = [&](const std::string& nama, const std::string& mode, sql::Value tipe, const std::string& shots,
                            sql::Value jarak) {
      db.prepare(
            "INSERT INTO sesi (nama, mode, waktu, skor, durasi, jumlah_tembakan, akurasi, shots, tipe, jarak_m) "
            "VALUES (?1, ?2, '2026-01-02 10:00:00', 20, 3.5, 3, 100, ?3, ?4, ?5)")
          .bind(1, nama)
          .bind(2, mode)
          .bind(3, shots)
          .bind(4, tipe)
          .bind(5, jarak)
          .run();
      return db.last_insert_id();
    };
    // The spaces around the values are uneven on purpose; the text must still read as 7, 8 and 10.
    old_id = insert("Lama", "kertas/free_fire", nullptr, "7, 8,10", nullptr);
    // The miss at (0, 90) has a position and belongs to the group; the last shot has none and
    // stays out of it, though it is still listed.
    paper_id = insert(kOddName, "kertas/free_fire", std::string("free_fire"),
                      R"([{"nilai":10,"t":1.0,"t0":1.0,"x_mm":-5.0,"y_mm":0.0},)"
                      R"({"nilai":9,"t":1.5,"t0":1.5,"x_mm":5.0,"y_mm":0.0},)"
                      R"({"nilai":0,"t":2.25,"t0":2.25,"x_mm":0.0,"y_mm":90.0},{"nilai":3,"t":3.0,"t0":3.0}])",
                      10.0);
    steel_id = insert("Baja", "baja/challenge", std::string("challenge"),
                      R"([{"nilai":1,"t":0.0,"t0":0.8,"zona":"Kanan","papan":2,"kanal":1},)"
                      R"({"nilai":1,"t":0.6,"t0":1.4,"zona":"Kiri","papan":2,"kanal":2}])",
                      nullptr);
  }
  // Returns JSON null when the request itself fails. A body that isn't JSON throws, which gtest
  // reports as a failure of the test.
  nlohmann::json get_json(const std::string& path) {
    auto res = app.client().Get(path);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path;
    return nlohmann::json::parse(res->body);
  }
};

}  // namespace

TEST_F(Stored, DetailJsonHasTheShotsInDetailAndTheGroupOfThosePlaced) {
  const auto paper = get_json("/riwayat/" + std::to_string(paper_id) + ".json");
  EXPECT_EQ(paper["nama"], kOddName);
  ASSERT_EQ(paper["shots"].size(), 4u);
  // The split is the time since the shot before: 1.5 - 1.0 = 0.5.
  EXPECT_EQ(paper["shots"][1]["split"], 0.5);
  EXPECT_EQ(paper["shots"][1]["x_mm"], 5.0);
  EXPECT_TRUE(paper["shots"][3]["x_mm"].is_null());
  // Three placed shots: centre (0, 30), widest pair the two side shots to the high one.
  const auto& g = paper["grup"];
  EXPECT_EQ(g["jumlah"], 3);
  // The mean of the three positions: x is (-5 + 5 + 0) / 3 = 0 and y is (0 + 0 + 90) / 3 = 30.
  EXPECT_EQ(g["pusat_mm"], (nlohmann::json{0.0, 30.0}));
  // From (-5, 0) to (0, 90) is the root of 25 + 8100, about 90.14, given with one decimal.
  EXPECT_DOUBLE_EQ(g["sebaran_mm"].get<double>(), 90.1);
  // The angle is taken from the unrounded spread: 90.1 mm would give about 30.97, outside the
  // tolerance.
  EXPECT_NEAR(g["moa"].get<double>(), 30.99, 0.01);  // 90.14 mm at 10 m

  const auto old = get_json("/riwayat/" + std::to_string(old_id) + ".json");
  ASSERT_EQ(old["shots"].size(), 3u);
  EXPECT_EQ(old["shots"][2]["nilai"], 10);
  // The comma text of the first releases has values but no times, so no split can be worked out;
  // without positions the group is empty and has no angle either.
  EXPECT_TRUE(old["shots"][2]["split"].is_null());
  EXPECT_EQ(old["grup"]["jumlah"], 0);
  EXPECT_TRUE(old["grup"]["moa"].is_null());

  const auto steel = get_json("/riwayat/" + std::to_string(steel_id) + ".json");
  EXPECT_EQ(steel["shots"][0]["zona"], "Kanan");
  EXPECT_EQ(steel["shots"][1]["kanal"], 2);
  EXPECT_EQ(steel["shots"][1]["split"], 0.6);
}

TEST_F(Stored, PagesShowTheTargetAndTheTableAndUnknownIdsAreNotFound) {
  auto c = app.client();
  auto page = c.Get("/riwayat/" + std::to_string(paper_id));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"sasaran-sesi\""), std::string::npos);
  EXPECT_NE(page->body.find("Budi, &quot;Si Jitu&quot;"), std::string::npos);  // escaped, not markup
  auto steel = c.Get("/riwayat/" + std::to_string(steel_id));
  ASSERT_TRUE(steel);
  EXPECT_NE(steel->body.find("id=\"urutan-baja\""), std::string::npos);
  // The plates are listed in the order they were hit, Kanan at 0.8 s before Kiri at 1.4 s.
  EXPECT_LT(steel->body.find(">Kanan "), steel->body.find(">Kiri "));
  auto list = c.Get("/riwayat");
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("href=\"/riwayat/" + std::to_string(old_id) + "\""), std::string::npos);

  // The error has the form of what was asked for: a page for a browser, a JSON object for a
  // script. For the CSV the status is enough.
  for (const std::string suffix : {"", ".json", ".csv"}) {
    SCOPED_TRACE(suffix);
    auto res = c.Get("/riwayat/999999" + suffix);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    if (suffix.empty()) {
      EXPECT_NE(res->body.find("<html"), std::string::npos);
    } else if (suffix == ".json") {
      EXPECT_EQ(nlohmann::json::parse(res->body)["ok"], false);
    }
  }
  // Only a number with exactly that ending names a session's file.
  for (const char* odd : {"/riwayat/12x.csv", "/riwayat/.csv", "/riwayat/1.csv.csv", "/riwayat/1.CSV"}) {
    auto res = c.Get(odd);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << odd;
  }
}

TEST_F(Stored, CsvKeepsAwkwardNamesInOneFieldAndOldRowsHaveEmptyPositions) {
  auto c = app.client();
  auto one = c.Get("/riwayat/" + std::to_string(paper_id) + ".csv");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(one->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  const Table shots = read_csv(one->body);
  // The name's line break is repeated in each shot's record, so counting text lines would give
  // more than five; only a real CSV reader finds the right number.
  ASSERT_EQ(shots.size(), 5u);  // header and four shots
  for (const auto& r : shots) EXPECT_EQ(r.size(), shots[0].size());
  EXPECT_EQ(shots[1][column(shots, "nama")], kOddName);
  EXPECT_EQ(shots[2][column(shots, "x_mm")], "5.0");
  EXPECT_EQ(shots[3][column(shots, "t")], "2.25");
  EXPECT_EQ(shots[4][column(shots, "x_mm")], "");

  auto old = c.Get("/riwayat/" + std::to_string(old_id) + ".csv");
  ASSERT_TRUE(old);
  const Table old_shots = read_csv(old->body);
  ASSERT_EQ(old_shots.size(), 4u);
  for (std::size_t i = 1; i < old_shots.size(); ++i) {
    EXPECT_EQ(old_shots[i][column(old_shots, "x_mm")], "");
    EXPECT_EQ(old_shots[i][column(old_shots, "y_mm")], "");
    EXPECT_EQ(old_shots[i][column(old_shots, "t")], "");
  }

  auto all = c.Get("/riwayat.csv");
  ASSERT_TRUE(all);
  const Table sessions = read_csv(all->body);
  ASSERT_EQ(sessions.size(), 4u);
  // The three sessions share one time, so newest first comes down to the highest id.
  EXPECT_EQ(sessions[1][column(sessions, "nama")], "Baja");  // newest first
  EXPECT_EQ(sessions[2][column(sessions, "nama")], kOddName);
  EXPECT_EQ(sessions[2][column(sessions, "jarak_m")], "10.0");
  EXPECT_EQ(sessions[2][column(sessions, "sebaran_mm")], "90.1");
  EXPECT_EQ(sessions[3][column(sessions, "pusat_x_mm")], "");
}

TEST_F(Stored, ListsFollowTheFilterOfTheHistoryPage) {
  const struct {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"", {steel_id, paper_id, old_id}},
      {"?target=kertas", {paper_id, old_id}},
      {"?tipe=challenge", {steel_id}},
      {"?tipe=free_fire&target=kertas", {paper_id, old_id}},  // the oldest row's type is in its mode
      {"?nama=" + std::string("Budi%2C%20%22Si%20Jitu%22%0ALapangan%202"), {paper_id}},
      {"?nama=Tidak%20Ada", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The JSON list must match in content and order. The CSV is compared by length, one header
    // plus the sessions, so a filter that matches nothing still gives a single header line.
    const auto list = get_json("/riwayat.json" + c.query);
    std::vector<std::int64_t> ids;
    for (const auto& s : list) ids.push_back(s["id"].get<std::int64_t>());
    EXPECT_EQ(ids, c.ids);
    const Table csv = read_csv(app.client().Get("/riwayat.csv" + c.query)->body);
    EXPECT_EQ(csv.size(), c.ids.size() + 1);
  }
}
