// Opening the user interface: a Chromium-family browser in app mode (its own window without tabs,
// its own profile) when one is installed as an application bundle, otherwise the default browser.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace platform {

struct BrowserSetup {
  std::filesystem::path applications_dir;  // where browser bundles live; empty when the platform has none
  std::string bundle_launcher;             // command that starts a bundle with arguments
  std::string default_opener;              // command that opens a URL in the default browser
};

// macOS: bundles in /Applications started by `open`; elsewhere: no bundles, `xdg-open`.
BrowserSetup native_browser_setup();

inline const char* const APP_MODE_BROWSERS[] = {"Google Chrome", "Microsoft Edge", "Chromium", "Brave Browser"};

// Launches the first browser bundle found (in APP_MODE_BROWSERS order) in app mode on `url` with
// the profile folder `profile_dir()`; when none exists or its launch fails, the default browser.
// Waits for nothing and reports nothing.
void open_app_window(const std::string& url, const std::function<std::filesystem::path()>& profile_dir,
                     const BrowserSetup& setup);

}  // namespace platform
