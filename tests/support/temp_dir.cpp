#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <opencv2/core/utility.hpp>
// OpenCV's worker pool (TBB) is not built with ThreadSanitizer, so it cannot see that pool's own
// synchronisation and reports false races. Sanitizer runs keep OpenCV on the calling thread.
static const int opencv_serial = (cv::setNumThreads(0), 0);
#endif

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorelin-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path source_root() { return VORELIN_SOURCE_ROOT; }
std::filesystem::path test_bin_dir() { return VORELIN_TEST_BIN_DIR; }

}  // namespace testsupport
