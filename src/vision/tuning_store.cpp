#include "vision/tuning_store.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>

#include "common/data_files.h"
#include "common/json_rules.h"
#include "vision/paper.h"
#include "vision/settings.h"

namespace vision {

namespace {

// Settings files are hand-editable; keep wild numbers inside int without changing their meaning.
constexpr std::int64_t kSettingIntLimit = 1'000'000;

int clamp_setting_int(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, -kSettingIntLimit, kSettingIntLimit));
}

// settings.json's keys applied onto `t`; a key missing from the file leaves its value as it was.
void apply_settings(const nlohmann::json& settings, Tuning& t) {
  if (auto it = settings.find("threshold"); it != settings.end())
    if (auto v = common::to_int(*it)) t.threshold = clamp_setting_int(*v);
  if (auto it = settings.find("source"); it != settings.end() && it->is_object()) {
    t.source = *it;
    t.source_spec = SourceSpec::from_json(*it);
  }
  if (auto it = settings.find("laser_mode");
      it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    t.laser_mode = laser_mode_from(it->get_ref<const std::string&>());
  if (auto it = settings.find("green_hsv"); it != settings.end() && it->is_object()) {
    const std::pair<const char*, int*> members[] = {
        {"h_min", &t.green_hsv.h_min}, {"h_max", &t.green_hsv.h_max}, {"s_min", &t.green_hsv.s_min}};
    for (const auto& [key, field] : members)
      if (auto m = it->find(key); m != it->end())
        if (auto v = common::to_int(*m)) *field = clamp_setting_int(*v);
  }
  // The detector choice is opt-in: without the key the standard detection runs.
  t.detector = detector_kind_from(settings.value("deteksi", nlohmann::json()));
  // Unlike the keys above, a missing offset means none: removing it from the file removes it.
  t.koreksi_mm.reset();
  if (auto it = settings.find("koreksi_mm"); it != settings.end()) {
    t.koreksi_mm = koreksi_from(*it);
    if (!t.koreksi_mm)
      std::cerr << "[detector] koreksi_mm di settings.json tidak terpakai (harus [dx, dy] mm di dalam sasaran): "
                << it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 80) << std::endl;
  }
}

const char* setting_key(Setting key) {
  switch (key) {
    case Setting::Threshold:
      return "threshold";
    case Setting::Source:
      return "source";
    case Setting::LaserMode:
      return "laser_mode";
    case Setting::GreenHsv:
      return "green_hsv";
    case Setting::Deteksi:
      return "deteksi";
    case Setting::KoreksiMm:
      break;
  }
  return "koreksi_mm";
}

// The key's value as settings.json stores it; null (only for the aim correction) removes the key.
nlohmann::json stored_value(Setting key, const Tuning& t) {
  switch (key) {
    case Setting::Threshold:
      return t.threshold;
    case Setting::Source:
      return t.source;
    case Setting::LaserMode:
      return laser_mode_name(t.laser_mode);
    case Setting::GreenHsv:
      return {{"h_min", t.green_hsv.h_min}, {"h_max", t.green_hsv.h_max}, {"s_min", t.green_hsv.s_min}};
    case Setting::Deteksi:
      return detector_kind_name(t.detector);
    case Setting::KoreksiMm:
      break;
  }
  return t.koreksi_mm ? nlohmann::json::array({t.koreksi_mm->x, t.koreksi_mm->y}) : nlohmann::json();
}

}  // namespace

TuningStore::TuningStore(std::filesystem::path data_dir, ZoneSet& zones)
    : settings_file_(data_dir / common::files::SETTINGS),
      zone_file_(data_dir / common::files::ZONES),
      paper_file_(data_dir / common::files::PAPER_CALIB),
      zones_(zones),
      tuning_(std::make_shared<const Tuning>()) {}

std::shared_ptr<const Tuning> TuningStore::get() const {
  std::lock_guard lk(snapshot_mutex_);
  return tuning_;
}

void TuningStore::publish(std::shared_ptr<const Tuning> next) {
  std::lock_guard lk(snapshot_mutex_);
  tuning_ = std::move(next);
}

void TuningStore::reload() {
  // Read under the writer mutex: a change that lands meanwhile is either in the files read here
  // or made on top of what is published here, never undone by it.
  std::lock_guard lk(write_mutex_);
  const nlohmann::json settings = read_settings(settings_file_);
  std::vector<Zone> zones = load_zones(zone_file_);
  const std::optional<cv::Matx33d> paper = paper::load_calib(paper_file_);
  auto next = std::make_shared<Tuning>(*get());
  apply_settings(settings, *next);
  next->paper_H = paper;
  zones_.replace(std::move(zones));
  publish(std::move(next));
}

bool TuningStore::set(const std::function<bool(Tuning&)>& change) {
  std::lock_guard lk(write_mutex_);
  auto next = std::make_shared<Tuning>(*get());
  if (!change(*next)) return false;
  publish(std::move(next));
  return true;
}

TuningStore::Saved TuningStore::update(Setting key, const std::function<void(Tuning&)>& change) {
  std::lock_guard lk(write_mutex_);
  auto next = std::make_shared<Tuning>(*get());
  change(*next);
  try {
    save_or_remove_settings_from(settings_file_, [&] {
      return nlohmann::json{{setting_key(key), stored_value(key, *next)}};
    });
  } catch (const std::exception& e) {
    return {nullptr, e.what()};
  }
  publish(next);
  return {std::move(next), {}};
}

TuningStore::Saved TuningStore::update_zones(std::vector<Zone> zones) {
  std::lock_guard lk(write_mutex_);
  if (auto error = save_zones(zone_file_, zones)) return {nullptr, *error};
  zones_.replace(std::move(zones));
  return {get(), {}};
}

TuningStore::Saved TuningStore::update_paper(const std::array<cv::Point2d, 4>& corners) {
  std::lock_guard lk(write_mutex_);
  if (auto error = paper::save_calib(paper_file_, corners)) return {nullptr, *error};
  auto next = std::make_shared<Tuning>(*get());
  // What reading the file back would give: the corners go through the same JSON.
  next->paper_H = paper::homography_from_calib(paper::calib_json(corners));
  publish(next);
  return {std::move(next), {}};
}

}  // namespace vision
