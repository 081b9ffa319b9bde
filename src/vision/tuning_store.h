// The detector's tuning and calibrations: one immutable `Tuning` snapshot plus the live zone
// list, and the only writer of the tuning keys of settings.json, of zone.json and of
// paper_calib.json. Owned by the Detector; the calibration routes change it through it.
//
// Every stored change is one step under one writer mutex: the change is applied to a copy, the
// file is written (the only I/O under the mutex) and only then is the copy published. So two
// tabs changing different settings at once both land in the file and in the snapshot, a failed
// write changes nothing, and nothing re-reads a file it has just written. Readers take the
// snapshot under a second, pointer-only mutex and never wait for a file write.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "vision/tuning.h"
#include "vision/zones.h"

namespace vision {

// The settings.json keys a route stores, one per kind of change.
enum class Setting { Threshold, Source, LaserMode, GreenHsv, Deteksi, KoreksiMm };

class TuningStore {
 public:
  // The published snapshot after a stored change, or why the file could not be written (then
  // nothing was published).
  struct Saved {
    std::shared_ptr<const Tuning> tuning;
    std::string error;
    explicit operator bool() const { return tuning != nullptr; }
  };

  // Reads nothing yet: the owner calls reload() once it is ready.
  TuningStore(std::filesystem::path data_dir, ZoneSet& zones);

  // The settings as the next frame will see them.
  std::shared_ptr<const Tuning> get() const;

  // Reads settings.json, zone.json and paper_calib.json and publishes what they hold (every zone
  // up): what a hand edit made since is in force from here on. A settings key missing from the
  // file keeps its value; the stored aim correction and paper calibration are replaced, absent
  // meaning none.
  void reload();

  // A change that is not stored (the run's target, scoring, the editing overlay, re-arm):
  // published at once unless `change` answers false. Whether it was published.
  bool set(const std::function<bool(Tuning&)>& change);

  // Changes one stored setting: `change` edits a copy, `key` is merged into settings.json from
  // that copy (an absent aim correction removes its key), then the copy is published.
  Saved update(Setting key, const std::function<void(Tuning&)>& change);
  // Replaces zone.json and the live list (every zone up) as one step.
  Saved update_zones(std::vector<Zone> zones);
  // Replaces paper_calib.json with four corners and publishes the homography they give.
  Saved update_paper(const std::array<cv::Point2d, 4>& corners);

 private:
  void publish(std::shared_ptr<const Tuning> next);

  const std::filesystem::path settings_file_, zone_file_, paper_file_;
  ZoneSet& zones_;

  std::mutex write_mutex_;             // one change at a time, held across that change's file write
  mutable std::mutex snapshot_mutex_;  // guards the pointer only; the value is immutable
  std::shared_ptr<const Tuning> tuning_;
};

}  // namespace vision
