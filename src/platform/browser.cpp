#include "platform/browser.h"

#include "platform/process.h"

namespace platform {

BrowserSetup native_browser_setup() {
#if defined(__APPLE__)
  return {"/Applications", "open", "open"};
#else
  return {{}, {}, "xdg-open"};
#endif
}

void open_app_window(const std::string& url, const std::function<std::filesystem::path()>& profile_dir,
                     const BrowserSetup& setup) {
  if (!setup.applications_dir.empty() && !setup.bundle_launcher.empty()) {
    std::error_code ec;
    for (const char* name : APP_MODE_BROWSERS) {
      if (!std::filesystem::exists(setup.applications_dir / (std::string(name) + ".app"), ec)) continue;
      // "-n" gives a new instance even when this browser already runs; with its own profile the
      // window stays apart from the user's normal browsing.
      bool started = spawn_and_forget(
          {setup.bundle_launcher, "-na", name, "--args", "--app=" + url, "--user-data-dir=" + profile_dir().string(),
           "--no-first-run", "--no-default-browser-check"},
          {.discard_output = true});
      if (started) return;
      break;  // the launcher itself failed: the other bundles would fail the same way
    }
  }
  spawn_and_forget({setup.default_opener, url}, {.discard_output = true});
}

}  // namespace platform
