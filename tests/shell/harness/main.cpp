// vorelin-launch-harness --port N --mode packaged|development --source-root DIR
//                        [--resources DIR] [--applications DIR]
// Runs the real launcher; the home folder comes from HOME as for the program itself.
#include <cstring>
#include <iostream>
#include <string>

#include "shell/launcher.h"

int main(int argc, char** argv) {
  shell::LaunchOptions o;
  o.os = shell::Os::Other;
  o.env = shell::current_env();
  o.browser = platform::native_browser_setup();
  bool have_resources = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--port") {
      o.port = std::stoi(value);
    } else if (key == "--mode") {
      o.launch.mode = value == "packaged" ? shell::Mode::Packaged : shell::Mode::Development;
    } else if (key == "--source-root") {
      o.launch.source_root = value;
    } else if (key == "--resources") {
      o.launch.resource_root = value;
      have_resources = true;
    } else if (key == "--applications") {
      o.browser.applications_dir = value;
      o.browser.bundle_launcher = "open";
    } else {
      std::cerr << "unknown option " << key << "\n";
      return 2;
    }
  }
  if (!have_resources) o.launch.resource_root = o.launch.source_root;
  return shell::run(o);
}
