#include "outline_font.h"

#include <cstdio>
#include <ft2build.h>
#include <vector>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include "common/utf8.h"

namespace printer {

namespace {

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// Code points of valid UTF-8 (invalid bytes are repaired to U+FFFD first).
std::vector<char32_t> code_points(const std::string& utf8) {
  const std::string text = common::repair_utf8(utf8);
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
    for (int k = 1; k <= extra && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

// Font units to page points for one glyph placed at (ox, oy).
struct Pen {
  std::string* ops;
  double ox, oy, scale;
  FT_Vector last{0, 0};
  bool open = false;  // a contour has been started and not yet closed
  std::string at(double x, double y) const { return num(ox + x * scale) + " " + num(oy + y * scale); }
  std::string at(const FT_Vector& p) const { return at(double(p.x), double(p.y)); }
};

int move_to(const FT_Vector* to, void* user) {
  auto* pen = static_cast<Pen*>(user);
  if (pen->open) *pen->ops += "h\n";
  *pen->ops += pen->at(*to) + " m\n";
  pen->open = true;
  pen->last = *to;
  return 0;
}
int line_to(const FT_Vector* to, void* user) {
  auto* pen = static_cast<Pen*>(user);
  *pen->ops += pen->at(*to) + " l\n";
  pen->last = *to;
  return 0;
}
// A quadratic curve as the cubic PDF draws: control points two thirds of the way to the quadratic's.
int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* pen = static_cast<Pen*>(user);
  const FT_Vector p0 = pen->last;
  const auto two_thirds = [](FT_Pos from, FT_Pos via) { return double(from) + 2.0 * double(via - from) / 3.0; };
  *pen->ops += pen->at(two_thirds(p0.x, control->x), two_thirds(p0.y, control->y)) + " " +
               pen->at(two_thirds(to->x, control->x), two_thirds(to->y, control->y)) + " " + pen->at(*to) + " c\n";
  pen->last = *to;
  return 0;
}
int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* pen = static_cast<Pen*>(user);
  *pen->ops += pen->at(*c1) + " " + pen->at(*c2) + " " + pen->at(*to) + " c\n";
  pen->last = *to;
  return 0;
}

}  // namespace

struct OutlineFont::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~Face() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

OutlineFont::OutlineFont(std::unique_ptr<Face> face) : face_(std::move(face)) {}
OutlineFont::~OutlineFont() = default;

std::unique_ptr<OutlineFont> OutlineFont::open(const std::filesystem::path& file, std::string& error) {
  auto face = std::make_unique<Face>();
  if (FT_Init_FreeType(&face->library) != 0) {
    error = "FreeType tidak bisa dimulai";
    return nullptr;
  }
  if (FT_New_Face(face->library, file.c_str(), 0, &face->face) != 0 || !FT_IS_SCALABLE(face->face)) {
    error = "font tidak bisa dibaca: " + file.string();
    return nullptr;
  }
  return std::unique_ptr<OutlineFont>(new OutlineFont(std::move(face)));
}

std::string OutlineFont::path(double x, double y, double size, const std::string& utf8) const {
  FT_Face face = face_->face;
  const double scale = size / face->units_per_EM;
  const FT_Outline_Funcs funcs{move_to, line_to, conic_to, cubic_to, 0, 0};
  std::string ops;
  Pen pen{&ops, x, y, scale};
  for (char32_t cp : code_points(utf8)) {
    // Unscaled outlines: exact font units, no hinting meant for screen pixels.
    if (FT_Load_Glyph(face, FT_Get_Char_Index(face, cp), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) continue;
    const FT_GlyphSlot slot = face->glyph;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) FT_Outline_Decompose(&slot->outline, &funcs, &pen);
    pen.ox += slot->advance.x * scale;
  }
  if (!pen.open) return ops;
  // Every contour closed, filled by the nonzero rule as TrueType outlines are drawn.
  return ops + "h f\n";
}

}  // namespace printer
