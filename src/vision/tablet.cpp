#include "vision/tablet.h"

namespace vision {

Opened open_tablet(const SourceSpec&, OpenContext&) { return {}; }

}  // namespace vision
