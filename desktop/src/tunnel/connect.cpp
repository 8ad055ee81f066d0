/*
 * Turns a connect URL and token into a running yamux session over a WebSocket, or into an error
 * text the tunnel task can report. The URL is split first, then the header value, the scheme and
 * the loopback rule are checked, and only after that is a socket opened, so a refused input causes
 * no network traffic. The opened socket passes to the session, which starts its loops on the given
 * strand.
 */
#include "tunnel/transport.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Reaching the edge: the connect URL's checks and the WebSocket upgrade with the tunnel token.
namespace morvane::desktop::tunnel::transport {

namespace {

// Tab and bytes from 0x80 up pass; other control bytes fail, CR and LF among them, as they would
// end the header line early. The unsigned cast matters where char is signed: 0xC3 would be
// negative and count as below 0x20.
bool header_value_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

// The host of an absolute ws/wss URL, or why there is none.
Result<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
    if (url.empty()) return Error("the address is empty");
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return Error("the address has no scheme");
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // User info ends at the last '@', so the loopback check gets the host alone: "localhost@other"
    // yields "other".
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string host;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return Error("the address has an unclosed IPv6 literal");
        host = std::string(rest.substr(1, close - 1));
    } else {
        // "edge:8443" gives "edge"; without a colon rfind answers npos and substr keeps the whole
        // text.
        host = std::string(rest.substr(0, rest.rfind(':')));
    }
    if (host.empty()) return Error("the address has no host");
    return std::pair{std::move(scheme), std::move(host)};
}

bool loopback(std::string_view host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

}  // namespace

asio::awaitable<Result<std::unique_ptr<WsYamuxSession>>> WsYamuxTransport::connect(Strand strand) {
    auto parts = scheme_and_host(connect_url_);
    if (!parts) co_return Error::format("bad connect URL: {}", parts.error().message);
    const std::string authorization = "Bearer " + token_;
    if (!header_value_safe(authorization)) co_return Error("invalid tunnel token");
    const auto& [scheme, host] = *parts;
    if (scheme != "ws" && scheme != "wss")
        co_return Error::format("could not reach the tunnel edge: unsupported URL scheme \"{}\"", scheme);
    if (scheme == "ws" && !loopback(host))
        co_return Error("could not reach the tunnel edge: an unencrypted edge is accepted on loopback only");
    schema::TextMap headers;
    headers["Authorization"] = authorization;
    auto opened = co_await engine::protocol::websocket::open_binary_socket(strand, connect_url_, std::move(headers),
                                                                           extra_roots_pem_);
    // Tested before the missing socket, because run compares this exact text to stop retrying
    // after a loss.
    if (opened.refused_status == 401) co_return Error(std::string(token_rejected));
    if (!opened.socket) co_return Error::format("could not reach the tunnel edge: {}", opened.error);
    co_return std::make_unique<WsYamuxSession>(std::move(opened.socket), strand);
}

}  // namespace morvane::desktop::tunnel::transport
