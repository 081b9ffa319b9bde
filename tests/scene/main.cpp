// vorelin-scene: writes a generated clip and its ground truth for replays and by-hand checks.
//   vorelin-scene --out DIR [--laser ir|hijau|merah] [--size WxH] [--seed N] [--name STEM] [--effects LIST]
// gives DIR/STEM.mkv and DIR/STEM.json (STEM defaults to "scene-<laser>-<W>x<H>", plus the effects).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "scene/scene.h"

namespace {

constexpr const char* kUsage =
    "usage: vorelin-scene --out DIR [--laser ir|hijau|merah] [--size WxH] [--seed N] [--name STEM]\n"
    "                     [--effects saturated_core,flicker,compression,exposure,moving,small_dot]\n"
    "Writes a generated camera clip of the paper target (STEM.mkv) and its ground truth (STEM.json).\n"
    "merah is a red laser pointer on a webcam (replay it with --laser-mode ir); --effects adds what\n"
    "ordinary webcams do to the picture.\n";

// Returns the exit status so that main can write `return fail(...)`. Status 2 means a bad command
// line or output folder; failures while writing the clip or its truth return 1 without the usage
// text.
int fail(const std::string& message) {
  std::cerr << "vorelin-scene: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path out;
  std::string laser = "ir", name;
  std::vector<scene::Effect> effects;
  cv::Size size{800, 450};
  unsigned long long seed = 1;
  // Options come in pairs, apart from --help, which ends the run at once. A repeated option
  // replaces its earlier value, except --effects, which adds to the list.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return fail("missing value after " + arg);
    const std::string value = argv[++i];
    try {
      if (arg == "--out") {
        out = value;
      } else if (arg == "--laser") {
        laser = value;
      } else if (arg == "--effects") {
        std::istringstream list(value);
        // An empty item, as in "flicker,,moving", matches no effect name and is refused.
        for (std::string item; std::getline(list, item, ',');) {
          bool known = false;
          // Spans give both effect arrays one type, so a single loop can search them. This inner
          // `list` hides the stream of the same name only inside the loop.
          for (const auto& list : {std::span<const scene::Effect>(scene::ALL_EFFECTS),
                                   std::span<const scene::Effect>(scene::FIELD_EFFECTS)}) {
            for (scene::Effect e : list) {
              if (scene::effect_name(e) == item) {
                effects.push_back(e);
                known = true;
              }
            }
          }
          if (!known) return fail("unknown effect: " + item);
        }
      } else if (arg == "--name") {
        name = value;
      } else if (arg == "--seed") {
        std::size_t used = 0;
        seed = std::stoull(value, &used);
        // stoull stops at the first character that is not a digit: "12abc" gives 12 with 2 of 5
        // characters used, and is refused here. Text without a leading number, or one too large,
        // throws and reaches the catch below.
        if (used != value.size()) return fail("not a number: " + value);
      } else if (arg == "--size") {
        int w = 0, h = 0;
        char tail = 0;
        // Exactly two conversions are wanted: "800x450" fills w and h, while "800x450p" also fills
        // tail, returns 3 and is refused.
        if (std::sscanf(value.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < 160 || h < 90 || w > 4096 || h > 4096)
          return fail("size must look like 800x450 (160x90 to 4096x4096): " + value);
        size = {w, h};
      } else {
        return fail("unknown option " + arg);
      }
    } catch (const std::exception&) {
      return fail("not a number: " + value);
    }
  }
  if (out.empty()) return fail("--out is required");
  if (laser != "ir" && laser != "hijau" && laser != "merah") return fail("laser must be ir, hijau or merah: " + laser);
  if (name.empty()) {
    name = "scene-" + laser + "-" + std::to_string(size.width) + "x" + std::to_string(size.height);
    // Effects are appended in the order given: flicker,moving at the defaults makes
    // "scene-ir-800x450-flicker-moving".
    for (scene::Effect e : effects) name += "-" + scene::effect_name(e);
  }

  std::error_code ec;
  // A folder that already exists is no error here, so `ec` is set only when there is no usable
  // folder.
  std::filesystem::create_directories(out, ec);
  if (ec) return fail("cannot create " + out.string() + ": " + ec.message());

  // The check above lets only three words through, so the last branch can only be merah.
  const scene::Laser style = laser == "ir"      ? scene::Laser::ir
                             : laser == "hijau" ? scene::Laser::green
                                                : scene::Laser::red;
  scene::SceneConfig cfg = scene::standard_config(style, size);
  // The seed and effects must be in place before the Scene is built: its constructor takes the
  // configuration, works out the flash truth and renders the static background from it. Effects
  // come after standard_config because several of them adjust the flashes it lays out.
  cfg.seed = seed;
  for (scene::Effect e : effects) scene::add_effect(cfg, e);
  const scene::Scene clip(cfg);
  const auto video = scene::write_mkv(clip, out / (name + ".mkv"));
  if (!video.ok) {
    std::cerr << "vorelin-scene: " << video.error << "\n";
    return 1;
  }
  // The video is already on disk by now, so a failure here leaves a clip without its truth file.
  if (!scene::write_truth(clip, out / (name + ".json"))) {
    std::cerr << "vorelin-scene: cannot write " << (out / (name + ".json")).string() << "\n";
    return 1;
  }
  std::cout << (out / (name + ".mkv")).string() << " (" << video.codec << ", " << clip.frame_count() << " frames, "
            << clip.flashes().size() << " flashes)\n";
  return 0;
}
