#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace morvane::engine::transport {

// What the auth clients read of one reply (token, device, discovery, userinfo, the identity
// services' listings and sign-ins); no such reply comes near it.
inline constexpr std::size_t max_auth_reply_bytes = std::size_t{16} << 20;

// A reply body that stops at its bound. libcurl hands its write callback the decoded bytes,
// so a gzip, brotli or zstd reply counts at its decoded size; past the bound the callback ends
// the transfer and `past_cap` tells that end from the others.
struct CappedBody {
    explicit CappedBody(std::size_t max) : max_bytes(max) {}

    std::string text;
    std::size_t max_bytes;
    bool past_cap = false;

    std::string too_large() const { return fmt::format("the reply is larger than {} bytes", max_bytes); }

    // A CURLOPT_WRITEFUNCTION, with the body as its CURLOPT_WRITEDATA.
    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
        auto& body = *static_cast<CappedBody*>(self);
        const std::size_t bytes = size * count;
        if (bytes > body.max_bytes - body.text.size()) {
            body.past_cap = true;
            return 0;
        }
        body.text.append(data, bytes);
        return bytes;
    }
};

}  // namespace morvane::engine::transport
