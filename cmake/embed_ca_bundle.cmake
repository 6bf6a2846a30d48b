# Writes a .cpp that holds a PEM certificate bundle as a byte array.
# Run at build time: cmake -DINPUT=bundle.crt -DOUTPUT=ca_bundle.cpp -P embed_ca_bundle.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "CA bundle ${INPUT} not found (Debian package ca-certificates)")
endif()
file(READ "${INPUT}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "CA bundle ${INPUT} holds no certificate")
endif()
# Only the certificate blocks, one after another, so comments never reach the binary.
string(JOIN "\n" pem_only ${certs})
string(APPEND pem_only "\n")
file(WRITE "${OUTPUT}.pem" "${pem_only}")
file(READ "${OUTPUT}.pem" hex HEX)
file(REMOVE "${OUTPUT}.pem")
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} (${count} certificates); do not edit.
#include \"ca_bundle.hpp\"

namespace qhv::http::detail {
namespace {
const unsigned char BYTES[] = {
${bytes}
};
}  // namespace
const std::span<const unsigned char> CA_BUNDLE_PEM{BYTES, ${size}};
const std::size_t CA_BUNDLE_COUNT = ${count};
}  // namespace qhv::http::detail
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
