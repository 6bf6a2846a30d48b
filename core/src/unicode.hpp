// Unicode helpers over ICU (private to the core).
#pragma once

#include <string>
#include <string_view>

namespace qhv::unicode {

// Full Unicode lower-case mapping (final sigma included) of valid UTF-8 text.
// Invalid UTF-8 is lower-cased byte-wise in ASCII only.
std::string to_lower_full(std::string_view utf8);

// Trims leading and trailing White_Space characters of valid UTF-8 text.
std::string_view trim_white_space(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

}  // namespace qhv::unicode
