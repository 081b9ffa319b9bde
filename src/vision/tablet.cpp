#include "vision/tablet.h"

namespace vision {

TabletConfig tablet_config_from(const nlohmann::json&, const std::string&) { return {}; }

std::vector<TabletCamera> list_tablet_cameras(const TabletConfig&) { return {}; }

Opened open_tablet(const TabletConfig&, const SourceSpec&, OpenContext&) { return {}; }

}  // namespace vision
