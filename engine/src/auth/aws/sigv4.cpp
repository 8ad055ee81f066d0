/*
 * Signs an outgoing HTTP request with AWS Signature Version 4 and rewrites it so that what is sent
 * matches what was signed. sign_request_at fetches the body bytes, normalises the URL, merges both
 * sources of query parameters into one sorted query and hands all of it to sign_target. That step
 * adds the x-amz headers, builds the canonical request, derives the signing key and returns the
 * Authorization value. Only then are the URL, query and Authorization header of the request
 * replaced. canonical_target and sign_parts offer the same two stages to callers that hold a URL
 * and headers rather than a whole request.
 */
#include <morvane/engine/auth/aws/sigv4.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

#include <morvane/engine/protocol/graphql/graphql_protocol.hpp>
#include <morvane/engine/protocol/http/http_protocol.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/schema/http_method.hpp>

#include "auth/auth_error.hpp"
#include "auth/aws/url.hpp"

namespace morvane::engine::auth::aws {

namespace {

// Used both as the first line of the string to sign and as the scheme of the Authorization value;
// the two must agree, so both read it from here.
constexpr std::string_view algorithm = "AWS4-HMAC-SHA256";

// Headers a proxy or the HTTP client may add, change or drop on the way.
constexpr std::array<std::string_view, 8> unsigned_headers{
    "authorization", "content-length", "transfer-encoding", "connection",
    "expect",        "user-agent",     "accept-encoding",   "x-amzn-trace-id"};

// Dumping through JSON escapes quotes and control characters, and the replace handler substitutes
// invalid UTF-8 instead of throwing, so an error message can be built from any URL, however
// broken.
std::string quoted(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EngineError invalid_url(std::string_view url, std::string_view reason) {
    return auth_error(fmt::format("AWS SigV4: request URL {} is not valid: {}", quoted(url), reason));
}

using Digest = std::array<unsigned char, 32>;

// Writes two lower-case digits per byte, high half first, so 0xAF becomes "af". SigV4 hashes and
// signatures are lower-case hex, unlike the upper-case digits that uri_encode writes.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

// The view borrows the array, so the array must outlive it. The length is given explicitly because
// a digest may contain zero bytes, which would otherwise end the text early.
template <std::size_t N>
std::string_view as_text(const std::array<unsigned char, N>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), N};
}

// Fetched once: OpenSSL 3 looks the algorithm up on every one-shot call, which costs more than
// hashing a small request.
const EVP_MD* sha256() {
    // A function-local static is initialised once even when several threads arrive together. If
    // the fetch fails, the built-in EVP_sha256 handle serves instead. The fetched object is kept
    // for the life of the process and is never freed.
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

// SHA-256 and HMAC-SHA256 over one reused context, for the handful of hashes of a signature.
class Hasher {
public:
    Hasher() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_) throw std::bad_alloc();
    }
    ~Hasher() { EVP_MD_CTX_free(ctx_); }
    // The context is a raw owning pointer; a copied Hasher would free it a second time.
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    // Hashes the two pieces as if they were joined, which lets hmac put its pad before the data
    // without building a combined string. Each call initialises the context again, so nothing
    // carries over from the previous hash, and an empty second piece adds nothing.
    Digest digest(std::string_view first, std::string_view second = {}) {
        Digest out{};
        unsigned int length = 0;
        EVP_DigestInit_ex(ctx_, sha256(), nullptr);
        EVP_DigestUpdate(ctx_, first.data(), first.size());
        EVP_DigestUpdate(ctx_, second.data(), second.size());
        EVP_DigestFinal_ex(ctx_, out.data(), &length);
        return out;
    }

    std::string hex_digest(std::string_view data) {
        const Digest out = digest(data);
        return hex(out.data(), out.size());
    }

    // RFC 2104 over the block size of SHA-256.
    Digest hmac(std::string_view key, std::string_view data) {
        // A key longer than 64 bytes is replaced by its 32-byte digest; a shorter one is copied as
        // it is. The pad starts zeroed, so the bytes after the key are the zero padding that HMAC
        // requires.
        constexpr std::size_t block = 64;
        std::array<unsigned char, block> pad{};
        if (key.size() > block) {
            const Digest hashed = digest(key);
            std::copy(hashed.begin(), hashed.end(), pad.begin());
        } else {
            std::copy(key.begin(), key.end(), pad.begin());
        }
        for (unsigned char& b : pad) b ^= 0x36;
        const Digest inner = digest(as_text(pad), data);
        // The pad holds key ^ 0x36 at this point. XOR with 0x36 ^ 0x5c cancels the inner constant
        // and leaves key ^ 0x5c, so the key need not be expanded a second time.
        for (unsigned char& b : pad) b ^= 0x36 ^ 0x5c;
        const Digest out = digest(as_text(pad), as_text(inner));
        // The pad gives the key back with a single XOR, so it is wiped before the stack slot is
        // reused. OPENSSL_cleanse is used because the compiler may drop an ordinary memset on a
        // dying buffer.
        OPENSSL_cleanse(pad.data(), pad.size());
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// The length of the Unicode white-space character at the start of `text`, 0 when there is none.
std::size_t white_space_at(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    // One-byte cases: the space, and the range 0x09 to 0x0D, which is tab, line feed, vertical
    // tab, form feed and carriage return.
    if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
    // The two-byte cases are U+0085 (C2 85) and U+00A0 (C2 A0). Any other character led by C2 is
    // not white space.
    if (text.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
    }
    if (text.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(text[1]), b2 = static_cast<unsigned char>(text[2]);
    // Joins the payload bits of a three-byte UTF-8 sequence: E2 80 83 gives 0x2000 | 0 | 3 =
    // 0x2003, which lies in the range tested below. The value means something only once the lead
    // byte is known to be 0xE0 to 0xEF, hence the check that follows.
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    if ((b0 & 0xF0) != 0xE0) return 0;
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                       cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
}

// Trimmed, each inner run of white space one space.
std::string canonical_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool pending_space = false;
    while (!value.empty()) {
        if (const std::size_t n = white_space_at(value)) {
            // A run of white space is only remembered here and written when a further character
            // arrives. Leading white space is forgotten because out is still empty, and trailing
            // white space is never written: "  a \t b " becomes "a b".
            pending_space = !out.empty();
            value.remove_prefix(n);
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        // Copying byte by byte does not split a multi-byte character wrongly, because a UTF-8
        // continuation byte (0x80 to 0xBF) never matches a white-space lead byte.
        out += value.front();
        value.remove_prefix(1);
    }
    return out;
}

// Both forms come from one instant. The scope uses the date and the string to sign uses the full
// time, and AWS requires the two to fall on the same day.
struct Stamp {
    std::string date_time;  // 20150830T123600Z
    std::string date;       // 20150830
};

Stamp stamp_of(SystemTime time) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // A time before 1970 is clamped to the epoch, giving 19700101T000000Z, so the divisions below
    // only see non-negative numbers.
    const std::int64_t seconds = std::max<std::int64_t>(since, 0);
    // Days to the proleptic Gregorian calendar, after Howard Hinnant's civil_from_days.
    const std::int64_t days = seconds / 86400, in_day = seconds % 86400;
    // Counts days from 1 March of year 0, so that the leap day falls at the end of a computed
    // year. For 2015-08-30, days is 16677 and z is 736145, which gives era 5, doe 5660, yoe 15 and
    // doy 182.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Numbers months from March as 0. With doy 182, mp is 912 / 153 = 5, the day is 182 - 153 + 1
    // = 30 and the month is 5 + 3 = 8.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so one is added to reach the
    // calendar year.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    Stamp out;
    out.date = fmt::format("{:04}{:02}{:02}", year, month, day);
    // Splits the seconds of the day: 45360 gives 12 hours, 756 % 60 = 36 minutes and 0 seconds,
    // written as T123600Z.
    out.date_time = fmt::format("{}T{:02}{:02}{:02}Z", out.date, in_day / 3600, in_day / 60 % 60, in_day % 60);
    return out;
}

// The exact bytes that will go out as the body; a view into the request where it can be.
struct Payload {
    std::string owned;
    std::string_view bytes;
};

// A GraphQL request is first turned into its HTTP form, because the hash must cover the serialised
// body and not the fields it is built from. A text body is viewed in place, so the request's body
// must not change until the hash has been taken. A request without a body yields an empty payload,
// which is still hashed and signed.
EngineResult<Payload> payload_of(const schema::Request& request) {
    Payload payload;
    if (request.protocol == schema::Protocol::Graphql) {
        auto http = protocol::graphql::to_http_request(request);
        if (!http) return std::move(http).error();
        if (http->body) payload.owned = std::move(http->body->content);
        payload.bytes = payload.owned;
        return payload;
    }
    if (!request.body) return payload;
    const schema::Body& body = *request.body;
    // A body that names no kind is treated as text.
    switch (body.kind.value_or(schema::BodyKind::Text)) {
        case schema::BodyKind::Text: payload.bytes = body.content; return payload;
        case schema::BodyKind::File: {
            const std::string path = body.filePath.value_or("");
            auto bytes = protocol::http::read_body_file(path);
            if (!bytes) {
                const EngineError& error = bytes.error();
                // When the failure is itself a body error, its bare message is used, so that the
                // new body error does not wrap a second rendered error around it. Other kinds fall
                // back to their display text.
                const auto* failed = error.get_if<EngineError::Body>();
                return EngineError(EngineError::Body{fmt::format("AWS SigV4: reading body file {}: {}", path,
                                                                 failed ? failed->message : error.display())});
            }
            payload.owned = std::move(bytes).value();
            payload.bytes = payload.owned;
            return payload;
        }
        case schema::BodyKind::Multipart:
            return auth_error(fmt::format(
                "AWS SigV4 cannot sign the multipart body of request '{}': the multipart boundary is chosen by the HTTP "
                "client after signing, so the payload hash would not match what is sent. Use a text or file body",
                request.name));
    }
    return payload;
}

// The method is the first line of the canonical request and is compared byte for byte, so
// lower-case letters of the display name are raised to upper case. Only a-z are touched,
// independent of the locale.
std::string method_name(schema::HttpMethod method) {
    std::string name(schema::display_name(method));
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

// Adapter from the RequestSigner interface to sign_request_at. It holds no state: the keys arrive
// in the plan and the time comes from the caller, so one instance can serve many requests.
class SigV4Signer final : public RequestSigner {
public:
    std::optional<EngineError> sign(schema::Request& request, const SigningPlan& plan, SystemTime now) const override {
        return sign_request_at(request, plan, now);
    }
};

}  // namespace

// Escapes every byte except letters, digits and - . _ ~, with upper-case hex as SigV4 demands. "a
// b/c" becomes "a%20b%2Fc", or "a%20b/c" when the slash is kept. A percent sign is escaped like
// the rest, so text that is already encoded gets encoded a second time: "%20" becomes "%2520".
std::string uri_encode(std::string_view text, bool encode_slash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The digit lookups shift and mask this value; a plain char may be negative for bytes from
        // 0x80 up, which would make the index negative.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || (c == '/' && !encode_slash)) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

namespace {

// Merges the query in the URL with the request's separate query map. The URL part is decoded first
// and both are then encoded by the same rules, so different spellings of one value end up alike.
// With "b=2&a=1" in the URL and c set to "x y" in the map, the result is "a=1&b=2&c=x%20y".
CanonicalTarget canonical_of(const NormalisedUrl& normalised, const schema::TextMap& query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& [name, value] : form_pairs(normalised.query.value_or("")))
        pairs.emplace_back(uri_encode(name, true), uri_encode(value, true));
    for (const auto& [name, value] : query) pairs.emplace_back(uri_encode(name, true), uri_encode(value, true));
    // SigV4 orders parameters by encoded name and then by encoded value, so sorting has to come
    // after encoding. Repeated names are all kept.
    std::stable_sort(pairs.begin(), pairs.end());

    CanonicalTarget out;
    for (const auto& [name, value] : pairs) {
        if (!out.canonical_query.empty()) out.canonical_query += '&';
        out.canonical_query += name;
        // The equals sign is written even for an empty value: "flag" becomes "flag=", the form
        // SigV4 expects.
        out.canonical_query += '=';
        out.canonical_query += value;
    }
    std::string_view base = std::string_view(normalised.text).substr(0, normalised.base_end);
    while (base.ends_with('?')) base.remove_suffix(1);
    out.url.reserve(base.size() + out.canonical_query.size() + 1);
    // The outgoing URL carries the canonical query itself, not the caller's spelling, so the query
    // the server receives is the one that was signed.
    out.url = base;
    if (!out.canonical_query.empty()) out.url.append(1, '?').append(out.canonical_query);
    return out;
}

// Services other than S3 read "a//b" as "a/b" and check the signature of that path.
std::string without_empty_segments(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    bool any = false;
    for (std::size_t start = 0; start < path.size();) {
        // On the last segment find returns npos, which min turns into the path size; start then
        // moves past the end and stops the loop.
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) {
            out.append(1, '/').append(path.substr(start, end - start));
            any = true;
        }
        start = end + 1;
    }
    // Keeps a closing slash, since "/a" and "/a/" are different paths: "/a//b/" becomes "/a/b/". A
    // path with no segments, such as "//" or an empty one, becomes "/".
    if (!any || path.ends_with('/')) out += '/';
    return out;
}

// The Authorization value for a parsed target; `headers` gains the x-amz headers.
EngineResult<std::string> sign_target(std::string_view method, const NormalisedUrl& target,
                                      std::string_view canonical_query, schema::TextMap& headers,
                                      std::string_view payload, const SigningPlan& plan, SystemTime time) {
    // SigV4 requires the host among the signed headers. This is the only error returned here and
    // it comes before headers is touched, so a refused call leaves the caller's map unchanged.
    if (target.host.empty()) {
        const std::string_view base = std::string_view(target.text).substr(0, target.base_end);
        return auth_error(fmt::format("AWS SigV4: request URL {} has no host to sign", quoted(base)));
    }
    Hasher hasher;
    // target.port is empty when the URL uses the scheme's default port, so the signed host matches
    // the Host header HTTP clients send: the bare name then, and name:port otherwise.
    const std::string host = target.port ? fmt::format("{}:{}", target.host, *target.port) : target.host;
    const Stamp stamp = stamp_of(time);
    const std::string payload_hash = hasher.hex_digest(payload);
    // The match ignores case and decides two things: whether the payload hash is also sent as a
    // header, and how the path is encoded further down.
    const bool s3 = equals_ignoring_ascii_case(plan.service, "s3");

    // These headers go into the map before the canonical list is built from it, because they have
    // to be covered by the signature as well as sent.
    headers.insert_or_assign("x-amz-date", stamp.date_time);
    if (s3) headers.insert_or_assign("x-amz-content-sha256", payload_hash);
    if (plan.credentials.session_token) headers.insert_or_assign("x-amz-security-token", *plan.credentials.session_token);

    // Starts with the host from the URL. A Host header in the request lower-cases to the same key
    // and replaces it, so the signature then covers the name the request asks for.
    schema::TextMap canonical{{"host", host}};
    for (const auto& [name, value] : headers) {
        std::string lower = ascii_lower(name);
        // Compared after lower-casing, so any spelling is caught. Signing one of these would break
        // the signature as soon as the header changed on the way; an old Authorization value is
        // left out for the same reason.
        if (std::find(unsigned_headers.begin(), unsigned_headers.end(), lower) != unsigned_headers.end()) continue;
        canonical.insert_or_assign(std::move(lower), canonical_value(value));
    }
    // Both strings are filled in one pass so that they list the same names in the same order.
    // Nothing is sorted here: the ascending order SigV4 requires has to come from iterating the
    // TextMap.
    std::string header_lines, signed_headers;
    for (const auto& [name, value] : canonical) {
        header_lines.append(name).append(1, ':').append(value).append(1, '\n');
        if (!signed_headers.empty()) signed_headers += ';';
        signed_headers += name;
    }
    const std::string_view path = target.path.empty() ? std::string_view("/") : std::string_view(target.path);
    // The path is already percent-encoded once. S3 signs it in that form, while other services
    // expect a second encoding: "/a%20b" is signed as "/a%2520b". Slashes stay as separators
    // either way.
    const std::string canonical_uri = s3 ? std::string(path) : uri_encode(without_empty_segments(path), false);
    // header_lines already ends with a newline, so the one in the format string produces the blank
    // line that must separate the headers from the list of their names.
    const std::string canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, canonical_uri, canonical_query,
                                                      header_lines, signed_headers, payload_hash);
    // Appears both in the string to sign and in the Credential field, and repeats the inputs of
    // the key derivation below; the server derives its own key from the same parts.
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", stamp.date, plan.region, plan.service);
    const std::string string_to_sign =
        fmt::format("{}\n{}\n{}\n{}", algorithm, stamp.date_time, scope, hasher.hex_digest(canonical_request));

    std::string secret = fmt::format("AWS4{}", plan.credentials.secret_access_key);
    // First link of a chain in which each result is the key of the next: date, region, service,
    // then a fixed terminator. The order is part of the standard, and the resulting key fits only
    // this day, region and service.
    const Digest date_key = hasher.hmac(secret, stamp.date);
    // The secret is needed only for the first link, so this copy is wiped as soon as date_key
    // exists.
    OPENSSL_cleanse(secret.data(), secret.size());
    const Digest region_key = hasher.hmac(as_text(date_key), plan.region);
    const Digest service_key = hasher.hmac(as_text(region_key), plan.service);
    const Digest signing_key = hasher.hmac(as_text(service_key), "aws4_request");
    const Digest signature = hasher.hmac(as_text(signing_key), string_to_sign);
    return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", algorithm,
                       plan.credentials.access_key_id, scope, signed_headers, hex(signature.data(), signature.size()));
}

}  // namespace

EngineResult<CanonicalTarget> canonical_target(std::string_view url, const schema::TextMap& query) {
    auto parsed = normalise_url(url);
    // normalise_url returns either the URL or the reason it was refused, so a string in the
    // variant means failure.
    if (auto* reason = std::get_if<std::string>(&parsed)) return invalid_url(url, *reason);
    return canonical_of(std::get<NormalisedUrl>(parsed), query);
}

// Signs the query passed as canonical_query exactly as given and ignores any query inside url, so
// callers should pass the one canonical_target produced. The x-amz headers are added to headers,
// but the Authorization value is only returned and must be set by the caller.
EngineResult<std::string> sign_parts(std::string_view method, std::string_view url, std::string_view canonical_query,
                                     schema::TextMap& headers, std::string_view payload, const SigningPlan& plan,
                                     SystemTime time) {
    auto parsed = normalise_url(url);
    if (auto* reason = std::get_if<std::string>(&parsed)) return invalid_url(url, *reason);
    return sign_target(method, std::get<NormalisedUrl>(parsed), canonical_query, headers, payload, plan, time);
}

// Every error return comes before the first change to the request, so a refused request can still
// be used as it was.
std::optional<EngineError> sign_request_at(schema::Request& request, const SigningPlan& plan, SystemTime time) {
    using schema::Protocol;
    if (request.protocol == Protocol::Grpc || request.protocol == Protocol::Websocket ||
        request.protocol == Protocol::Mcp) {
        return auth_error(fmt::format(
            "AWS SigV4 signs HTTP requests; request '{}' is {}. A gRPC or WebSocket call cannot carry a SigV4 signature "
            "computed here — use a different auth provider for it",
            request.name, schema::display_name(request.protocol)));
    }
    auto payload = payload_of(request);
    if (!payload) return std::move(payload).error();
    auto parsed = normalise_url(request.url);
    if (auto* reason = std::get_if<std::string>(&parsed)) return invalid_url(request.url, *reason);
    const NormalisedUrl& normalised = std::get<NormalisedUrl>(parsed);
    CanonicalTarget target = canonical_of(normalised, request.query);
    // The canonical query passed here is the one inside target.url, which becomes the request URL
    // below. Apart from the URL, everything signed is read from the request in its present state,
    // so later changes to its method, body or signed headers would invalidate the signature.
    auto authorization = sign_target(method_name(request.method), normalised, target.canonical_query, request.headers,
                                     payload->bytes, plan, time);
    if (!authorization) return std::move(authorization).error();
    request.url = std::move(target.url);
    // The parameters now live in the URL; leaving them here as well would send them twice and
    // break the signature.
    request.query.clear();
    request.headers.insert_or_assign("Authorization", std::move(authorization).value());
    return std::nullopt;
}

// Reads the wall clock once and passes it on. sign_request_at takes the time as an argument, so a
// fixed time gives a repeatable signature.
std::optional<EngineError> sign_request(schema::Request& request, const SigningPlan& plan) {
    return sign_request_at(request, plan, std::chrono::system_clock::now());
}

std::shared_ptr<const RequestSigner> sigv4_signer() { return std::make_shared<SigV4Signer>(); }

}  // namespace morvane::engine::auth::aws
