#include "vision/routes.h"

#include <chrono>
#include <thread>

namespace vision {

void register_routes(web::Server& server, Detector& detector) {
  // Endless MJPEG: the latest frame every 0.05 s, whatever the camera's rate, so every viewer
  // gets about 20 parts per second from the one JPEG the worker encoded.
  server.get_raw("/video_feed", [&server, &detector](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(
        "multipart/x-mixed-replace; boundary=frame", [&server, &detector](std::size_t, httplib::DataSink& sink) {
          if (!server.serving()) return false;
          if (auto jpeg = detector.get_jpeg()) {
            static constexpr char kHeader[] = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
            const auto& bytes = **jpeg;
            if (!sink.write(kHeader, sizeof kHeader - 1) ||
                !sink.write(reinterpret_cast<const char*>(bytes.data()), bytes.size()) || !sink.write("\r\n", 2))
              return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return server.serving();
        });
  });
}

}  // namespace vision
