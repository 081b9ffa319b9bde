/*
 * Reads one string from the top-level dictionary of a property list using libplist. Each failed
 * check returns the result as filled so far, so the caller can tell an unusable file from a
 * missing or non-string key.
 */
#include "platform/plist.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include <plist/plist.h>

namespace platform {

namespace {

constexpr std::uintmax_t kMaxPlistBytes = 4 * 1024 * 1024;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

}  // namespace

PlistText read_plist_text(const std::filesystem::path& file, const std::string& key) {
  PlistText result;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return result;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size == 0 || size > kMaxPlistBytes) return result;
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return result;

  plist_t raw = nullptr;
  // Recognises binary ("bplist00") and XML property lists by their first bytes.
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  // Owns the whole tree, so every return below frees it; `item` is borrowed from it and must not
  // be freed separately.
  std::unique_ptr<void, PlistFree> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return result;
  // Set only for a dictionary root: a list whose root is an array counts as unreadable.
  result.readable = true;
  plist_t item = plist_dict_get_item(root.get(), key.c_str());
  if (!item || plist_get_node_type(item) != PLIST_STRING) return result;
  char* text = nullptr;
  // Hands back an allocated copy, which is ours to free.
  plist_get_string_val(item, &text);
  if (text) {
    result.value = text;
    std::free(text);
  }
  return result;
}

}  // namespace platform
