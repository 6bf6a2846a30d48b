#include "commands/news.hpp"

#include <optional>

#include "commands/commands.hpp"
#include "qhv/base/digest.hpp"
#include "qhv/base/http.hpp"
#include "qhv/base/json.hpp"

namespace qhv::launcher {

namespace {

http::Settings news_settings() {
    http::Settings s;
    s.user_agent = "";  // the site learns nothing of the launcher
    s.accept = "*/*";
    s.max_redirects = 10;
    s.builtin_roots_only = true;
    s.total_timeout = NEWS_TIME_LIMIT;
    return s;
}

std::optional<std::string> body_digest(const std::string& url) {
    auto client = http::Client::create(news_settings());
    if (!client) return std::nullopt;
    // Hashed as it arrives: a fast endless body must not fill memory within the time limit.
    Sha256 sha;
    auto status = (*client)->get_streaming(url, [&](std::span<const char> chunk) {
        sha.update(chunk.data(), chunk.size());
        return true;
    });
    if (!status || *status < 200 || *status > 299) return std::nullopt;
    return hex_lower(sha.finish());
}

}  // namespace

std::string news_page_answer(const std::string& url) {
    auto digest = body_digest(url);
    if (!digest) return "null";
    json::Writer w;
    w.begin_object().key("url").string(url).key("digest").string(*digest).end_object();
    return w.take();
}

void news_page(const CommandContext&, Reply reply) {
    reply.resolve(news_page_answer(NEWS_PAGE_URL));
}

}  // namespace qhv::launcher
