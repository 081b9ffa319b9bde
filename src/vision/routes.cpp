#include "vision/routes.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "vision/first_run.h"

namespace vision {

void register_routes(web::Server& server, Detector& detector) {
  // Endless MJPEG, one part per new frame: a viewer waits for a frame newer than the one it was
  // sent last, so a still camera sends nothing and a fast one never queues stale frames (the
  // newest wins). Every viewer shares the one JPEG the feed makes per frame, and the feed makes
  // none while nobody watches.
  server.get_raw("/video_feed", [&server, &detector](const httplib::Request&, web::StreamAnswer& res) {
    res.set_header("Cache-Control", "no-store");
    // Both live as long as the stream's provider: the viewer is counted until the stream ends.
    auto viewer = std::make_shared<FrameFeed::Viewer>(detector.feed());
    auto seen = std::make_shared<std::uint64_t>(0);
    res.set_content_provider("multipart/x-mixed-replace; boundary=frame", [&server, &detector, viewer, seen](
                                                                              std::size_t, httplib::DataSink& sink) {
      // The wait is short so that a viewer who left is noticed (is_writable) within a second.
      auto part = detector.feed().next_after(*seen, std::chrono::milliseconds(400));
      if (!server.serving()) return false;
      if (!part) return sink.is_writable();
      *seen = part->seq;
      if (!part->jpeg) return true;  // a frame that could not be encoded: wait for the next
      const auto& bytes = *part->jpeg;
      char head[160];
      const int n = std::snprintf(head, sizeof head,
                                  "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n"
                                  "X-Timestamp: %.6f\r\n\r\n",
                                  bytes.size(), part->wall_time);
      return n > 0 && sink.write(head, static_cast<std::size_t>(n)) &&
             sink.write(reinterpret_cast<const char*>(bytes.data()), bytes.size()) && sink.write("\r\n", 2);
    });
  });
}

void register_target_pdf_route(web::Server& server, TargetPdf& pdf) {
  server.get("/sasaran.pdf", [&pdf](web::Ctx& c) {
    const TargetPdf::Result made = pdf.a4();
    std::string bytes;
    if (made.file) {
      std::ifstream in(*made.file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bytes.empty()) {
      c.res.status = 503;
      c.res.set_content(made.error.empty() ? "Sasaran tidak bisa dibaca.\n" : made.error + "\n",
                        "text/plain; charset=utf-8");
      return;
    }
    c.res.status = 200;
    c.res.set_header("Content-Disposition", "inline; filename=\"sasaran-vorelin-a4.pdf\"");
    c.res.set_content(std::move(bytes), "application/pdf");
  });
}

}  // namespace vision
