// A minimal PDF 1.4 writer for one page: greyscale images embedded losslessly (FlateDecode),
// text drawn as glyph outlines, and straight lines. Enough for a print-ready target page without
// pulling in a PDF library.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "outline_font.h"

namespace printer {

inline constexpr double PT_PER_MM = 72.0 / 25.4;

class OnePagePdf {
 public:
  // Page size in points; the origin is the bottom-left corner, as in PDF itself.
  // The fonts are used while the page is drawn and must outlive the calls to text().
  OnePagePdf(double width_pt, double height_pt, const OutlineFont& regular, const OutlineFont& bold)
      : width_(width_pt), height_(height_pt), regular_(regular), bold_(bold) {}

  // An 8-bit single-channel image stretched over the rectangle (x, y) .. (x + w, y + h).
  void image(const cv::Mat& grey, double x, double y, double w, double h);
  // One line of text with its baseline starting at (x, y), as filled outlines: the page needs no
  // font from the printer or the viewer, so it prints as laid out here.
  void text(double x, double y, double size, bool bold, const std::string& utf8);
  void line(double x0, double y0, double x1, double y1, double width);

  // The whole file; empty when an image could not be compressed.
  std::string bytes() const;

 private:
  struct Image {
    int width, height;
    std::string deflated;
  };
  double width_, height_;
  const OutlineFont& regular_;
  const OutlineFont& bold_;
  std::string content_;  // the page's drawing operators
  std::vector<Image> images_;
  bool failed_ = false;
};

}  // namespace printer
