#include "session/progress.h"

#include <cmath>
#include <optional>
#include <vector>

#include "session/group.h"
#include "session/history.h"

namespace session {

namespace {

using ojson = nlohmann::ordered_json;

// Rows from before `mode` had a type keep the target alone before the slash, like today's rows.
constexpr const char* kTargetOfMode = "substr(mode, 1, instr(mode, '/') - 1)";

double rounded(double v, double step) { return std::round(v / step) * step; }

}  // namespace

nlohmann::ordered_json progress_points(sql::Db& db, const std::string& nama, const std::string& target) {
  ojson out = ojson::array();
  if (nama.empty() || target.empty()) return out;  // nothing chosen yet: nothing to draw
  // Oldest first: the charts read left to right in time. The id breaks ties between sessions
  // stored within the same second.
  auto st = db.prepare(std::string("SELECT id, waktu, skor, akurasi, shots FROM sesi WHERE nama = ?1 AND ") +
                       kTargetOfMode + " = ?2 ORDER BY waktu, id");
  st.bind(1, nama).bind(2, target);
  while (st.step()) {
    const std::optional<std::string> raw = st.is_null(4) ? std::nullopt : std::optional(st.text(4));
    const std::vector<ParsedShot> shots = parse_shots(raw);
    std::vector<PointMm> placed;
    for (const auto& s : shots)
      if (s.x_mm && s.y_mm) placed.push_back({*s.x_mm, *s.y_mm});
    // One placed shot has no spread worth drawing: it would show as a perfect group.
    ojson spread = nullptr, draw = nullptr;
    if (placed.size() >= 2)
      if (auto g = group_of(placed, std::nullopt)) spread = rounded(g->sebaran_mm, 0.1);
    if (!shots.empty() && shots.front().t0.has_value()) draw = rounded(shots.front().t0.value(), 0.001);
    out.push_back({{"id", st.int64(0)},
                   {"waktu", st.text(1)},
                   {"skor", st.int64(2)},
                   {"akurasi", st.int64(3)},
                   {"sebaran_mm", std::move(spread)},
                   {"draw_s", std::move(draw)}});
  }
  return out;
}

nlohmann::ordered_json progress_choices(sql::Db& db) {
  const auto distinct = [&](const std::string& sql) {
    auto st = db.prepare(sql);
    ojson list = ojson::array();
    while (st.step())
      if (!st.is_null(0)) list.push_back(st.text(0));
    return list;
  };
  return {{"nama", distinct("SELECT DISTINCT nama FROM sesi ORDER BY nama")},
          {"target",
           distinct(std::string("SELECT DISTINCT ") + kTargetOfMode + " AS t FROM sesi WHERE t <> '' ORDER BY t")}};
}

}  // namespace session
