// The manifest's record reading, private to the core: for readers that take the file
// entries one at a time instead of keeping them (the planner's look at installed.json).
#pragma once

#include <functional>

#include "qhv/base/json.hpp"
#include "qhv/format.hpp"

namespace qhv::manifest_reader {

// Reads a Manifest record at the reader's position into `header`; each element of its
// "files" list is left to read_file_element (in document order), and header.files stays
// as it was.
json::Status read_manifest(json::Reader& r, Manifest& header,
                           const std::function<json::Status(json::Reader&)>& read_file_element);

// Reads one FileEntry record; every field is set when it succeeds.
json::Status read_file_entry(json::Reader& r, FileEntry& e);

// The checks parse_manifest makes of one entry apart from the duplicate test: safe path,
// digest of 64 lower-case hex digits, known encoding.
bool entry_well_formed(const FileEntry& e);

// The checks parse_manifest makes of a decoded manifest apart from its files.
bool header_well_formed(const Manifest& m);

}  // namespace qhv::manifest_reader
