// File helpers shared by the launcher and shell tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qhv::testfiles {

// The whole file; empty when it cannot be opened (yet).
inline std::string read_or_empty(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The CSP hash source ('sha256-...') of a file, as the openssl command line computes it,
// independently of our code.
inline std::string openssl_hash_source(const std::filesystem::path& file) {
    const std::string command =
        "openssl dgst -sha256 -binary '" + file.string() + "' | openssl base64 -A";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (auto n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return "'sha256-" + out + "'";
}

}  // namespace qhv::testfiles
