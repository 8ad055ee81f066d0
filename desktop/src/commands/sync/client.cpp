/*
 * Holds the cloud origin and the signed-in account of the process, and sends the authenticated
 * requests of the cloud commands. load_account and save_account put the current origin into the
 * account, get_json builds its URL from that, cloud_request sends it with the token as a bearer
 * header, and reply_json turns status and body into Json or an error text. The account cache has a
 * mutex; the origin has none, so it has to be set before other threads use it. Kinds of failure
 * are told apart by how their text begins, so those wordings are part of the contract.
 */
#include "commands/sync/client.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/protocol/http/client.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/engine/transport/capped_body.hpp>

#include "commands/sync/documents.hpp"
#include "lib/http_status.hpp"
#include "lib/test_origin.hpp"
#include "secrets/store.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::sync {

namespace asio = boost::asio;
namespace transport = engine::transport;

namespace {

struct Origin {
    std::string value{builtin_cloud_base_url};
    bool from_test = false;
    // Why a test origin that was given cannot be used: then no cloud call goes anywhere.
    std::optional<std::string> refused;
};

Origin& origin_setting() {
    static Origin setting;
    return setting;
}

// `unread` sends the next load_account to the secret store, while `none` is a known answer: there
// is no usable account.
enum class CacheState { unread, none, account };

struct AccountCache {
    std::mutex mutex;
    CacheState state = CacheState::unread;
    Account account;
};

AccountCache& account_cache() {
    static AccountCache cache;
    return cache;
}

// A line break in a value would end its header line and start another, so control bytes are
// refused, tab included. Bytes from 0x80 up pass.
bool header_safe(std::string_view value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Every call is configured alike: the engine's client with default settings, no jar and no
// identity, so nothing of one call can reach another.
const engine::protocol::http::HttpClient* default_client() {
    // Built once, on first use, and kept for the life of the process. A failed build is kept too,
    // as null, and cloud_request turns it into an error.
    static const engine::protocol::http::ClientPtr client = [] {
        auto built = engine::protocol::http::build_client(engine::settings::EffectiveSettings{}, {}, nullptr);
        return built ? *built : nullptr;
    }();
    return client.get();
}

}  // namespace

std::string cloud_base_url() {
    std::string_view text = engine::trim(origin_setting().value);
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

void apply_test_cloud_url() {
    const char* given = std::getenv("MORVANE_TEST_CLOUD_URL");
    if (!given) return;
    if (auto origin = loopback_test_origin("MORVANE_TEST_CLOUD_URL")) {
        origin_setting() = {std::move(*origin), true, std::nullopt};
        return;
    }
    // Falling back would send the device token to the real service from a test.
    std::string why = fmt::format("MORVANE_TEST_CLOUD_URL \"{}\" is not a plain http://127.0.0.1:PORT origin; "
                                  "the cloud is off rather than the real service used",
                                  engine::is_valid_utf8(given) ? given : "(not UTF-8)");
    std::fprintf(stderr, "%s\n", why.c_str());
    // The empty origin comes with a reason in `refused`, which cloud_request checks before
    // anything else.
    origin_setting() = {"", true, std::move(why)};
}

std::optional<std::string> test_cloud_url_refused() { return origin_setting().refused; }

bool test_cloud_url_applied() { return origin_setting().from_test; }

std::optional<Account> load_account() {
    AccountCache& cache = account_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.state == CacheState::account) return cache.account;
    if (cache.state == CacheState::none) return std::nullopt;
    // Set before the read, so that each early return below leaves `none` behind: a missing or
    // unreadable secret is not looked up again until save_account stores a new one.
    cache.state = CacheState::none;
    const auto stored = secrets::app_secret_get(secrets::DATA_DIR, account_secret);
    if (!stored) return std::nullopt;
    auto value = schema::parse_json_text(*stored, "");
    if (!value) return std::nullopt;
    auto account = schema::read_json<Account>(*value);
    if (!account) return std::nullopt;
    // The stored base URL gives way to the current one, so the secret effectively supplies only
    // the token.
    account->base_url = cloud_base_url();
    cache.account = *account;
    cache.state = CacheState::account;
    return cache.account;
}

// The base URL of the argument is ignored in favour of the current origin. The secret is written
// before the cache changes, so a failed write leaves the cached account as it was.
Result<void> save_account(const Account& account) {
    const Account stored{cloud_base_url(), account.token};
    if (auto saved = secrets::app_secret_set(secrets::DATA_DIR, account_secret, schema::write_json_text(stored)); !saved)
        return saved;
    AccountCache& cache = account_cache();
    std::lock_guard lock(cache.mutex);
    cache.account = stored;
    cache.state = CacheState::account;
    return {};
}

Result<void> clear_account() {
    // When the delete fails the cache is left alone, so the process does not act signed out while
    // the secret is still stored.
    if (auto cleared = secrets::app_secret_delete(secrets::DATA_DIR, account_secret); !cleared) return cleared;
    AccountCache& cache = account_cache();
    std::lock_guard lock(cache.mutex);
    cache.account = {};
    cache.state = CacheState::none;
    return {};
}

std::string http_error(const CloudReply& reply) {
    const long status = reply.status;
    if (status == 401) return "not signed in (the device token was rejected \u2014 reconnect)";
    if (status == 403) return "this token has no active organization in the cloud";
    const std::string_view trimmed = engine::trim(reply.body);
    if (trimmed.empty()) return fmt::format("server returned {} {}", status, reason_phrase(status));
    // A service may echo what it was sent: the token this request carried (a new device token
    // while it is checked, too) and any bearer credential are masked, and the quote is cut.
    std::vector<std::string> secrets;
    if (!reply.credential.empty()) secrets.push_back(reply.credential);
    return fmt::format("{} {}: {}", status, reason_phrase(status), engine::auth::oauth::quote_reply(trimmed, secrets));
}

// Works byte by byte and escapes '/' as well, so a name stays within one path segment: "a/b" gives
// "a%2Fb", and "é", two bytes in UTF-8, gives "%C3%A9".
std::string urlencode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

asio::awaitable<Result<CloudReply>> cloud_request(Transfers& transfers, const Account& account,
                                                  std::string_view method_name, const std::string& url,
                                                  const std::string* body, long time_limit_ms,
                                                  std::size_t reply_bytes) {
    // These three checks come before the token is put into a call, so a refused origin or an
    // unusable token sends nothing.
    if (auto refused = test_cloud_url_refused()) co_return Error(std::move(*refused));
    const engine::protocol::http::HttpClient* client = default_client();
    if (!client) co_return Error("request failed: the HTTP client could not be configured");
    if (!header_safe(account.token)) co_return Error("request failed: the stored token is not a valid header value");
    transport::Call call{.method = std::string(method_name),
                         .url = url,
                         .headers = {"Authorization: Bearer " + account.token},
                         .limits = cloud_limits};
    if (body) {
        call.headers.emplace_back("Content-Type: application/json");
        call.body = *body;
    }
    // Zero keeps the total limit of `cloud_limits`.
    if (time_limit_ms > 0) call.limits.total = std::chrono::milliseconds(time_limit_ms);
    call.limits.reply_bytes = reply_bytes;
    // The raw pointer may be captured because the client is a static that outlives the transfer.
    call.configure = [client, tls = url.starts_with("https:")](CURL* easy) { client->apply(easy, tls); };
    // This text is how a reply over the bound is recognised below. It is made from the call's own
    // limit, and before the call is moved away.
    const std::string too_large = transport::CappedBody(call.limits.reply_bytes).too_large();
    auto reply = co_await transfers.send(std::move(call));
    // Passed on without the "request failed: " prefix, so that connection_failed says no to it and
    // reply_too_large says yes.
    if (!reply && reply.error().message == too_large) co_return reply.error();
    if (!reply) co_return Error::format("request failed: {}", reply.error().message);
    co_return CloudReply{reply->status, std::move(reply->body), account.token};
}

bool connection_failed(const Error& error) { return error.message.starts_with("request failed: "); }

// A kind with a file bound of 10 MiB keeps the general 64 MiB, as 2 * 10 + 1 is less; one of 40
// MiB gets 81 MiB.
std::size_t document_reply_bytes(std::string_view kind) {
    return std::max(max_cloud_reply_bytes, 2 * max_bytes_of(kind) + (std::size_t{1} << 20));
}

bool reply_too_large(const Error& error) {
    // The text names the bound the call had, which differs by document kind.
    const std::string said = transport::CappedBody(0).too_large();
    // Only the words before the number are compared: the text for a bound of 0 is cut at its first
    // '0', which leaves the part that the texts of other bounds share.
    return error.message.starts_with(std::string_view(said).substr(0, said.find('0')));
}

Result<Json> reply_json(const CloudReply& reply) {
    if (!reply.success()) return Error(http_error(reply));
    auto value = schema::parse_json_text(reply.body, "");
    if (!value) return Error::format("bad response: {}", value.error().message);
    return value;
}

asio::awaitable<Result<Json>> get_json(Transfers& transfers, const Account& account, const std::string& path) {
    // A named local, since cloud_request takes the URL by reference and this frame keeps it alive
    // while the call is suspended.
    const std::string url = account.base_url + path;
    auto reply = co_await cloud_request(transfers, account, "GET", url, nullptr);
    if (!reply) co_return reply.error();
    co_return reply_json(*reply);
}

}  // namespace morvane::desktop::commands::sync
