#include "commands/sync/settings_backup.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/credential.hpp>
#include <morvane/engine/import/helpers.hpp>
#include <morvane/engine/text.hpp>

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

// ASCII only: the commands' lower_case reads UTF-8 text, and a key or value here may hold any bytes.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The value with its "{{name}}" references taken out: what is left is written in the value itself.
std::string literal_part(std::string_view value) {
    std::string out;
    for (std::size_t at = 0; at < value.size();) {
        const std::size_t open = value.find("{{", at);
        const std::size_t close = open == std::string_view::npos ? open : value.find("}}", open + 2);
        if (close == std::string_view::npos) {
            out.append(value.substr(at));
            break;
        }
        out.append(value.substr(at, open - at));
        at = close + 2;
    }
    return out;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = text.find_first_not_of(" \t,;", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(text.find_first_of(" \t,;", start), text.size());
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// Whether a header's value holds a credential written into it: whatever a credential-named
// header holds beyond a scheme word, a credential's shape anywhere, or a word that cannot be
// told from a key (a backup leaves the header out when in doubt). A value made of references to
// secrets only names them.
bool holds_credential(std::string_view value, bool credential_name) {
    const std::string literal = literal_part(value);
    const std::vector<std::string_view> words = words_of(literal);
    if (words.empty()) return false;
    if (credential_name && !engine::is_bare_scheme(literal)) return true;
    if (!engine::credential_spans(literal).empty()) return true;
    return std::any_of(words.begin(), words.end(), engine::looks_random);
}

bool kept_header(std::string_view name, const Json& value) {
    if (!value.is_string()) return !engine::is_credential_name(name);
    return !holds_credential(value.get_ref<const std::string&>(), engine::is_credential_name(name));
}

// A URL's password, which the proxy settings keep by name instead.
bool without_password(std::string& text) {
    const std::size_t scheme = text.find("://");
    if (scheme == std::string::npos) return false;
    const std::size_t authority = scheme + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", authority), text.size());
    const std::size_t at = text.rfind('@', end);
    if (at == std::string::npos || at < authority) return false;
    const std::size_t colon = text.find(':', authority);
    if (colon == std::string::npos || colon > at) return false;
    text.erase(colon, at - colon);
    return true;
}

// Every text loses what holds a credential: a URL its password and the values of credential
// query parameters (`?token=` stays, without its value), any text the credentials its shape shows.
void without_credentials(std::string& text) {
    without_password(text);
    std::vector<std::pair<std::size_t, std::size_t>> cut;
    const std::size_t mark = text.find('?');
    if (mark != std::string::npos && text.find("://") < mark) {
        const std::string_view query = std::string_view(text).substr(mark + 1, text.find('#', mark) - mark - 1);
        engine::import::for_each_query_pair(query, [&](std::string_view name, std::string_view value) {
            const std::string literal = literal_part(engine::percent_decode_bytes(value));
            if (literal.empty()) return;
            if (engine::is_credential_name(engine::percent_decode_bytes(name)) || !engine::credential_spans(literal).empty())
                cut.emplace_back(static_cast<std::size_t>(value.data() - text.data()), value.size());
        });
    }
    for (auto it = cut.rbegin(); it != cut.rend(); ++it) text.erase(it->first, it->second);
    const auto spans = engine::credential_spans(text);
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) text.erase(it->at, it->length);
}

// Every header list and map in the document, at any depth (default headers, a provider's own,
// sectioned or flat), keeps only what names no credential, and no URL keeps a password.
void strip_secrets(Json& value, std::string_view key) {
    const bool headers = lowered(key).find("header") != std::string::npos;
    if (value.is_string()) {
        without_credentials(value.get_ref<std::string&>());
    } else if (value.is_object()) {
        Json kept = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (headers && !kept_header(it.key(), it.value())) continue;
            Json member = std::move(it.value());
            strip_secrets(member, it.key());
            kept[it.key()] = std::move(member);
        }
        value = std::move(kept);
    } else if (value.is_array()) {
        Json kept = Json::array();
        for (Json& element : value) {
            // A header list's entries: {name, value} or {key, value}; other entries are maps.
            const Json name = !headers || !element.is_object() ? Json()
                              : element.contains("name")        ? element["name"]
                              : element.contains("key")         ? element["key"]
                                                                : Json();
            if (name.is_string() && element.contains("value") && !kept_header(name.get<std::string>(), element["value"]))
                continue;
            strip_secrets(element, name.is_string() ? std::string_view() : key);
            kept.push_back(std::move(element));
        }
        value = std::move(kept);
    }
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

Json without_secrets(Json doc) {
    strip_secrets(doc, "");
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
    const Json sent = without_secrets(std::move(doc));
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
