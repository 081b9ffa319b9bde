// vorelin-print-target: writes the paper target as a PNG and as print-ready PDF pages (A4,
// Letter). The artwork comes from the same geometry the scoring uses, so a printed ring is the
// ring that scores. The page states its scale and carries a 100 mm test line, because a printer
// driver that quietly "fits to page" changes every ring.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "pdf.h"
#include "vision/target_geometry.h"
#include "vision/target_sheet.h"

namespace {

namespace tg = vision::target;

constexpr int DEFAULT_PX = 3000;
constexpr int MIN_PX = 500;
constexpr int MAX_PX = 12000;

constexpr const char* kUsage =
    "Pemakaian: vorelin-print-target --out FOLDER [--px N] [--paper a4|letter|both]\n"
    "\n"
    "Menulis target kertas (10 cincin, penanda ArUco 0-3) ke FOLDER:\n"
    "  target.png          gambar target N x N piksel\n"
    "  target-a4.pdf       halaman A4 siap cetak\n"
    "  target-letter.pdf   halaman Letter siap cetak\n"
    "\n"
    "  --out FOLDER   folder tujuan (dibuat bila belum ada)\n"
    "  --px N         resolusi gambar, 500-12000 piksel per sisi (bawaan 3000)\n"
    "  --paper P      a4, letter atau both (bawaan both)\n"
    "  --help         tampilkan bantuan ini\n";

struct Paper {
  const char* name;   // as used in file names and on the command line
  const char* label;  // as printed on the page
  double width_mm, height_mm;
};
constexpr Paper A4{"a4", "A4", 210.0, 297.0};
constexpr Paper LETTER{"letter", "Letter", 215.9, 279.4};

// Every printer reaches this close to the edge; most reach much closer.
constexpr double MARGIN_MM = 12.0;
constexpr double TITLE_MM = 10.0;  // title line above the target
constexpr double NOTES_MM = 42.0;  // notes and the test line below it

// Decimal comma, as written in Indonesian.
std::string decimal(double v, int places) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  std::string s = buf;
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

// The largest whole-millimetre target side that fits the printable area with room for the notes.
double target_side_mm(const Paper& paper) {
  const double across = paper.width_mm - 2 * MARGIN_MM;
  const double down = paper.height_mm - 2 * MARGIN_MM - TITLE_MM - NOTES_MM;
  return std::floor(std::min(across, down));
}

struct Fonts {
  std::unique_ptr<printer::OutlineFont> regular, bold;
};

std::string target_pdf(const cv::Mat& sheet_grey, const Paper& paper, const Fonts& fonts) {
  using printer::PT_PER_MM;
  const double side = target_side_mm(paper);
  const double page_w = paper.width_mm * PT_PER_MM, page_h = paper.height_mm * PT_PER_MM;
  const double left = (paper.width_mm - side) / 2;  // mm from the left edge
  const double top = MARGIN_MM + TITLE_MM;          // mm from the top edge to the target
  const auto x = [](double mm) { return mm * PT_PER_MM; };
  const auto y = [&](double mm_from_top) { return page_h - mm_from_top * PT_PER_MM; };

  printer::OnePagePdf pdf(page_w, page_h, *fonts.regular, *fonts.bold);
  pdf.text(x(left), y(MARGIN_MM + 6), 14, true, "Target latihan laser \u2014 10 cincin");
  pdf.image(sheet_grey, x(left), y(top + side), x(side), x(side));

  const double ring_mm = tg::RING_W * side / tg::CANVAS;
  double line_at = top + side + 7;
  const auto note = [&](const std::string& text, bool bold = false) {
    pdf.text(x(left), y(line_at), 9.5, bold, text);
    line_at += 5;
  };
  // What a shooter can check with a ruler: the width of one ring and of the whole target.
  note("Skala: 1 cincin = " + decimal(ring_mm, 1) + " mm \u2014 sisi target " + decimal(side, 0) + " mm (kertas " +
       paper.label + ")");
  note("Cetak pada 100% / ukuran sebenarnya, jangan 'fit to page' atau 'sesuaikan ke halaman'.", true);
  note("Periksa hasil cetak: garis uji di bawah harus tepat 100 mm. Bila tidak, ubah pengaturan cetak.");
  note("Keempat penanda hitam di sudut harus terlihat utuh oleh kamera; jangan dilipat atau ditutup.");
  note("Siku tipis di keempat sudut menandai sudut target: titik yang diklik saat kalibrasi tangan.");

  // The 100 mm test line with a tick every centimetre.
  const double ruler_y = line_at + 4;
  pdf.line(x(left), y(ruler_y), x(left + 100), y(ruler_y), 0.8);
  for (int cm = 0; cm <= 10; ++cm) {
    const double tick = cm % 5 == 0 ? 3.0 : 1.8;
    pdf.line(x(left + 10 * cm), y(ruler_y - tick), x(left + 10 * cm), y(ruler_y), 0.6);
  }
  pdf.text(x(left + 102), y(ruler_y) - 3, 9, false, "100 mm");
  return pdf.bytes();
}

bool write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

int usage_error(const std::string& message) {
  std::cerr << "vorelin-print-target: " << message << "\n\n" << kUsage;
  return 2;
}

std::optional<int> parse_px(const std::string& text) {
  std::size_t used = 0;
  try {
    const int v = std::stoi(text, &used);
    if (used == text.size() && v >= MIN_PX && v <= MAX_PX) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path out;
  int px = DEFAULT_PX;
  std::string paper = "both";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg != "--out" && arg != "--px" && arg != "--paper") return usage_error("opsi tidak dikenal: " + arg);
    if (i + 1 >= argc) return usage_error("nilai untuk " + arg + " belum diisi");
    const std::string value = argv[++i];
    if (arg == "--out") {
      out = value;
    } else if (arg == "--px") {
      const auto parsed = parse_px(value);
      if (!parsed) return usage_error("--px harus bilangan bulat 500 sampai 12000, bukan '" + value + "'");
      px = *parsed;
    } else {
      paper = value;
      if (paper != "a4" && paper != "letter" && paper != "both")
        return usage_error("--paper harus a4, letter atau both, bukan '" + value + "'");
    }
  }
  if (out.empty()) return usage_error("folder tujuan --out wajib diisi");

  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::cerr << "vorelin-print-target: gagal membuat folder " << out.string() << ": " << ec.message() << "\n";
    return 1;
  }

  // The page's text is drawn from these fonts' outlines (chosen when the tool was built).
  Fonts fonts;
  std::string font_error;
  fonts.regular = printer::OutlineFont::open(VORELIN_FONT_REGULAR, font_error);
  if (fonts.regular) fonts.bold = printer::OutlineFont::open(VORELIN_FONT_BOLD, font_error);
  if (!fonts.bold) {
    std::cerr << "vorelin-print-target: " << font_error << "\n";
    return 1;
  }

  const cv::Mat sheet = tg::render_sheet(px);
  cv::Mat grey;
  cv::cvtColor(sheet, grey, cv::COLOR_BGR2GRAY);

  std::vector<std::filesystem::path> written;
  const auto png = out / "target.png";
  bool png_ok = false;
  try {
    png_ok = cv::imwrite(png.string(), grey);
  } catch (const cv::Exception&) {
  }
  if (!png_ok) {
    std::cerr << "vorelin-print-target: gagal menulis " << png.string() << "\n";
    return 1;
  }
  written.push_back(png);

  for (const Paper* p : {&A4, &LETTER}) {
    if (paper != "both" && paper != p->name) continue;
    const auto file = out / (std::string("target-") + p->name + ".pdf");
    const std::string bytes = target_pdf(grey, *p, fonts);
    if (bytes.empty() || !write_bytes(file, bytes)) {
      std::cerr << "vorelin-print-target: gagal menulis " << file.string() << "\n";
      return 1;
    }
    written.push_back(file);
    std::cout << p->label << ": sisi target " << decimal(target_side_mm(*p), 0)
              << " mm, 1 cincin = " << decimal(tg::RING_W * target_side_mm(*p) / tg::CANVAS, 1) << " mm\n";
  }
  for (const auto& f : written) std::cout << "ditulis: " << f.string() << "\n";
  std::cout << "Cetak PDF pada 100% / ukuran sebenarnya, jangan 'fit to page'.\n";
  return 0;
}
