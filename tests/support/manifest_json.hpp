// A manifest as the JSON document an install leaves in .qhv/installed.json; shared by the
// planner tests and the planner benchmark, which lay out install folders by hand.
#pragma once

#include <cstdint>
#include <string>

#include "qhv/base/json.hpp"
#include "qhv/format.hpp"

namespace qhv::testkit {

inline std::string manifest_json(const Manifest& m) {
    json::Writer w;
    w.begin_object();
    w.key("format").number(std::uint64_t{m.format});
    w.key("product").string(m.product);
    w.key("version").string(m.version);
    w.key("channel").string(m.channel);
    w.key("created_utc").string(m.created_utc);
    w.key("launch").begin_object();
    for (const auto& [k, v] : m.launch) w.key(k).string(v);
    w.end_object();
    w.key("total_size").number(m.total_size);
    w.key("files").begin_array();
    for (const FileEntry& e : m.files) {
        w.begin_object().key("path").string(e.path).key("size").number(e.size).key("sha256").string(
            e.sha256);
        w.key("enc").string(e.enc).key("stored_size").number(e.stored_size).end_object();
    }
    w.end_array().end_object();
    return w.take();
}

}  // namespace qhv::testkit
