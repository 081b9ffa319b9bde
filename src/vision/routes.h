// HTTP routes of the detector: the live annotated video.
#pragma once

#include "vision/detector.h"
#include "web/server.h"

namespace vision {

void register_routes(web::Server& server, Detector& detector);

}  // namespace vision
