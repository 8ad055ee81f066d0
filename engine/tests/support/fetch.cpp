/*
 * Collects an HTTP response through libcurl callbacks. The constructor registers the object itself
 * as callback data, and while a test performs the transfer on `easy`, the callbacks fill `body`
 * and `header_lines`, which header() then searches.
 */
#include "support/fetch.hpp"

#include <algorithm>
#include <cctype>

namespace morvane::engine::testing {

namespace {

// libcurl takes any return value other than the size it passed as a failure and aborts the
// transfer. `on_data` runs after the append, so it sees the new piece in `body`.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* fetch = static_cast<Fetch*>(self);
    fetch->body.append(data, size * count);
    if (fetch->on_data) fetch->on_data();
    return size * count;
}

// libcurl delivers one header line per call, including the status line, which is kept, and the
// blank line ending the head, which is dropped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) static_cast<Fetch*>(self)->header_lines.push_back(line);
    return size * count;
}

}  // namespace

Fetch::Fetch(const std::string& url) : easy(curl_easy_init()) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    // Both callbacks hold this address, so the object has to stay where it is for as long as the
    // handle is used.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
}

Fetch::~Fetch() { curl_easy_cleanup(easy); }

// Gives 0 until a response code has arrived.
long Fetch::status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::string Fetch::header(const std::string& name) const {
    for (const auto& line : header_lines) {
        std::size_t colon = line.find(':');
        // Skips the status line, such as "HTTP/1.1 200 OK", which has no colon.
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key != name) continue;
        std::size_t start = line.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

}  // namespace morvane::engine::testing
