#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <curl/curl.h>

namespace morvane::desktop::testing {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// In blocks: a character at a time took most of a test's time on a file of tens of megabytes.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0) text.append(block, static_cast<std::size_t>(in.gcount()));
    return text;
}

struct HttpGot {
    long status = 0;
    std::string body;
};

// A plain GET on loopback, as a browser or a test's control call makes it.
inline HttpGot http_get(const std::string& url, bool follow = false) {
    HttpGot got;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got.body);
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &got.status);
    curl_easy_cleanup(easy);
    return got;
}

inline std::string url_escaped(const std::string& text) {
    char* out = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string copy(out);
    curl_free(out);
    return copy;
}

}  // namespace morvane::desktop::testing
