#include "commands/sync/settings_backup.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "commands/sync/remote.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::sync {

namespace asio = boost::asio;

namespace {

constexpr std::string_view settings_path = "/api/user/settings";

struct BackupHead {
    std::int64_t version = 0;
    std::string updatedAt;
};

}  // namespace

}  // namespace morvane::desktop::commands::sync

namespace morvane::schema {
template <>
inline constexpr auto fields_of<desktop::commands::sync::BackupHead> =
    record("SettingsBackup", field("version", &desktop::commands::sync::BackupHead::version),
           field("updatedAt", &desktop::commands::sync::BackupHead::updatedAt))
        .skipping_unknown();
}  // namespace morvane::schema

namespace morvane::desktop::commands::sync {

namespace {

bool credential_header(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "authorization" || name == "proxy-authorization" || name == "cookie") return true;
    for (std::string_view mark : {"api-key", "apikey", "api_key"})
        if (name.find(mark) != std::string::npos) return true;
    return false;
}

void strip_headers(Json& holder) {
    if (!holder.is_object()) return;
    const auto headers = holder.find("defaultHeaders");
    if (headers == holder.end() || !headers->is_object()) return;
    Json kept = Json::object();
    for (auto it = headers->begin(); it != headers->end(); ++it)
        if (!credential_header(it.key())) kept[it.key()] = it.value();
    *headers = std::move(kept);
}

// The backup as the page gets it: the three keys in order, or none for 404.
asio::awaitable<Result<std::optional<Json>>> fetch(Transfers& transfers, const Account& account) {
    const std::string url = account.base_url + std::string(settings_path);
    auto reply = co_await cloud_request(transfers, account, "GET", url, nullptr);
    if (!reply) co_return reply.error();
    if (reply->status == 404) co_return std::optional<Json>();
    auto value = reply_json(*reply);
    if (!value) co_return value.error();
    auto head = decoded<BackupHead>(*value);
    if (!head) co_return head.error();
    const auto doc = value->find("doc");
    if (doc == value->end()) co_return Error("bad response: missing field `doc`");
    Json out = Json::object();
    out["version"] = head->version;
    out["doc"] = *doc;
    out["updatedAt"] = head->updatedAt;
    co_return std::optional<Json>(std::move(out));
}

}  // namespace

Json without_credential_headers(Json doc) {
    strip_headers(doc);
    if (doc.is_object())
        if (const auto settings = doc.find("settings"); settings != doc.end()) strip_headers(*settings);
    return doc;
}

asio::awaitable<Result<Json>> sync_settings_fetch(Transfers& transfers) {
    const auto account = load_account();
    if (!account) co_return Error(std::string(not_connected));
    auto backup = co_await fetch(transfers, *account);
    if (!backup) co_return backup.error();
    co_return backup->value_or(Json(nullptr));
}

asio::awaitable<Result<std::int64_t>> sync_settings_backup(Transfers& transfers, Json doc) {
    const auto account = load_account();
    if (!account) co_return Error(std::string(not_connected));
    auto current = co_await fetch(transfers, *account);
    if (!current) co_return current.error();
    std::int64_t base = *current ? (**current)["version"].get<std::int64_t>() : 0;
    const Json sent = without_credential_headers(std::move(doc));
    const std::string url = account->base_url + std::string(settings_path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string body = store_body(base, sent);
        auto reply = co_await cloud_request(transfers, *account, "PUT", url, &body);
        if (!reply) co_return reply.error();
        if (reply->status == 409) {
            auto version = conflict_version(*reply);
            if (!version) co_return version.error();
            base = *version;
            continue;
        }
        auto value = reply_json(*reply);
        if (!value) co_return value.error();
        auto stored = decoded<PutResult>(*value);
        if (!stored) co_return stored.error();
        co_return stored->version;
    }
    co_return Error("settings backup kept conflicting \u2014 try again");
}

}  // namespace morvane::desktop::commands::sync
