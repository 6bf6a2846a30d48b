// Unicode helpers: UTF-8 validation and repair (our own), case mapping and character
// properties (over ICU). Pure; any thread.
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

// Bytes taken as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether a debug-quoted text writes this code point as \u{x}: controls, characters that
// are not printable (format, unassigned, private use, separators other than space) and
// combining (grapheme-extending) marks.
bool needs_debug_escape(char32_t c);

// Decodes the next code point of valid-or-not UTF-8 at i; -1 for an invalid sequence
// (i then moves past the maximal invalid prefix).
char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid);

}  // namespace qhv::unicode
