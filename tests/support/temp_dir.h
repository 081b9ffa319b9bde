// A private directory per test, removed afterwards; tests never touch a user's data folder.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

// Top of the checkout (templates, static files, tools).
std::filesystem::path source_root();
// Build folder of the tests (helper programs built beside the suites).
std::filesystem::path test_bin_dir();

}  // namespace testsupport
