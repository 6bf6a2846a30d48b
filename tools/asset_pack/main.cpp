// qhv-asset-pack <front-end folder> <output.cpp> <qualified function name>
#include <fstream>
#include <iostream>

#include "pack.hpp"

// Exit status 2 means a bad command line, and 1 means the folder could not be packed or the source
// could not be written; argv[3] becomes the qualified function name the generated source defines.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: qhv-asset-pack <folder> <output.cpp> <function>\n";
        return 2;
    }
    auto packed = qhv::tools::pack_folder(argv[1]);
    if (!packed) {
        std::cerr << "qhv-asset-pack: " << packed.error() << "\n";
        return 1;
    }
    const std::string source = qhv::tools::render_table_source(*packed, argv[3]);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << source;
    // A failed open leaves the stream in a failed state too, so both an unopenable path and a
    // failed write end up here.
    if (!out.flush()) {
        std::cerr << "qhv-asset-pack: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
