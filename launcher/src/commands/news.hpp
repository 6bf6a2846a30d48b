// The news probe: the project web site's launcher page, fetched from the back end only to
// learn whether it changed since the page last framed it.
//
// Blocking; any worker thread. Each call builds its own HTTP client and keeps nothing.
#pragma once

#include <chrono>
#include <string>

#include "qhv/build_config.hpp"

namespace qhv::launcher {

inline const std::string NEWS_PAGE_URL = std::string(build::SITE_ORIGIN) + "/launcher/";
// From connecting to the last byte of the body.
inline constexpr std::chrono::seconds NEWS_TIME_LIMIT{4};

// {"url":url,"digest":SHA-256 of the body} as compact JSON, "url" being `url` also after a
// redirect; "null" when the page cannot be fetched whole within NEWS_TIME_LIMIT or answers
// outside 2xx.
std::string news_page_answer(const std::string& url);

}  // namespace qhv::launcher
