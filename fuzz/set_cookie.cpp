// Cookies as servers send them: each input line is handed to the store (a "Set-Cookie:" header
// or a line of the store's own listing), and the jar reads the store back and removes one.
#include <string>

#include <morvane/engine/protocol/http/cookie_jar.hpp>

#include "readers.hpp"

namespace morvane::fuzz::set_cookie_target {

using morvane::engine::protocol::http::CookieJar;

MORVANE_FUZZ_TARGET(set_cookie) {
    // Once, before the first handle, as libcurl asks; the other targets never need it.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)global;
    CookieJar jar;
    CURL* easy = curl_easy_init();
    if (!easy) return 0;
    jar.attach(easy);
    std::string_view rest = morvane::fuzz::text_of(data, size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string line(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
    }
    const auto cookies = jar.cookies();
    if (!cookies.empty()) jar.remove_cookie(cookies.front().domain, cookies.front().path, cookies.front().name);
    (void)jar.cookies();
    curl_easy_cleanup(easy);
    return 0;
}

}  // namespace morvane::fuzz::set_cookie_target
