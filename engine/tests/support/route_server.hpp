#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane::engine::testing {

struct RouteReply {
    unsigned status = 200;
    std::string body;
    std::string location;  // a Location header when not empty
    std::chrono::milliseconds delay{0};
    std::string content_type = "application/octet-stream";
};

struct SeenRequest {
    bool other = false;  // came to the second origin
    std::string target;
    std::string authorization;
    std::string security_token;  // x-amz-security-token
};

// A loopback HTTP/1.1 server whose answers a test writes: each request target goes to the
// handler of the origin it reached. Delayed answers wait on a timer, never holding the others.
class RouteServer {
public:
    using Handler = std::function<RouteReply(const std::string& target)>;

    explicit RouteServer(Handler first, Handler other = {});
    ~RouteServer();
    RouteServer(const RouteServer&) = delete;
    RouteServer& operator=(const RouteServer&) = delete;

    const std::string& origin() const;
    const std::string& other_origin() const;
    std::string url(const std::string& path) const { return origin() + path; }
    std::vector<SeenRequest> seen() const;

    // The file under `root` a target names (its query dropped), or 404.
    static RouteReply from_folder(const std::filesystem::path& root, const std::string& target);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::engine::testing
