#include "vision/routes.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "vision/first_run.h"

namespace vision {

void register_routes(web::Server& server, Detector& detector) {
  // Endless MJPEG: the latest frame every 0.05 s, whatever the camera's rate, so every viewer
  // gets about 20 parts per second from the one JPEG the worker encoded.
  server.get_raw("/video_feed", [&server, &detector](const httplib::Request&, web::StreamAnswer& res) {
    res.set_header("Cache-Control", "no-store");
    auto idle_ticks = std::make_shared<int>(0);
    res.set_content_provider("multipart/x-mixed-replace; boundary=frame", [&server, &detector, idle_ticks](
                                                                              std::size_t, httplib::DataSink& sink) {
      if (!server.serving()) return false;
      if (auto jpeg = detector.get_jpeg()) {
        static constexpr char kHeader[] = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
        const auto& bytes = **jpeg;
        if (!sink.write(kHeader, sizeof kHeader - 1) ||
            !sink.write(reinterpret_cast<const char*>(bytes.data()), bytes.size()) || !sink.write("\r\n", 2))
          return false;
      } else if (++*idle_ticks % 20 == 0) {
        // Before the first frame a viewer that went away is only noticed by writing: a line
        // break in the preamble (which multipart readers skip) once a second frees the thread.
        if (!sink.write("\r\n", 2)) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return server.serving();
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
