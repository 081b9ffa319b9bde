// A minimal PDF 1.4 writer for one page: greyscale images embedded losslessly (FlateDecode),
// text in the built-in Helvetica fonts, and straight lines. Enough for a print-ready target page
// without pulling in a PDF library.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace printer {

inline constexpr double PT_PER_MM = 72.0 / 25.4;

class OnePagePdf {
 public:
  // Page size in points; the origin is the bottom-left corner, as in PDF itself.
  OnePagePdf(double width_pt, double height_pt) : width_(width_pt), height_(height_pt) {}

  // An 8-bit single-channel image stretched over the rectangle (x, y) .. (x + w, y + h).
  void image(const cv::Mat& grey, double x, double y, double w, double h);
  // One line of text with its baseline starting at (x, y). UTF-8 in; characters outside the
  // fonts' WinAnsi set (beyond the dashes and Latin-1) print as '?'.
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
  std::string content_;  // the page's drawing operators
  std::vector<Image> images_;
  bool failed_ = false;
};

// Text as WinAnsi bytes inside a PDF string literal, with ( ) and \ escaped.
std::string pdf_string(const std::string& utf8);

}  // namespace printer
