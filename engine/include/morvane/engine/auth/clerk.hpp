#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/integration/integration.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::auth::clerk {

// The convention a Clerk provider and its listings share: the Secret Key's secret name
// (`secretKeyRef`, else "CLERK_SECRET_KEY") and the Backend API base (`apiUrl`, else the one
// the options name), without trailing "/".
std::string secret_key_name(const integration::Cfg& cfg);
std::string backend_base(const integration::Cfg& cfg, const integration::Options& options);

// "Clerk {label}: {error}", for transport and JSON faults.
EngineError auth_err(std::string_view label, std::string_view error);

struct ClerkUser {
    std::string id;
    std::string label;
};

struct ClerkOrg {
    std::string id;
    std::optional<std::string> slug;
    std::string name;
    std::optional<std::string> role;
};

ClerkUser user_from_json(const schema::Json& user);
// None when the membership has no organisation with a text id.
std::optional<ClerkOrg> org_from_membership(const schema::Json& membership);
// {"id", "slug", "name", "role"}, absent values as null.
schema::Json org_json(const ClerkOrg& org);

// The first page (100) of the instance's users.
boost::asio::awaitable<EngineResult<std::vector<ClerkUser>>> list_users(std::string api, std::string secret_key,
                                                                         integration::Options options);
// The organisations a user belongs to, with the user's role in each.
boost::asio::awaitable<EngineResult<std::vector<ClerkOrg>>> list_orgs(std::string api, std::string secret_key,
                                                                       std::string user_id,
                                                                       integration::Options options);
// User id -> the labels of the user's organisations joined by ", "; empty when the
// organisations cannot be read. Never fails.
boost::asio::awaitable<std::map<std::string, std::string>> user_tenants(std::string api, std::string secret_key,
                                                                        integration::Options options);

struct Session;

// The sessions Clerk impersonations created, per provider, Frontend API, user and
// organisation; each mints the later tokens of its key while Clerk accepts it. Thread-safe.
class ClerkSessions {
public:
    ClerkSessions();
    ~ClerkSessions();
    ClerkSessions(const ClerkSessions&) = delete;
    ClerkSessions& operator=(const ClerkSessions&) = delete;

    std::shared_ptr<const Session> find(const std::string& key) const;
    void keep(const std::string& key, std::shared_ptr<const Session> session);
    // Forgets the key's session only while it is still this one.
    void forget(const std::string& key, const std::shared_ptr<const Session>& session);
    // Forgets every session, as clearing the auth cache does.
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Session>> sessions_;
};

}  // namespace morvane::engine::auth::clerk
