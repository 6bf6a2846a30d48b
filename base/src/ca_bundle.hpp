// The public root certificate authorities that the release client trusts: Mozilla's list
// as Debian's ca-certificates ships it, embedded at build time (PEM blocks, one after another).
#pragma once

#include <cstddef>
#include <span>

namespace qhv::http::detail {
extern const std::span<const unsigned char> CA_BUNDLE_PEM;
extern const std::size_t CA_BUNDLE_COUNT;
}  // namespace qhv::http::detail
