// Release archives and property lists made in the test, including the hostile ones no honest
// packer writes (names with "..", absolute names, links pointing out).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
  enum class Kind { File, Directory, Link };
  std::string name;
  std::string data;  // a file's bytes, or a link's target
  Kind kind = Kind::File;
  unsigned mode = 0644;
};

// The bytes of a zip archive holding `entries` in order, names exactly as given.
std::string make_zip(const std::vector<ZipEntry>& entries);

// Property lists with one string per key, as XML and in the binary form.
std::string xml_plist(const std::map<std::string, std::string>& strings);
std::string binary_plist(const std::map<std::string, std::string>& strings);

}  // namespace testsupport
