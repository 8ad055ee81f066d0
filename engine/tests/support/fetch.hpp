#pragma once

#include <functional>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace morvane::engine::testing {

// One easy handle prepared for a GET that collects the body and the header lines.
struct Fetch {
    explicit Fetch(const std::string& url);
    ~Fetch();
    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;

    long status() const;
    // The value of the first header line with this (lower-case) name, or "".
    std::string header(const std::string& name) const;

    CURL* easy;
    std::string body;
    std::vector<std::string> header_lines;
    // Called after each piece of the body arrives.
    std::function<void()> on_data;
};

}  // namespace morvane::engine::testing
