// The two clocks the program reads. Intervals (the firing gap, re-arm delays, drill and challenge
// times, watchdogs, back-offs) are measured on the steady clock, which never jumps; the wall clock
// is read only for what a person sees as a date or an epoch time (a stored session's `waktu`, the
// server time a page pairs its own clock with). A wall-clock step (NTP after a laptop wakes) then
// moves those dates and nothing else.
#pragma once

#include <chrono>
#include <functional>

namespace common {

// Seconds on the monotonic clock: meaningful only as differences within one run of the program.
inline double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds since the Unix epoch, as the system clock says now.
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Both clocks, replaceable together (tests step one without the other).
struct Clocks {
  std::function<double()> steady = common::steady_seconds;
  std::function<double()> wall = common::wall_seconds;

  // A steady time point as an epoch time, by the wall clock as it reads now: a point stored on
  // the steady clock is shown in the epoch a page currently shares with the server.
  double wall_at(double steady_t) const { return wall() - (steady() - steady_t); }
  // An epoch time (a page's report in server time) on the steady clock.
  double steady_at(double wall_t) const { return steady() - (wall() - wall_t); }
};

}  // namespace common
