// Strict Base64 (standard alphabet, '=' padding), private to the core.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qhv::base64 {

// Decodes text that is exactly the canonical encoding of some bytes: length a multiple
// of 4, only the alphabet before the padding, exactly the padding the data needs, and
// zero spare bits in the last character. Anything else, white space included, is refused.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace qhv::base64
