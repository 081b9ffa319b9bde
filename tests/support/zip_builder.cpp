/*
 * Builds test data as byte strings: zip archives through libzip, written to a temporary folder and
 * read back, and property lists through libplist. Both property list functions share one
 * dictionary builder and differ only in the serializer; each copies the library's buffer into a
 * string before freeing it.
 */
#include "support/zip_builder.h"

#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

#include <plist/plist.h>
#include <zip.h>

#include "support/temp_dir.h"

namespace testsupport {

std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const auto file = dir / "archive.zip";
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.kind == ZipEntry::Kind::Directory) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip keeps the buffer until the archive is written; the entries outlive that.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A successful zip_file_add takes over the source; after a refusal it still has to be freed
      // here.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) throw std::runtime_error("zip entry refused by libzip: " + e.name);
    const unsigned type = e.kind == ZipEntry::Kind::Link        ? S_IFLNK
                          : e.kind == ZipEntry::Kind::Directory ? S_IFDIR
                                                                : S_IFREG;
    // The Unix mode sits in the upper 16 bits: a file with 0755 is stored as 0100755 << 16.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, (type | e.mode) << 16);
  }
  // libzip writes the archive on close, so the file can be read back only after this succeeds.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  return read_file(file);
}

namespace {

plist_t dict_of(const std::map<std::string, std::string>& strings) {
  plist_t dict = plist_new_dict();
  // The dictionary takes over each string node, so freeing the dictionary frees them all.
  for (const auto& [k, v] : strings) plist_dict_set_item(dict, k.c_str(), plist_new_string(v.c_str()));
  return dict;
}

}  // namespace

std::string xml_plist(const std::map<std::string, std::string>& strings) {
  plist_t dict = dict_of(strings);
  char* out = nullptr;
  uint32_t size = 0;
  plist_to_xml(dict, &out, &size);
  std::string text(out, size);
  std::free(out);
  plist_free(dict);
  return text;
}

std::string binary_plist(const std::map<std::string, std::string>& strings) {
  plist_t dict = dict_of(strings);
  char* out = nullptr;
  uint32_t size = 0;
  plist_to_bin(dict, &out, &size);
  std::string bytes(out, size);
  std::free(out);
  plist_free(dict);
  return bytes;
}

}  // namespace testsupport
