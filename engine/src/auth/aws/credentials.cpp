/*
 * Turns an AWS provider's secrets into credentials ready for signing. The resolver hands its
 * shared HTTP client to resolve_credentials, which reads the base keys, picks a sender and returns
 * the base keys as they are unless that sender names a role. With a role, assume_role signs a form
 * POST to STS with the base keys and reads temporary keys out of the XML reply. The expiry
 * returned is the earlier of the requested lifetime and the one the reply announces. Failures come
 * back as EngineError values.
 */
#include <morvane/engine/auth/aws/credentials.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include <boost/beast/http/status.hpp>

#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/text.hpp>

#include "auth/auth_error.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::aws {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Asked for when the sender's durationSeconds is absent or cannot be read.
constexpr std::uint64_t default_duration_seconds = 3600;

// Decimal digits with an optional leading "+", nothing else, fitting 64 bits.
std::optional<std::uint64_t> parse_duration(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Checked after one "+" is cut, so "+" alone and "++5" both read as none.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "900s"; the error code covers a number above 64
    // bits.
    if (failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads exactly `count` characters at `at` as a number; none when the text is too short or when
// parsing stops early, as with "5-" for a two-character field.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    const auto [end, failed] = std::from_chars(text.data() + at, text.data() + at + count, value);
    if (failed != std::errc() || end != text.data() + at + count) return std::nullopt;
    return value;
}

// An ISO 8601 instant in UTC: 2026-05-01T12:00:00Z, with optional fractional seconds.
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text) {
    const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
    const auto hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
    // The fields are tested before the separators: a read second proves the text has at least 19
    // characters, which the indexing of text[4] to text[16] relies on.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    std::string_view rest = text.substr(19);
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        // Without a non-digit the search gives npos, which min turns into the length of the rest.
        // The fraction needs at least one digit and is then dropped, so 12:00:00.900Z reads as
        // 12:00:00.
        const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
        if (digits == 0) return std::nullopt;
        rest.remove_prefix(digits);
    }
    // An offset other than zero is refused rather than converted.
    if (rest != "Z" && rest != "z" && rest != "+00:00") return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // date.ok() refuses days such as February 30. Second 60 is let through for a leap second:
    // 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

// The expiry the reply announces, on the same 30-second margin as every other lifetime.
std::optional<Clock::time_point> expiry_from_expiration(std::string_view expiration) {
    const auto instant = parse_utc(expiration);
    if (!instant) return std::nullopt;
    // The time left is measured on the system clock, which the announced instant belongs to, and
    // then added to Clock::now() so that it compares with other expiries. With 900 s left the
    // result is 870 s ahead; an instant already past gives 1 s.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*instant - std::chrono::system_clock::now());
    return Clock::now() + std::max<std::chrono::seconds>(left - std::chrono::seconds(30), std::chrono::seconds(1));
}

// A status Beast knows gets its reason, as in "403 Forbidden"; one it does not list is shown as
// the number alone.
std::string status_text(unsigned status) {
    const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
    if (http::int_to_status(status) == http::status::unknown) return std::to_string(status);
    return fmt::format("{} {}", status, std::string(reason));
}

// Its HTTP client is made on the executor of the first resolution, the runtime every send
// and command shares.
class StsCredentialResolver final : public AwsCredentialResolver {
public:
    explicit StsCredentialResolver(StsOptions options) : options_(std::move(options)) {}

    asio::awaitable<EngineResult<AuthOutcome>> resolve(const schema::AuthProvider& provider,
                                                       const schema::AwsSigV4Config& config,
                                                       const ResolveContext& context) override {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        const std::shared_ptr<protocol::http::HttpProtocol> http = client(executor);
        // The coroutine takes options_ and the client by reference. The local shared_ptr keeps the
        // client alive across the wait, while the resolver itself must outlive the call.
        auto outcome = co_await resolve_credentials(*http, provider, config, context, options_);
        co_return outcome;
    }

private:
    // The mutex makes concurrent first calls share one client. It is released on return, before
    // resolve awaits the exchange, so it is not held across a suspension. Once the client exists,
    // the executor passed in is ignored.
    std::shared_ptr<protocol::http::HttpProtocol> client(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        if (!http_) http_ = std::make_shared<protocol::http::HttpProtocol>(executor, options_.trust);
        return http_;
    }

    // Only read after construction, so resolutions use it without the mutex.
    StsOptions options_;
    std::mutex mutex_;
    // Null until the first resolution; read and set under mutex_.
    std::shared_ptr<protocol::http::HttpProtocol> http_;
};

}  // namespace

// Makes a sender id fit for a role session name: letters, digits and "+=,.@-_" stay, any other
// character becomes "-", and the result stops at 40 characters. "Zoë K" gives "Zo--K".
std::string sanitize_session_name(std::string_view text) {
    std::string out;
    // Decoding first means that the lead byte tells each character's length in the loop below.
    const std::string decoded = utf8_lossy(text);
    std::string_view rest = decoded;
    while (!rest.empty() && out.size() < 40) {
        const char c = rest.front();
        const auto byte = static_cast<unsigned char>(c);
        // One "-" for a whole non-ASCII character, whatever its length in bytes.
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        length = std::min(length, rest.size());
        // isalnum is given the unsigned byte, since a negative char would be undefined behaviour.
        const bool kept = byte < 0x80 && (std::isalnum(byte) || std::string_view("+=,.@-_").find(c) != std::string_view::npos);
        out += kept ? c : '-';
        rest.remove_prefix(length);
    }
    return out;
}

// A plain text search, not a parse: it takes the first "<name>" at any depth, and a tag with a
// prefix or attributes does not match. An empty element gives an empty string, a missing one none.
std::optional<std::string> xml_field(std::string_view xml, std::string_view name) {
    const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
    const std::size_t start = xml.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t from = start + open.size();
    const std::size_t end = xml.find(close, from);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim(xml.substr(from, end - from)));
}

// Sends one AssumeRole call and reads the keys from its reply. Parameters other than the client
// and the options are taken by value, so they live in the coroutine's frame; those two must
// outlive the wait.
asio::awaitable<EngineResult<AssumedRole>> assume_role(protocol::http::HttpProtocol& http, std::string provider_name,
                                                       std::string endpoint, Credentials base, std::string region,
                                                       FormPairs params, const StsOptions& options) {
    std::string form;
    for (const auto& [name, value] : params) {
        if (!form.empty()) form += '&';
        form += uri_encode(name, true);
        form += '=';
        form += uri_encode(value, true);
    }
    schema::TextMap headers{{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
    // Takes over the base keys, which are read from it again when an error reply is quoted.
    const SigningPlan plan{std::move(base), std::move(region), "sts"};
    // The signature covers the form, so the same bytes must go out as the body below; a change to
    // the form after this step would make STS refuse the call.
    auto authorization = sign_parts("POST", endpoint, "", headers, form, plan, std::chrono::system_clock::now());
    if (!authorization) co_return std::move(authorization).error();
    headers.insert_or_assign("Authorization", std::move(authorization).value());

    schema::Request call;
    call.name = "STS AssumeRole";
    call.method = schema::HttpMethod::Post;
    call.url = std::move(endpoint);
    call.headers = std::move(headers);
    call.body = schema::Body{};
    call.body->content = std::move(form);
    schema::SendSettings own;
    own.timeoutMs = static_cast<std::uint64_t>(options.timeout.count());
    // TLS settings are filled only for a configured CA bundle; otherwise they stay unset.
    if (options.ca_bundle_path) {
        own.tls = schema::TlsSettings{};
        own.tls->caBundlePath = options.ca_bundle_path;
    }
    settings::EffectiveSettings effective = http.unlayered(own);
    schema::TextMap no_secrets;
    auto reply = co_await http.send_with(std::move(call), std::move(effective), std::move(no_secrets));
    // This is a send that brought no reply; a reply with an error status is handled below.
    if (!reply) co_return auth_error(fmt::format("STS AssumeRole request failed: {}", reply.error().display()));
    const std::string& body = reply->body;

    if (reply->status < 200 || reply->status > 299) {
        // A service may echo the request in its error: the base keys stay out of the text.
        std::vector<std::string> carried{plan.credentials.secret_access_key};
        if (plan.credentials.session_token) carried.push_back(*plan.credentials.session_token);
        // Quotes the reply's <Message>, or the whole body when there is none.
        co_return auth_error(fmt::format("AWS provider '{}': STS AssumeRole returned {}: {}", provider_name,
                                         status_text(reply->status),
                                         oauth::quote_reply(xml_field(body, "Message").value_or(body), carried)));
    }
    std::string fields[3];
    constexpr std::string_view names[] = {"AccessKeyId", "SecretAccessKey", "SessionToken"};
    // All three are required, and the first one missing is named in the error.
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = xml_field(body, names[i]);
        if (!value) {
            co_return auth_error(
                fmt::format("AWS provider '{}': STS AssumeRole response had no <{}>", provider_name, names[i]));
        }
        fields[i] = std::move(*value);
    }
    AssumedRole assumed;
    assumed.credentials = Credentials{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
    // Optional: when it is absent or unreadable, the caller is left with the requested lifetime.
    if (const auto expiration = xml_field(body, "Expiration")) assumed.expires_at = expiry_from_expiration(*expiration);
    co_return assumed;
}

asio::awaitable<EngineResult<AuthOutcome>> resolve_credentials(protocol::http::HttpProtocol& http,
                                                               const schema::AuthProvider& provider,
                                                               const schema::AwsSigV4Config& config,
                                                               const ResolveContext& context,
                                                               const StsOptions& options) {
    // Gives a pointer into context.secrets, null when the name is unknown, so the values are
    // copied into `base` below.
    const auto secret = [&](const std::string& name) -> const std::string* {
        const auto found = context.secrets.find(name);
        return found == context.secrets.end() ? nullptr : &found->second;
    };
    const std::string* key_id = secret(config.accessKeyIdRef);
    if (!key_id) {
        co_return auth_error(fmt::format("AWS provider '{}' needs secret '{}' ({})", provider.name,
                                         config.accessKeyIdRef, "access key id"));
    }
    const std::string* secret_key = secret(config.secretAccessKeyRef);
    if (!secret_key) {
        co_return auth_error(fmt::format("AWS provider '{}' needs secret '{}' ({})", provider.name,
                                         config.secretAccessKeyRef, "secret access key"));
    }
    Credentials base{*key_id, *secret_key, std::nullopt};
    // Unlike the two keys, a session token whose secret is not found is no error: the base
    // credentials go on without one.
    if (config.sessionTokenRef) {
        if (const std::string* token = secret(*config.sessionTokenRef)) base.session_token = *token;
    }

    // A sender that is asked for must exist. When none is asked for, a single configured sender is
    // taken, while zero or several leave this null and lead to the base credentials.
    const schema::AuthSender* sender = nullptr;
    if (context.sender) {
        const auto found = std::find_if(provider.senders.begin(), provider.senders.end(),
                                        [&](const schema::AuthSender& s) { return s.id == *context.sender; });
        if (found == provider.senders.end()) {
            co_return auth_error(fmt::format(
                "AWS provider '{}' has no sender '{}' — add it, or send with no sender to use the base credentials",
                provider.name, *context.sender));
        }
        sender = &*found;
    } else if (provider.senders.size() == 1) {
        sender = &provider.senders.front();
    }
    const auto var = [&](std::string_view name) -> const std::string* {
        if (!sender) return nullptr;
        const auto found = sender->vars.find(std::string(name));
        return found == sender->vars.end() ? nullptr : &found->second;
    };
    const std::string* role = var("roleArn");
    // Without a role there is nothing to exchange, so the base keys are returned with no expiry
    // and no request is made. Past this line `sender` is not null, as `role` came from it.
    if (!role || role->empty()) co_return AuthOutcome{{}, std::nullopt, std::move(base)};

    const std::string* duration_text = var("durationSeconds");
    // "+900" gives 900, while "15m" falls back to 3600. The range is not checked here.
    const std::uint64_t duration =
        (duration_text ? parse_duration(*duration_text) : std::nullopt).value_or(default_duration_seconds);
    const std::string* session_name = var("sessionName");
    const std::string* region = var("region");
    const std::string* external_id = var("externalId");
    FormPairs params{{"Action", "AssumeRole"},
                     {"Version", "2011-06-15"},
                     {"RoleArn", *role},
                     {"RoleSessionName", session_name ? *session_name : "morvane-" + sanitize_session_name(sender->id)},
                     {"DurationSeconds", std::to_string(duration)}};
    if (external_id && !external_id->empty()) params.emplace_back("ExternalId", *external_id);

    // Named values: GCC 12 may destroy a temporary argument of a co_await expression twice.
    std::string provider_name = provider.name;
    std::string endpoint = config.stsEndpoint.value_or(options.endpoint);
    // This region goes into the signature only; the endpoint is chosen separately, from the
    // provider's own setting or else the options.
    std::string sts_region = region ? *region : "us-east-1";
    auto assumed = co_await assume_role(http, std::move(provider_name), std::move(endpoint), std::move(base),
                                        std::move(sts_region), std::move(params), options);
    if (!assumed) co_return std::move(assumed).error();
    // The reply's own expiration shortens the requested lifetime, never lengthens it.
    std::optional<Clock::time_point> expires_at = expiry_from_seconds(duration);
    // The requested expiry is none when the lifetime is too long for Clock, and the reply's then
    // stands alone. Otherwise the earlier one wins: 3600 s requested gives 3570, a reply with 900
    // s left gives 870, and 870 is kept.
    if (assumed->expires_at && (!expires_at || *assumed->expires_at < *expires_at)) expires_at = assumed->expires_at;
    co_return AuthOutcome{{}, expires_at, std::move(assumed->credentials)};
}

// Makes no connection and needs no executor yet, since the client is created by the first resolve.
std::shared_ptr<AwsCredentialResolver> sts_credential_resolver(StsOptions options) {
    return std::make_shared<StsCredentialResolver>(std::move(options));
}

}  // namespace morvane::engine::auth::aws
