/*
 * Reads users, a user's organisations and the organisations of all listed users from Clerk's
 * Backend API, and turns the JSON into small value types. list_users and list_orgs go through
 * fetch_list, which reports a failed call, status, parse or shape as an error. user_tenants goes
 * through lenient_list, which drops failures, so its map may be partial or empty. Both routes
 * share get for the request and list_of to find the array. Each listing is a single request for up
 * to 100 entries, and no state is kept between calls.
 */
#include "auth/clerk.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/schema/json_text.hpp>

#include "auth/integration/common.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::clerk {

namespace asio = boost::asio;
using integration::Http;
using integration::HttpAnswer;
using integration::HttpCall;
using integration::percent_encode;
using schema::Json;

namespace {

// Gives nullopt alike for a non-object, a missing member, null and a value of another type, so
// callers can pass any JSON without checking it first. An empty string counts as present; callers
// that want it treated as absent test for that themselves.
std::optional<std::string> text_member(const Json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Listings answer {"data": [...]} or, for users, a bare array.
const Json* list_of(const Json& reply) {
    // The pointer returned points into `reply`, so the parsed document has to outlive every use of
    // it.
    if (reply.is_object()) {
        const auto data = reply.find("data");
        if (data != reply.end() && data->is_array()) return &*data;
    }
    return reply.is_array() ? &reply : nullptr;
}

// The strings and options come in by reference, and a coroutine does not copy what a reference
// refers to: the caller must keep them alive until the await finishes. The client lives in this
// coroutine's frame and so lasts for the whole exchange.
asio::awaitable<std::variant<HttpAnswer, std::string>> get(const std::string& url, const std::string& secret_key,
                                                           const integration::Options& options) {
    Http client(options.ca_file, options.timeout);
    HttpCall call{"GET", url, {"Authorization: Bearer " + secret_key}, std::nullopt};
    co_return co_await client.send(std::move(call));
}

// The list of a listing reply, or the failure its labels describe.
struct ListingLabels {
    const char* request;   // transport
    const char* api;       // status
    const char* response;  // JSON
    const char* noun;      // no list
};

// Checks in the order transport, status, JSON, shape, and stops at the first failure, so a
// non-success reply is reported by its status even when its body is not JSON.
asio::awaitable<EngineResult<Json>> fetch_list(const std::string& url, const std::string& secret_key,
                                               const integration::Options& options, const ListingLabels& labels) {
    auto sent = co_await get(url, secret_key, options);
    if (auto* failed = std::get_if<std::string>(&sent)) co_return auth_err(labels.request, *failed);
    const HttpAnswer& reply = std::get<HttpAnswer>(sent);
    if (!integration::success(reply.status)) {
        co_return auth_error(fmt::format("Clerk {} API returned {}: {}", labels.api,
                                         integration::status_text(reply.status),
                                         oauth::quote_reply(reply.body, {secret_key})));
    }
    Json json;
    auto parsed = schema::parse_json_text(reply.body, "");
    if (!parsed) co_return auth_err(labels.response, parsed.error().message);
    json = std::move(*parsed);
    const Json* list = list_of(json);
    if (!list) co_return auth_error(fmt::format("Clerk {} response was not an array", labels.noun));
    // `list` points into `json`, which dies with this frame, so the array is copied out.
    co_return *list;
}

// The list of a reply, or nothing when it cannot be had; the status is not looked at.
asio::awaitable<std::optional<Json>> lenient_list(const std::string& url, const std::string& secret_key,
                                                  const integration::Options& options) {
    auto sent = co_await get(url, secret_key, options);
    const HttpAnswer* reply = std::get_if<HttpAnswer>(&sent);
    if (!reply) co_return std::nullopt;
    const Json json = schema::parse_json_or_discarded(reply->body);
    if (json.is_discarded()) co_return std::nullopt;
    const Json* list = list_of(json);
    // Valid JSON without a list, such as an error object, comes back as an empty array; nullopt is
    // left for a failed call or a body that does not parse.
    co_return list ? *list : Json::array();
}

}  // namespace

// Never fails on odd input: members that are missing or of the wrong type are passed over, and
// `id` may end up empty. The label is the first available of email, username, full name and id.
ClerkUser user_from_json(const Json& user) {
    ClerkUser out;
    out.id = text_member(user, "id").value_or("");
    std::optional<std::string> email;
    // For a non-object, end() only gives the variable a value; the is_object() test in the
    // condition below comes first, so it is not compared or dereferenced.
    const auto addresses = user.is_object() ? user.find("email_addresses") : user.end();
    if (user.is_object() && addresses != user.end() && addresses->is_array() && !addresses->empty()) {
        const std::optional<std::string> primary = text_member(user, "primary_email_address_id");
        const Json* chosen = nullptr;
        for (const Json& entry : *addresses) {
            if (text_member(entry, "id") == primary) {
                chosen = &entry;
                break;
            }
        }
        // A primary id that no entry carries falls back to the first address, which exists because
        // the list was checked to be non-empty.
        if (!chosen) chosen = &addresses->front();
        email = text_member(*chosen, "email_address");
    }
    // Trimming removes the blank left by a missing half: first name "Ada" without a last name
    // formats as "Ada " and becomes "Ada". With both missing the result is empty and the label
    // falls through to the id.
    const std::string name = std::string(trim(
        fmt::format("{} {}", text_member(user, "first_name").value_or(""), text_member(user, "last_name").value_or(""))));
    const std::string username = text_member(user, "username").value_or("");
    if (email) {
        out.label = *email;
    } else if (!username.empty()) {
        out.label = username;
    } else if (!name.empty()) {
        out.label = name;
    } else {
        out.label = out.id;
    }
    return out;
}

// Only a string organisation id is required; without it the entry is dropped by list_orgs. A
// missing name is replaced by the id. The role is read from the membership itself, since it
// belongs to the user's place in the organisation.
std::optional<ClerkOrg> org_from_membership(const Json& membership) {
    if (!membership.is_object()) return std::nullopt;
    const auto organization = membership.find("organization");
    if (organization == membership.end()) return std::nullopt;
    const std::optional<std::string> id = text_member(*organization, "id");
    if (!id) return std::nullopt;
    ClerkOrg org;
    org.id = *id;
    org.slug = text_member(*organization, "slug");
    // An empty slug is stored as no slug, so org_json writes null for it and not "".
    if (org.slug && org.slug->empty()) org.slug.reset();
    org.name = text_member(*organization, "name").value_or(*id);
    org.role = text_member(membership, "role");
    return org;
}

// Absent slug and role are written as null, so all four keys are present in each object.
Json org_json(const ClerkOrg& org) {
    Json out = Json::object();
    out["id"] = org.id;
    out["slug"] = org.slug ? Json(*org.slug) : Json(nullptr);
    out["name"] = org.name;
    out["role"] = org.role ? Json(*org.role) : Json(nullptr);
    return out;
}

// Parameters are taken by value so that the coroutine frame owns them; the caller's strings may be
// gone by the time it resumes.
asio::awaitable<EngineResult<std::vector<ClerkUser>>> list_users(std::string api, std::string secret_key,
                                                                  integration::Options options) {
    static constexpr ListingLabels labels{"list users request", "users", "users response", "users"};
    const std::string url = api + "/v1/users?limit=100";  // named: GCC 12 and temporaries in co_await
    auto list = co_await fetch_list(url, secret_key, options, labels);
    if (!list) co_return std::move(list).error();
    std::vector<ClerkUser> users;
    for (const Json& user : *list) users.push_back(user_from_json(user));
    co_return users;
}

// Memberships without a usable organisation are left out silently, so the result can be shorter
// than the reply's list. The user id is percent-encoded because it forms a path segment.
asio::awaitable<EngineResult<std::vector<ClerkOrg>>> list_orgs(std::string api, std::string secret_key,
                                                                std::string user_id, integration::Options options) {
    static constexpr ListingLabels labels{"organization memberships request", "organization memberships",
                                          "memberships response", "memberships"};
    const std::string url = api + "/v1/users/" + percent_encode(user_id) + "/organization_memberships?limit=100";
    auto list = co_await fetch_list(url, secret_key, options, labels);
    if (!list) co_return std::move(list).error();
    std::vector<ClerkOrg> orgs;
    for (const Json& membership : *list) {
        if (auto org = org_from_membership(membership)) orgs.push_back(std::move(*org));
    }
    co_return orgs;
}

// Builds a map from user id to the labels of that user's organisations. It sends one request for
// the organisations and then one for each that has an id, each awaited before the next, so 100
// organisations cost 101 requests in sequence.
asio::awaitable<std::map<std::string, std::string>> user_tenants(std::string api, std::string secret_key,
                                                                 integration::Options options) {
    std::map<std::string, std::string> tenants;
    const std::string url = api + "/v1/organizations?limit=100";
    const std::optional<Json> organizations = co_await lenient_list(url, secret_key, options);
    if (!organizations) co_return tenants;
    for (const Json& organization : *organizations) {
        const std::optional<std::string> id = text_member(organization, "id");
        if (!id) continue;
        std::string label = *id;
        if (auto name = text_member(organization, "name"); name && !name->empty()) {
            label = *name;
        } else if (auto slug = text_member(organization, "slug")) {
            label = *slug;
        }
        const std::string members_url = api + "/v1/organizations/" + percent_encode(*id) + "/memberships?limit=100";
        const std::optional<Json> members = co_await lenient_list(members_url, secret_key, options);
        // A member listing that fails skips this organisation only; what was gathered from the
        // others stays.
        if (!members) continue;
        for (const Json& membership : *members) {
            const auto user_data = membership.is_object() ? membership.find("public_user_data") : membership.end();
            if (!membership.is_object() || user_data == membership.end()) continue;
            const std::optional<std::string> user_id = text_member(*user_data, "user_id");
            if (!user_id) continue;
            // try_emplace leaves an existing entry alone and reports it, and the label is then
            // appended: a user found in "Acme" and later in "Beta" ends with "Acme, Beta", in the
            // order the organisations were listed.
            auto [entry, added] = tenants.try_emplace(*user_id, label);
            if (!added) entry->second += ", " + label;
        }
    }
    co_return tenants;
}

}  // namespace morvane::engine::auth::clerk
