#include <morvane/engine/protocol/http/cookie_jar.hpp>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace morvane::engine::protocol::http {

namespace {

// One line of the store's Netscape listing: domain, subdomains flag, path, secure, expiry
// (0 for a session cookie), name, value; HttpOnly cookies carry a "#HttpOnly_" prefix.
struct StoredCookie {
    CookieInfo info;
    std::int64_t expiry = 0;
    std::string line;
};

std::optional<StoredCookie> parse_line(std::string line) {
    std::string_view rest = line;
    bool http_only = false;
    constexpr std::string_view http_only_prefix = "#HttpOnly_";
    if (rest.starts_with(http_only_prefix)) {
        http_only = true;
        rest.remove_prefix(http_only_prefix.size());
    }
    std::vector<std::string_view> fields;
    while (fields.size() < 6) {
        std::size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        fields.push_back(rest.substr(0, tab));
        rest.remove_prefix(tab + 1);
    }
    fields.push_back(rest);
    StoredCookie cookie;
    std::string_view domain = fields[0];
    if (domain.starts_with('.')) domain.remove_prefix(1);
    cookie.info.domain = std::string(domain);
    cookie.info.path = std::string(fields[2]);
    cookie.info.secure = fields[3] == "TRUE";
    std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), cookie.expiry);
    cookie.info.name = std::string(fields[5]);
    cookie.info.value = std::string(fields[6]);
    cookie.info.httpOnly = http_only;
    if (cookie.expiry != 0) cookie.info.expires = cookie.expiry;
    cookie.line = std::move(line);
    return cookie;
}

}  // namespace

struct CookieJar::State {
    // Recursive: the jar's own operations hold it across calls into the store, which lock it again.
    std::recursive_mutex mutex;
    CURLSH* share = nullptr;
    // A handle that never transfers, used only to read and change the store.
    CURL* reader = nullptr;

    static void lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
        static_cast<State*>(self)->mutex.lock();
    }
    static void unlock(CURL*, curl_lock_data, void* self) { static_cast<State*>(self)->mutex.unlock(); }

    std::vector<StoredCookie> stored() {
        std::vector<StoredCookie> out;
        curl_slist* list = nullptr;
        if (curl_easy_getinfo(reader, CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
        for (curl_slist* item = list; item != nullptr; item = item->next) {
            if (auto cookie = parse_line(item->data)) out.push_back(std::move(*cookie));
        }
        curl_slist_free_all(list);
        return out;
    }
};

CookieJar::CookieJar() : state_(std::make_unique<State>()) {
    state_->share = curl_share_init();
    curl_share_setopt(state_->share, CURLSHOPT_LOCKFUNC, &State::lock);
    curl_share_setopt(state_->share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
    curl_share_setopt(state_->share, CURLSHOPT_USERDATA, state_.get());
    curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    state_->reader = curl_easy_init();
    attach(state_->reader);
}

CookieJar::~CookieJar() {
    curl_easy_cleanup(state_->reader);
    curl_share_cleanup(state_->share);
}

void CookieJar::attach(CURL* easy, bool engine_on) const {
    curl_easy_setopt(easy, CURLOPT_SHARE, state_->share);
    // An empty file name switches the cookie engine on without reading any file.
    if (!engine_on) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
}

std::vector<CookieInfo> CookieJar::cookies() const {
    std::lock_guard lock(state_->mutex);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::vector<CookieInfo> out;
    for (auto& cookie : state_->stored()) {
        if (cookie.expiry != 0 && cookie.expiry <= now) continue;
        out.push_back(std::move(cookie.info));
    }
    return out;
}

bool CookieJar::remove_cookie(std::string_view domain, std::string_view path, std::string_view name) {
    std::lock_guard lock(state_->mutex);
    std::vector<StoredCookie> all = state_->stored();
    bool removed = false;
    std::vector<const StoredCookie*> kept;
    for (const auto& cookie : all) {
        if (!removed && cookie.info.domain == domain && cookie.info.path == path && cookie.info.name == name) {
            removed = true;
        } else {
            kept.push_back(&cookie);
        }
    }
    if (!removed) return false;
    // The store cannot drop a single cookie, so it is emptied and the others are put back
    // while the lock keeps every transfer out.
    curl_easy_setopt(state_->reader, CURLOPT_COOKIELIST, "ALL");
    for (const StoredCookie* cookie : kept) {
        curl_easy_setopt(state_->reader, CURLOPT_COOKIELIST, cookie->line.c_str());
    }
    return true;
}

void CookieJar::clear() {
    std::lock_guard lock(state_->mutex);
    curl_easy_setopt(state_->reader, CURLOPT_COOKIELIST, "ALL");
}

}  // namespace morvane::engine::protocol::http
