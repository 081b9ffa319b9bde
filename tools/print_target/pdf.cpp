/*
 * Collects one page's drawing operators in a string and its compressed images in a list, then
 * assembles both into a complete PDF held in memory. Each drawing call appends to the content
 * stream, so later items paint over earlier ones. The position of an image in the list fixes both
 * its resource name and its object number, which ties the drawing step to the final assembly. One
 * rejected image marks the page as failed for good, and the assembled result is then empty.
 */
#include "pdf.h"

#include <cstdio>
#include <zlib.h>

namespace printer {

namespace {

// "%.3f" always prints a point, so the zero-stripping loop stops there at the latest: 100 becomes
// "100.000", then "100." and finally "100". -0.0001 prints as "-0.000", shrinks to "-0" and is
// returned as "0".
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  // Trailing zeros only make the file longer.
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

bool deflate(const cv::Mat& grey, std::string& out) {
  // A cropped view can have gaps between its rows; cloning packs them, so total() bytes can be
  // read as one block.
  const cv::Mat dense = grey.isContinuous() ? grey : grey.clone();
  const auto size = static_cast<uLong>(dense.total());
  uLongf bound = compressBound(size);
  out.resize(bound);
  // bound goes in as the buffer's capacity and comes back as the compressed length, hence the
  // second resize.
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, dense.data, size, Z_BEST_COMPRESSION) != Z_OK)
    return false;
  out.resize(bound);
  return true;
}

}  // namespace

void OnePagePdf::image(const cv::Mat& grey, double x, double y, double w, double h) {
  Image img{grey.cols, grey.rows, {}};
  // The type test runs before deflate(), which counts one byte per pixel.
  if (grey.type() != CV_8UC1 || grey.empty() || !deflate(grey, img.deflated)) {
    failed_ = true;
    return;
  }
  // The matrix stretches the unit image square to w by h at (x, y), and q/Q keep it from affecting
  // later operators. The name is taken before the push, so the first image is /Im1.
  content_ += "q " + num(w) + " 0 0 " + num(h) + " " + num(x) + " " + num(y) + " cm /Im" +
              std::to_string(images_.size() + 1) + " Do Q\n";
  images_.push_back(std::move(img));
}

void OnePagePdf::text(double x, double y, double size, bool bold, const std::string& utf8) {
  content_ += (bold ? bold_ : regular_).path(x, y, size, utf8);
}

void OnePagePdf::line(double x0, double y0, double x1, double y1, double width) {
  content_ += num(width) + " w " + num(x0) + " " + num(y0) + " m " + num(x1) + " " + num(y1) + " l S\n";
}

std::string OnePagePdf::bytes() const {
  if (failed_) return {};
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;  // of objects 1..n
  auto begin_obj = [&] {
    // Recorded before the header is written, because the cross-reference entry must point at the
    // object number itself.
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n";
  };

  // Fixed numbering: 1 catalog, 2 pages, 3 page, 4 contents, 5.. images.
  std::string xobjects;
  for (std::size_t i = 0; i < images_.size(); ++i)
    xobjects += "/Im" + std::to_string(i + 1) + " " + std::to_string(5 + i) + " 0 R ";

  begin_obj();
  out += "<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  begin_obj();
  out += "<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
  begin_obj();
  out += "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(width_) + " " + num(height_) +
         "] /Resources << /XObject << " + xobjects + ">> >> /Contents 4 0 R >>\nendobj\n";
  begin_obj();
  out += "<< /Length " + std::to_string(content_.size()) + " >>\nstream\n" + content_ + "\nendstream\nendobj\n";
  for (const Image& img : images_) {
    begin_obj();
    out += "<< /Type /XObject /Subtype /Image /Width " + std::to_string(img.width) + " /Height " +
           std::to_string(img.height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length " +
           std::to_string(img.deflated.size()) + " >>\nstream\n" + img.deflated + "\nendstream\nendobj\n";
  }

  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    // Entries have a fixed width of 20 bytes, including the blank before the newline; the 21st
    // holds the terminator.
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace printer
