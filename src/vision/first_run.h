// What a new user has still to do before the first session: print the target, get a picture
// from the camera, calibrate a target and see a test shot. The home page lists these steps, each
// with its state and a link to where it is done, until a session is stored.
//
// The printed target is served as a PDF made by the target printer (the program installed beside
// this one), once, into the data folder; failures are values with a reason the page can show.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vision {

class Detector;

// The target printer beside `executable` (installed: the same bin folder; a build tree: its
// tools folder), if it is there.
std::optional<std::filesystem::path> find_target_printer(const std::filesystem::path& executable);

class TargetPdf {
 public:
  // `printer`: the target printer program, none when it is not installed. The PDF is kept in
  // `out_dir` once made.
  TargetPdf(std::optional<std::filesystem::path> printer, std::filesystem::path out_dir);

  struct Result {
    std::optional<std::filesystem::path> file;  // the A4 sheet
    std::string error;                           // why there is none (Indonesian)
  };
  // Makes the sheet on first use (about a second); later calls find it made.
  Result a4();
  // Whether the sheet was handed out since the program started or made earlier.
  bool fetched() const { return fetched_.load(); }

 private:
  const std::optional<std::filesystem::path> printer_;
  const std::filesystem::path out_dir_;
  std::atomic<bool> fetched_{false};
};

// [{kunci, judul, ket, selesai, tautan, tautan_teks}] in the order a new user takes them.
nlohmann::ordered_json first_run_steps(const Detector& detector, bool sheet_fetched);

}  // namespace vision
