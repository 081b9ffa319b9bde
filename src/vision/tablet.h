// The tablet's infrared camera, streamed over adb into a named pipe. Not available in this
// build yet: opening it fails, and the run shows the tablet failure text.
#pragma once

#include "vision/frame_source.h"

namespace vision {

Opened open_tablet(const SourceSpec& spec, OpenContext& ctx);

}  // namespace vision
