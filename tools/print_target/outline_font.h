// Text drawn as filled outlines of a TrueType font's glyphs, so a PDF prints its words exactly as
// they were laid out on every printer: nothing is left to a font the printer or viewer would
// substitute.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace printer {

class OutlineFont {
 public:
  // None (with `error` set) when the file cannot be read as a scalable font.
  static std::unique_ptr<OutlineFont> open(const std::filesystem::path& file, std::string& error);
  ~OutlineFont();
  OutlineFont(const OutlineFont&) = delete;
  OutlineFont& operator=(const OutlineFont&) = delete;

  // PDF path operators (m, l, c, h, then f) drawing `utf8` with its baseline starting at (x, y)
  // in points, `size` points high. Characters the font lacks take its missing-glyph box.
  std::string path(double x, double y, double size, const std::string& utf8) const;

 private:
  struct Face;
  explicit OutlineFont(std::unique_ptr<Face> face);
  std::unique_ptr<Face> face_;
};

}  // namespace printer
