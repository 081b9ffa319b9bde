/*
 * Locates the program that makes the target sheet, runs it on demand to put one PDF in the output
 * folder, and reports how far the setup steps have come. TargetPdf::a4() hands out the sheet on
 * disk or makes it, and notes success in fetched_. first_run_steps() keeps no state: it rebuilds
 * the list from the detector and the caller's sheet flag on every call.
 */
#include "vision/first_run.h"

#include <chrono>
#include <system_error>
#include <unistd.h>

#include "platform/process.h"
#include "vision/calibration_routes.h"
#include "vision/detector.h"

namespace vision {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrinter = "vorelin-print-target";
constexpr const char* kSheet = "target-a4.pdf";

bool is_program(const fs::path& p) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

nlohmann::ordered_json step(const char* kunci, const char* judul, const char* ket, bool selesai,
                            const std::string& tautan, const char* tautan_teks) {
  return {{"kunci", kunci},     {"judul", judul},   {"ket", ket},
          {"selesai", selesai}, {"tautan", tautan}, {"tautan_teks", tautan_teks}};
}

}  // namespace

std::optional<fs::path> find_target_printer(const fs::path& executable) {
  if (executable.empty()) return std::nullopt;
  const fs::path dir = executable.parent_path();
  // For /opt/app/bin/x this tries /opt/app/bin first, then /opt/app/tools/print_target.
  for (const fs::path& candidate : {dir / kPrinter, dir.parent_path() / "tools" / "print_target" / kPrinter})
    if (is_program(candidate)) return candidate;
  return std::nullopt;
}

TargetPdf::TargetPdf(std::optional<fs::path> printer, fs::path out_dir)
    : printer_(std::move(printer)), out_dir_(std::move(out_dir)) {
  std::error_code ec;
  // A sheet left by an earlier run counts as fetched, so the step stays done after a restart.
  fetched_ = fs::exists(out_dir_ / kSheet, ec);
}

TargetPdf::Result TargetPdf::a4() {
  const fs::path sheet = out_dir_ / kSheet;
  std::error_code ec;
  if (fs::is_regular_file(sheet, ec)) {
    fetched_ = true;
    return {sheet, {}};
  }
  // Checked only after the lookup above, so a sheet already made is still served without the
  // printer.
  if (!printer_) return {std::nullopt, "Program pencetak sasaran (vorelin-print-target) tidak terpasang."};
  // Each request makes its own copy and moves it into place whole: two at once (a double click)
  // each get a complete file and no one waits on a lock.
  static std::atomic<unsigned> counter{0};
  // The pid separates processes and the counter separates calls within one. Being under out_dir_
  // lets the rename below replace the sheet in one move.
  const fs::path work = out_dir_ / (".buat-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  fs::create_directories(work, ec);
  if (ec) return {std::nullopt, "Folder sasaran tidak bisa dibuat: " + ec.message()};
  const auto status = platform::run({printer_->string(), "--out", work.string(), "--paper", "a4"},
                                    std::chrono::seconds(60), platform::SpawnOptions{.discard_output = true});
  Result result;
  if (status != 0) {
    result.error = "Sasaran tidak bisa dibuat (program pencetak gagal).";
  } else {
    // If the printer reported success but wrote no sheet, that surfaces here as a rename error.
    fs::rename(work / kSheet, sheet, ec);
    if (ec)
      result.error = "Sasaran tidak bisa disimpan: " + ec.message();
    else
      result.file = sheet;
  }
  // Runs after a failed print or rename too, so no partial output piles up; the result is already
  // settled, so an error here is ignored.
  fs::remove_all(work, ec);
  if (result.file) fetched_ = true;
  return result;
}

nlohmann::ordered_json first_run_steps(const Detector& detector, bool sheet_fetched) {
  const auto calib = calib_status(detector.data_dir());
  const bool calibrated = calib[CALIB_KERTAS] == true || calib[CALIB_BAJA] == true;
  const bool camera = detector.feed().has_frame();
  const bool test_shot = !detector.trial_shots().empty();
  // Each flag stands alone, so a later step can be done while an earlier one is open. Calibrated
  // paper also completes the print step, even if no sheet was fetched.
  return nlohmann::ordered_json::array({
      step("cetak", "Cetak sasaran",
           "Cetak pada A4 tanpa \"sesuaikan ke halaman\"; garis uji 100 mm harus tepat 100 mm.",
           sheet_fetched || calib[CALIB_KERTAS] == true, "/sasaran.pdf", "Buka PDF sasaran"),
      step("kamera", "Sambungkan kamera", "Pilih kamera yang menghadap sasaran sampai gambarnya tampil.", camera,
           std::string(CALIBRATION_PAGE) + "#kamera", "Buka Kalibrasi"),
      step("kalibrasi", "Kalibrasi sasaran", "Simpan sudut kertas atau zona popper.", calibrated, CALIBRATION_PAGE,
           "Buka Kalibrasi"),
      step("uji", "Tembakan uji", "Nyalakan Uji deteksi dan tembak sekali: nilainya harus tampil.", test_shot,
           std::string(CALIBRATION_PAGE) + "#uji", "Buka Uji"),
  });
}

}  // namespace vision
