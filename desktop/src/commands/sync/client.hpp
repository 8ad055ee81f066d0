#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/anthropic.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/json_text.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/result.hpp"

// The cloud account and the client every cloud command shares: the base URL, the stored
// account and its cache, the authenticated request and the texts of its failures.
namespace morvane::desktop::commands::sync {

using schema::Error;
using schema::Json;
using schema::Result;

// One curl multi per executor; the AI client's, which any JSON-over-HTTP caller can share.
using Transfers = desktop::ai::anthropic::Transfers;

inline constexpr std::string_view builtin_cloud_base_url = "https://api.morvane.cloud";
inline constexpr std::string_view account_secret = "cloud.account";
inline constexpr std::string_view not_connected = "not connected to the cloud";
inline constexpr std::string_view not_linked = "this workspace isn't linked to a cloud workspace yet";

// A documents listing of a big workspace is the largest reply; none comes near 64 MiB. A service
// that accepts and never answers ends the call at the stall or total limit.
inline constexpr std::size_t max_cloud_reply_bytes = std::size_t{64} << 20;
inline constexpr engine::transport::Limits cloud_limits{.reply_bytes = max_cloud_reply_bytes};
// The largest reply that carries one document of the kind. What one machine can push another must
// be able to pull, and a document's JSON may run longer than the file it is read from (quotes,
// escapes): twice the kind's file bound, and room for the reply's own members.
std::size_t document_reply_bytes(std::string_view kind);

struct Account {
    std::string base_url;
    std::string token;
};

struct Me {
    std::string userId;
    std::string orgId;
    std::string role;
    bool viaDevice = false;
    std::optional<std::string> email;
    std::optional<std::string> firstName;
    std::optional<std::string> lastName;
};

// The built-in base URL, trimmed and without trailing slashes; a test's stand-in replaces it.
std::string cloud_base_url();

// Tests only (the app under automation, the IPC tool): MORVANE_TEST_CLOUD_URL, when it is a
// plain http://127.0.0.1:PORT origin, replaces the built-in base URL. Any other value is refused
// on standard error, and every cloud call then fails with `test_cloud_url_refused`.
void apply_test_cloud_url();
bool test_cloud_url_applied();
std::optional<std::string> test_cloud_url_refused();

// The process-wide cached account: the secret is read once, then only save and clear change it.
std::optional<Account> load_account();
Result<void> save_account(const Account& account);
Result<void> clear_account();

std::string urlencode(std::string_view text);

// A record with every declared key, absent optional ones as null, in declaration order.
template <class T>
Json write_all_keys(const T& value) {
    const Json written = schema::write_json(value);
    Json out = Json::object();
    schema::fields_of<T>.each([&](const auto& f) {
        const std::string key(f.key);
        const auto found = written.find(key);
        out[key] = found == written.end() ? Json(nullptr) : *found;
    });
    return out;
}

struct CloudReply {
    long status = 0;
    std::string body;
    std::string credential;  // the token the request carried, which an echo of it must not show
    bool success() const { return status >= 200 && status <= 299; }
};

// The text of a reply that is not a success, its quote cut and free of the reply's credential.
std::string http_error(const CloudReply& reply);

// One authenticated request to a full URL within `cloud_limits`; the body, when given, goes as
// JSON. Only a transport failure is an error ("request failed: {}"): every status is a reply. A
// non-zero `time_limit_ms` replaces the total limit, `reply_bytes` the reply's size bound.
// GCC 12 may destroy a temporary argument of a co_await expression twice: callers pass named
// values, which these references name.
boost::asio::awaitable<Result<CloudReply>> cloud_request(Transfers& transfers, const Account& account,
                                                         std::string_view method, const std::string& url,
                                                         const std::string* body, long time_limit_ms = 0,
                                                         std::size_t reply_bytes = max_cloud_reply_bytes);

// Whether a `cloud_request` error is the connection failing ("request failed: …"); a reply past
// `cloud_limits` is not: it is said as "the reply is larger than …".
bool connection_failed(const Error& error);

// Whether a `cloud_request` error is the reply passing its size bound.
bool reply_too_large(const Error& error);

// A 2xx reply's body as JSON, "bad response: {}" when it is not; any other status is `http_error`.
Result<Json> reply_json(const CloudReply& reply);

// A JSON value as a record, "bad response: {}" when it does not read.
template <class T>
Result<T> decoded(const Json& value, std::string_view prefix = "bad response") {
    auto record = schema::read_json<T>(value);
    if (!record) return Error::format("{}: {}", prefix, record.error().message);
    return record;
}

// The authenticated GET of a path under the account's base URL.
boost::asio::awaitable<Result<Json>> get_json(Transfers& transfers, const Account& account, const std::string& path);

}  // namespace morvane::desktop::commands::sync

namespace morvane::schema {
template <>
inline constexpr auto fields_of<desktop::commands::sync::Account> =
    record("Account", field("base_url", &desktop::commands::sync::Account::base_url),
           field("token", &desktop::commands::sync::Account::token))
        .skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::sync::Me> =
    record("Me", field("userId", &desktop::commands::sync::Me::userId),
           field("orgId", &desktop::commands::sync::Me::orgId),
           field("role", &desktop::commands::sync::Me::role, with_default),
           field("viaDevice", &desktop::commands::sync::Me::viaDevice, with_default),
           field("email", &desktop::commands::sync::Me::email),
           field("firstName", &desktop::commands::sync::Me::firstName),
           field("lastName", &desktop::commands::sync::Me::lastName))
        .skipping_unknown();
}  // namespace morvane::schema
