#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace morvane::engine::testing {

// A loopback HTTP/1.1 server for the engine's tests, on its own thread. Two origins serve
// the same routes, so redirects can cross from one to the other:
//   /hello                      200 "hello"
//   /flaky/KEY?fails=N          the first N requests of KEY lose their connection unanswered;
//                               later ones get {"attempt": I}
//   /status/CODE                that status, empty body
//   /redirect/N                 302 to /redirect/N-1 on the same origin; /redirect/0 answers "redirected"
//   /to-other/PATH              302 to /PATH on the other origin
//   /redirect-with/CODE/PATH    status CODE to /PATH on the same origin
//   /bytes?hex=HEX              the bytes HEX spells
//   /two-cookies                two Set-Cookie lines and a header value that is not UTF-8
//   /echo, /items/...           the request's head lines and then its body
// A HEAD request to any route is answered with the head a GET gets, its length included, and
// no body.
//   /slow?chunks=N&delay_ms=M   N chunks "chunk I\n", M milliseconds apart
//   /chunked                    three chunks without delay
//   /events?count=N&delay_ms=M  server-sent events "data: event I\n\n", one chunk each, M ms apart;
//                               without count until the client goes away
//   /frames?hex=H&hex=H&delay_ms=M  one chunk per hex parameter, M ms apart; with cut=1 the
//                               connection closes before the body's end
//   /encoded/gzip|deflate|br|zstd   sample_text() in that content coding
//   /set-cookie?c=...           one Set-Cookie line per (percent-decoded) c parameter
//   /reply?body=B&header=N:V    JSON body B with one header line per header parameter
//   /cookies                    the request's Cookie header
//   /large?bytes=N              N bytes of a repeating pattern; with chunked=1 in one chunk, no length
//   /location?to=URL            302 to URL as given, whatever its scheme
//   /big-header?bytes=N         a header line "x-big" whose value is N bytes long
//   /gzip-zeros?bytes=N         N zero bytes, gzip-encoded (a thousandth of that on the wire)
//   /deep/ANY?levels=N          deep_json(N), 100,000 levels unless given, to any method
//   /endless                    a chunked reply of 64 KiB chunks that ends only when the client goes away
//   /token/KIND                 200 "welcome" for "Authorization: Bearer fresh", else KIND: 401, a 403
//                               whose challenge says invalid_token (403-challenge), or a 403 whose
//                               body says ExpiredToken (403-body)
// A third address accepts connections and never answers. A fourth is a proxy that demands
// basic credentials (proxyuser, proxypass) and answers "proxied METHOD TARGET" itself.
class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    const std::string& origin() const;
    const std::string& other_origin() const;
    const std::string& silent_origin() const;
    const std::string& proxy_origin() const;
    static constexpr std::string_view proxy_credentials = "cHJveHl1c2VyOnByb3h5cGFzcw==";
    std::string url(std::string_view path) const { return origin() + std::string(path); }

    // What the latest request to `path` (a target without its query), on either origin, brought:
    // its head lines and then its body, as /echo answers; empty before any came.
    std::string seen(std::string_view path) const;

    // Connections accepted so far by the first origin.
    std::size_t connections() const;
    // Chunked answers that stopped because the client closed the connection. The server sees
    // a closed connection only at its next write, so the wait gives it a generous while.
    std::size_t abandoned_streams() const;
    bool wait_for_abandoned_streams(std::size_t count) const;

    // The origin of a port that was just free and is not listening.
    static std::string closed_origin();

    static const std::string& sample_text();
    static std::string large_body(std::size_t bytes);
    // {"a":{"a":...1...}} with `levels` objects.
    static std::string deep_json(std::size_t levels);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::engine::testing
