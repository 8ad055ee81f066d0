#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include <morvane/engine/protocol/response.hpp>

namespace morvane::engine::protocol::http {

// The in-memory cookie store shared by every transfer that carries it: responses store their
// cookies into it, later requests send the matching ones. Thread-safe; never written to disk.
class CookieJar {
public:
    CookieJar();
    ~CookieJar();
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // Makes the easy handle read and write this jar. The jar must outlive the transfer.
    // `engine_on`: the client's cookie engine is on for the handle already, as a reset leaves it;
    // switching it on again would cost the transfer a reading of the cookie file list.
    void attach(CURL* easy, bool engine_on = false) const;

    // Every cookie that has not expired, in the store's order.
    std::vector<CookieInfo> cookies() const;
    // Removes the cookie stored under exactly this domain, path and name.
    bool remove_cookie(std::string_view domain, std::string_view path, std::string_view name);
    void clear();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace morvane::engine::protocol::http
