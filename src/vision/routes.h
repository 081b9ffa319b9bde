// HTTP routes of the detector: the live annotated video; the printable target.
#pragma once

#include "vision/detector.h"
#include "web/server.h"

namespace vision {

void register_routes(web::Server& server, Detector& detector);

class TargetPdf;
// GET /sasaran.pdf: the printable target (A4), made on first use.
void register_target_pdf_route(web::Server& server, TargetPdf& pdf);

}  // namespace vision
