// The second witness: trigger clicks the live page heard, paired with the shots the camera saw.
// Pure functions on epoch milliseconds of the server's clock; the live session keeps the lists
// and calls these whenever it reports or stores the counts, so a click that arrived before its
// shot (the camera lags the microphone) is paired as soon as the shot is there.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace session {

struct WitnessWindow {
  // A shot is seen this long after its click at most: the camera's exposure, transfer and
  // detection delay.
  std::int64_t after_ms = 250;
  // The page converts its audio clock to the server's through an offset measured over HTTP
  // round trips, which can be off by a few tens of milliseconds either way; a shot slightly
  // before its click is that error, not another shot.
  std::int64_t before_ms = 30;
};

struct Witness {
  std::int64_t klik = 0;
  std::int64_t cocok = 0;
  std::int64_t klik_tanpa_tembakan = 0;
  std::int64_t tembakan_tanpa_klik = 0;
  std::vector<std::int64_t> unpaired_clicks;  // times of the clicks without a shot, ascending

  nlohmann::ordered_json counts_json() const;  // the four counts
};

// Pairs each click with at most one shot and each shot with at most one click, a shot pairing
// with a click when it lies in [click - before_ms, click + after_ms]. Inputs in any order.
// Every window has the same length, so taking clicks in time order and giving each the earliest
// free shot in its window pairs as many as any assignment can.
Witness pair_clicks(std::vector<std::int64_t> clicks, std::vector<std::int64_t> shots, WitnessWindow window = {});

}  // namespace session
