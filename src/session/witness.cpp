#include "session/witness.h"

#include <algorithm>

namespace session {

nlohmann::ordered_json Witness::counts_json() const {
  return {{"klik", klik},
          {"cocok", cocok},
          {"klik_tanpa_tembakan", klik_tanpa_tembakan},
          {"tembakan_tanpa_klik", tembakan_tanpa_klik}};
}

Witness pair_clicks(std::vector<std::int64_t> clicks, std::vector<std::int64_t> shots, WitnessWindow window) {
  std::sort(clicks.begin(), clicks.end());
  std::sort(shots.begin(), shots.end());
  Witness w;
  w.klik = static_cast<std::int64_t>(clicks.size());
  // Shots before `next` are paired or too early for every later click: a click's choice is
  // always past the previous click's, so one forward pass suffices.
  std::size_t next = 0;
  for (const std::int64_t click : clicks) {
    while (next < shots.size() && shots[next] < click - window.before_ms) ++next;
    if (next < shots.size() && shots[next] <= click + window.after_ms) {
      ++w.cocok;
      ++next;
    } else {
      w.unpaired_clicks.push_back(click);
    }
  }
  w.klik_tanpa_tembakan = w.klik - w.cocok;
  w.tembakan_tanpa_klik = static_cast<std::int64_t>(shots.size()) - w.cocok;
  return w;
}

}  // namespace session
