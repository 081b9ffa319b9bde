// Progress over time and the per-drill rankings as the history page gets them from stored rows.
#include "session/progress.h"

#include <string>

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "support/test_app.h"

namespace {

struct StoredForProgress : ::testing::Test {
  testsupport::TestApp app;

  void insert(const std::string& nama, const std::string& mode, const std::string& waktu, std::int64_t skor,
              const std::string& shots, sql::Value target_n = nullptr, sql::Value durasi_challenge = nullptr) {
    sql::Db db(app.data_dir() / "vorelin.db");
    const auto slash = mode.find('/');
    db.prepare(
          "INSERT INTO sesi (nama, mode, waktu, skor, durasi, jumlah_tembakan, akurasi, shots, tipe, target_n, "
          "durasi_challenge) VALUES (?1, ?2, ?3, ?4, 5.0, 3, 80, ?5, ?6, ?7, ?8)")
        .bind(1, nama)
        .bind(2, mode)
        .bind(3, waktu)
        .bind(4, skor)
        .bind(5, shots)
        .bind(6, mode.substr(slash + 1))
        .bind(7, target_n)
        .bind(8, durasi_challenge)
        .run();
  }

  nlohmann::json get_json(const std::string& path) {
    auto res = app.client().Get(path);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path;
    return nlohmann::json::parse(res->body, nullptr, false);
  }
};

}  // namespace

TEST_F(StoredForProgress, ProgressHasOnePointPerSessionOldestFirstWithGroupSizeFromPositions) {
  // StoredForProgress out of time order on purpose: the chart follows the session time, not the row id.
  insert("Ani", "kertas/free_fire", "2026-03-02 09:00:00", 25,
         R"([{"nilai":10,"t":0.9,"t0":0.9,"x_mm":0.0,"y_mm":0.0},{"nilai":9,"t":1.4,"t0":1.4,"x_mm":30.0,"y_mm":40.0},)"
         R"({"nilai":6,"t":2.0,"t0":2.0,"x_mm":3.0,"y_mm":4.0}])");
  insert("Ani", "kertas/free_fire", "2026-03-01 09:00:00", 10, "7,3");  // first releases: values only
  insert("Ani", "kertas/challenge", "2026-03-03 09:00:00", 10,
         R"([{"nilai":10,"t":0.0,"t0":1.25,"x_mm":1.0,"y_mm":1.0}])", 1, 0.0);
  insert("Ani", "baja/free_fire", "2026-03-04 09:00:00", 2, "[1,1]");
  insert("Budi", "kertas/free_fire", "2026-03-05 09:00:00", 30, "[10,10,10]");

  const auto body = get_json("/api/riwayat/perkembangan?nama=Ani&target=kertas");
  ASSERT_TRUE(body.is_object());
  const auto& points = body["titik"];
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0]["skor"], 10);
  EXPECT_TRUE(points[0]["sebaran_mm"].is_null());  // no positions
  EXPECT_TRUE(points[0]["draw_s"].is_null());
  EXPECT_EQ(points[1]["skor"], 25);
  EXPECT_DOUBLE_EQ(points[1]["sebaran_mm"].get<double>(), 50.0);  // (0,0) to (30,40)
  EXPECT_DOUBLE_EQ(points[1]["draw_s"].get<double>(), 0.9);
  EXPECT_TRUE(points[2]["sebaran_mm"].is_null());  // one placed shot is no group
  EXPECT_DOUBLE_EQ(points[2]["draw_s"].get<double>(), 1.25);

  EXPECT_EQ(body["pilihan"]["nama"], (nlohmann::json{"Ani", "Budi"}));
  EXPECT_EQ(body["pilihan"]["target"], (nlohmann::json{"baja", "kertas"}));
}

TEST_F(StoredForProgress, ProgressOfAnUnknownOrMissingChoiceIsAnEmptyList) {
  insert("Ani", "kertas/free_fire", "2026-03-01 09:00:00", 10, "[10]");
  for (const char* query : {"", "?nama=Ani", "?target=kertas", "?nama=Ani&target=emas", "?nama=Tak%20Ada&target=kertas",
                            "?nama=%27%20OR%201%3D1--&target=kertas", "?nama=Ani&target=kertas&target=baja"}) {
    const auto body = get_json(std::string("/api/riwayat/perkembangan") + query);
    ASSERT_TRUE(body.is_object()) << query;
    const bool repeated = std::string(query).find("&target=baja") != std::string::npos;
    // A repeated field reads as its first value, like every other form here.
    EXPECT_EQ(body["titik"].size(), repeated ? 1u : 0u) << query;
  }
}

TEST_F(StoredForProgress, HistoryPageRanksEachDrillWithMissesCounted) {
  // Five shots in half a second, all misses, against a clean run of three seconds; a ten-shot
  // run faster than both races on its own.
  insert("Cepat", "kertas/challenge", "2026-03-01 09:00:00", 0, "[0,0,0,0,0]", 5, 0.5);
  insert("Bersih", "kertas/challenge", "2026-03-01 10:00:00", 50, "[10,10,10,10,10]", 5, 3.0);
  insert("Sepuluh", "kertas/challenge", "2026-03-01 11:00:00", 100, "[10,10,10,10,10,10,10,10,10,10]", 10, 0.2);
  auto res = app.client().Get("/riwayat");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& html = res->body;
  EXPECT_NE(html.find("+1 dtk per meleset"), std::string::npos);
  const auto bersih = html.find("data-nama-drill=\"Bersih\"");
  const auto cepat = html.find("data-nama-drill=\"Cepat\"");
  ASSERT_NE(bersih, std::string::npos);
  ASSERT_NE(cepat, std::string::npos);
  EXPECT_LT(bersih, cepat);
  EXPECT_NE(html.find("data-waktu-dihitung=\"5.5\""), std::string::npos);  // 0.5 s + five misses
  // The ten-shot drill has a table of its own, listed after the five-shot one.
  EXPECT_LT(cepat, html.find("data-nama-drill=\"Sepuluh\""));
  EXPECT_NE(html.find("data-target-n=\"10\""), std::string::npos);
}
