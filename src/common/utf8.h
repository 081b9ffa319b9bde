// UTF-8 checks for text that comes from outside (form fields, query strings, stored rows), so a
// name with stray bytes is refused at the door instead of breaking every JSON answer later.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points
// above U+10FFFF.
bool valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, for showing stored text of any age.
std::string repair_utf8(std::string_view text);

}  // namespace common
