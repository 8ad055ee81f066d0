#include <morvane/engine/protocol/http/http_protocol.hpp>

#include <arpa/inet.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <morvane/engine/header_check.hpp>
#include <morvane/engine/protocol/http/response_parts.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/engine/transport/bounded_http.hpp>
#include <morvane/engine/transport/head_lines.hpp>
#include <morvane/engine/url_reader.hpp>
#include <morvane/schema/named_file.hpp>
#include <morvane/schema/record.hpp>

#include "protocol/http/request_url.hpp"
#include "protocol/http/shelved_frame.hpp"

// The exchange's promise: the runtime's own, its frame taken from the shelf. It names the
// exchange's parameters exactly; with other ones the exchange takes the runtime's promise again.
template <>
struct std::coroutine_traits<boost::asio::awaitable<morvane::engine::EngineResult<morvane::engine::protocol::EngineResponse>>,
                             morvane::engine::protocol::http::HttpProtocol&,
                             morvane::schema::Boxed<morvane::schema::Request>,
                             morvane::engine::settings::EffectiveSettings, morvane::schema::TextMap,
                             morvane::engine::protocol::PlacedCredentials, std::optional<std::string>,
                             std::optional<morvane::engine::protocol::EventStreamHandoff>> {
    using promise_type = morvane::engine::protocol::http::ShelvedFrame<
        morvane::engine::EngineResult<morvane::engine::protocol::EngineResponse>>;
};

namespace morvane::engine::protocol::http {

namespace {

using Clock = std::chrono::steady_clock;

// The TCP connection and the TLS handshake together, whatever the send's own timeout.
constexpr std::chrono::milliseconds connect_phase_limit{30'000};

EngineError http_error(std::string message) { return EngineError(EngineError::Http{std::move(message)}); }
EngineError body_error(std::string message) { return EngineError(EngineError::Body{std::move(message)}); }

// type "/" subtype, then "; name=value" parameters whose value is a token or a quoted text.
std::optional<std::string> media_type_problem(std::string_view text) {
    std::string_view rest = text;
    const auto semicolon = rest.find(';');
    const std::string_view essence = trim_ows(rest.substr(0, semicolon));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return std::string("a media type needs a type and a subtype separated by \"/\"");
    if (!is_http_token(essence.substr(0, slash)) || !is_http_token(essence.substr(slash + 1))) {
        return std::string("the type and the subtype may hold only token characters");
    }
    while (semicolon != std::string_view::npos && !rest.empty()) {
        rest.remove_prefix(std::min(rest.size(), rest.find(';') + 1));
        const auto next = rest.find(';');
        const std::string_view parameter = trim_ows(rest.substr(0, next));
        if (!parameter.empty()) {
            const auto eq = parameter.find('=');
            if (eq == std::string_view::npos || !is_http_token(parameter.substr(0, eq))) {
                return fmt::format("the parameter {} is not name=value", parameter);
            }
            const std::string_view value = parameter.substr(eq + 1);
            const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
            if (!quoted && !is_http_token(value)) return fmt::format("the parameter {} has an invalid value", parameter);
        }
        if (next == std::string_view::npos) break;
    }
    return std::nullopt;
}

std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            unsigned byte = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Drops the query parameters whose decoded name is one of `names`.
std::string without_query_parameters(const std::string& url, const std::vector<std::string>& names) {
    if (names.empty()) return url;
    const auto mark = url.find('?');
    if (mark == std::string::npos) return url;
    const auto hash = url.find('#', mark);
    const std::string query = url.substr(mark + 1, hash == std::string::npos ? std::string::npos : hash - mark - 1);
    std::string kept;
    std::string_view rest = query;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::string name = form_decode(pair.substr(0, pair.find('=')));
        if (!pair.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            if (!kept.empty()) kept += '&';
            kept += pair;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    std::string out = url.substr(0, mark);
    if (!kept.empty()) out += '?' + kept;
    if (hash != std::string::npos) out += url.substr(hash);
    return out;
}

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
    CURLU* parsed = curl_url();
    std::optional<Origin> out;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        Origin origin;
        auto part = [&](CURLUPart which, unsigned flags) {
            char* text = nullptr;
            std::string value;
            if (curl_url_get(parsed, which, &text, flags) == CURLUE_OK && text) value = text;
            curl_free(text);
            return value;
        };
        origin.scheme = part(CURLUPART_SCHEME, 0);
        origin.host = part(CURLUPART_HOST, 0);
        std::transform(origin.host.begin(), origin.host.end(), origin.host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        origin.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        out = std::move(origin);
    }
    curl_url_cleanup(parsed);
    return out;
}

// Another host or port is another origin, and so is another scheme: credentials sent over
// https must not follow a redirect to plain http on the same port.
bool crosses_origin(const std::string& from, const std::string& to) {
    auto a = origin_of(from), b = origin_of(to);
    if (!a || !b) return true;
    return !(*a == *b);
}

// Asked on every new connection: only the host is read, by the client's own parser.
bool is_ip_literal(const std::string& url) {
    CURLU* parsed = curl_url();
    char* host = nullptr;
    bool literal = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        in_addr v4{};
        // inet_aton, not inet_pton: the client takes the short and hex forms of an address too.
        literal = host[0] == '[' || inet_aton(host, &v4) != 0;
    }
    curl_free(host);
    curl_url_cleanup(parsed);
    return literal;
}

bool same_name(std::string_view a, std::string_view b) { return equals_ignoring_ascii_case(a, b); }

const char* method_text(schema::HttpMethod method) {
    switch (method) {
        case schema::HttpMethod::Get: return "GET";
        case schema::HttpMethod::Head: return "HEAD";
        case schema::HttpMethod::Post: return "POST";
        case schema::HttpMethod::Put: return "PUT";
        case schema::HttpMethod::Patch: return "PATCH";
        case schema::HttpMethod::Delete: return "DELETE";
        case schema::HttpMethod::Options: return "OPTIONS";
    }
    return "GET";
}

struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> media_type;
};

// The request as it goes on the wire, independent of any transfer.
struct Outgoing {
    std::string method;
    std::string url;
    std::vector<HeaderLine> headers;
    // Shared with the transfers that upload it: a redirect drops the body from the next request
    // while the last hop's transfer may still be reading it.
    std::shared_ptr<const std::string> body;
    std::optional<std::vector<FormPart>> form;
    // No Content-Type line at all, not even the one the client adds to a body of its own accord.
    bool without_content_type = false;
};

bool has_header(const std::vector<HeaderLine>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

void drop_header(std::vector<HeaderLine>& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
}

// The URL the client is given for a request's URL with its query entries, `written`.
EngineResult<std::string> url_to_send(const std::string& written) {
    std::string reencoded;
    const bool as_written = already_encoded(written);
    const std::string& encoded = as_written ? written : (reencoded = browser_encoded(written));
    if (auto scheme = refused_scheme(encoded)) return refused_scheme_error(*scheme);
    // The host the client connects to is the one every other road reads, written so it cannot
    // read it another way.
    auto read = read_url(written, MissingScheme::Http);
    if (!read) {
        // Where the client refuses the URL too, its words name the part.
        if (auto unusable = unsendable(encoded)) return std::move(*unusable);
        return http_error(fmt::format("the URL cannot be sent: {}", read.error().message));
    }
    // A URL that needed no encoding reads as one the encoding leaves as it is (the RequestUrl
    // tests), so only the others are encoded again.
    std::string url = as_written ? read->href() : browser_encoded(read->href());
    // Before the client's own checks, whose text would quote the whole URL.
    if (auto refused = transport::url_too_long(url)) return http_error(std::move(*refused));
    // Whether the client can send the URL at all is asked once a transfer fails on it, by
    // `refused_url`: parsing it here as well would cost every send a parse.
    return url;
}

// The answer depends on the text alone, and a request is most often sent again to the URL it was
// sent to last (a runner's iterations, a poll, a retry): each thread keeps its last URL read.
EngineResult<std::string> remembered_url_to_send(const std::string& written) {
    thread_local std::string last_written;
    thread_local std::string last_url;
    if (!last_url.empty() && written == last_written) return last_url;
    auto url = url_to_send(written);
    if (!url) return url;
    last_written = written;
    last_url = *url;
    return url;
}

EngineResult<Outgoing> build(const schema::Request& request) {
    Outgoing out;
    out.method = method_text(request.method);
    // Copied only where it differs from what the request holds.
    std::string with_entries;
    const std::string& written = request.query.empty() ? request.url : (with_entries = with_query(request.url, request.query));
    auto url = remembered_url_to_send(written);
    if (!url) return std::move(url).error();
    out.url = std::move(url).value();
    // Refused on purpose, the empty name too: no line the client would send for it is valid HTTP.
    // Intended departures of the send road, each pinned by tests: header names matched in any case,
    // SendRegistry generations, the stream abandoned once the page is gone, split characters joined
    // across stream frames, empty header names refused.
    if (auto problem = request_header_problem(request)) return http_error(std::move(*problem));
    const bool multipart = request.body && request.body->kind == schema::BodyKind::Multipart;
    for (const auto& [name, value] : request.headers) {
        if (multipart && same_name(name, "content-type")) continue;
        out.headers.emplace_back(name, value);
    }
    if (!request.body) return out;
    const schema::Body& body = *request.body;
    // A request that names its own content type is sent with that one header only.
    auto set_content_type = [&](std::string type) {
        if (has_header(out.headers, "content-type")) return;
        if (body.noContentType && body.contentType.empty()) out.without_content_type = true;
        else out.headers.emplace_back("content-type", std::move(type));
    };
    switch (body.kind.value_or(schema::BodyKind::Text)) {
        case schema::BodyKind::Text:
            set_content_type(body.contentType);
            out.body = std::make_shared<const std::string>(body.content);
            break;
        case schema::BodyKind::File: {
            set_content_type(body.contentType.empty() ? "application/octet-stream" : body.contentType);
            auto bytes = read_body_file(body.filePath.value_or(""));
            if (!bytes) return std::move(bytes).error();
            out.body = std::make_shared<const std::string>(std::move(bytes).value());
            break;
        }
        case schema::BodyKind::Multipart: {
            std::vector<FormPart> parts;
            for (const schema::BodyPart& part : body.parts) {
                FormPart form{part.name, {}, std::nullopt, std::nullopt};
                const bool has_type = part.contentType && !part.contentType->empty();
                if (part.kind == schema::BodyPartKind::File) {
                    const std::string path = part.filePath.value_or("");
                    auto bytes = read_body_file(path);
                    if (!bytes) return std::move(bytes).error();
                    form.data = std::move(bytes).value();
                    if (part.fileName && !part.fileName->empty()) {
                        form.file_name = *part.fileName;
                    } else if (auto last = std::filesystem::path(path).filename().string(); !last.empty()) {
                        form.file_name = utf8_lossy(last);
                    }
                    form.media_type = has_type ? *part.contentType : "application/octet-stream";
                    if (auto problem = media_type_problem(*form.media_type)) {
                        return body_error(fmt::format("part {}: bad MIME: {}", part.name, *problem));
                    }
                } else {
                    form.data = part.value.value_or("");
                    if (has_type) {
                        if (auto problem = media_type_problem(*part.contentType)) {
                            return body_error(fmt::format("part {}: bad MIME {}: {}", part.name, *part.contentType, *problem));
                        }
                        form.media_type = *part.contentType;
                    }
                }
                parts.push_back(std::move(form));
            }
            out.form = std::move(parts);
            break;
        }
    }
    return out;
}

// One transfer of the redirect loop: an easy handle and everything it points at.
struct Hop {
    explicit Hop(transport::CurlMulti& multi) : handle(multi.handle()), easy(handle.get()) {}
    ~Hop() {
        if (completed) handle.keep_configuration(configuration);
        // Given back first: the handle points at the header list and the form until then.
        handle.give_back();
        curl_slist_free_all(header_list);
        curl_mime_free(mime);
    }
    Hop(const Hop&) = delete;
    Hop& operator=(const Hop&) = delete;

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* hop = static_cast<Hop*>(self);
        if (hop->body.empty()) {
            curl_off_t announced = -1;
            if (curl_easy_getinfo(hop->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK) {
                hop->reserve_announced(announced);
            }
        }
        return hop->take(data, size * count);
    }

    // Appends what the cap and the ceiling allow; less than `n` taken ends the transfer.
    std::size_t take(const char* data, std::size_t n) {
        if (keep == 0) {
            // Stopped before the append, so the body never grows past the ceiling.
            if (ceiling > 0 && n > ceiling - body.size()) {
                past_ceiling = true;
                return 0;
            }
            make_room(n);
            body.append(data, n);
            return n;
        }
        const std::size_t room = keep - std::min(keep, body.size());
        make_room(std::min(room, n));
        body.append(data, std::min(room, n));
        if (n < room) return n;
        // Enough is held to cut at the cap; reading on would only grow memory.
        stopped_at_cap = true;
        return 0;
    }

    static constexpr std::size_t unbounded_room = 64u << 20;
    std::size_t room_bound() const { return keep > 0 ? keep : ceiling > 0 ? ceiling : unbounded_room; }

    // Growing a large body step by step copies it several times over and touches fresh pages at
    // every step; the announced length, bounded by what may be kept, is room enough at once.
    void reserve_announced(curl_off_t announced) {
        if (announced <= 0) return;
        reserve_large(body, std::min(static_cast<std::size_t>(announced), room_bound()));
    }

    // A large body without an announced length takes room for 64 MiB at once, then doubles it,
    // into room prepared by reserve_large. Each step copies the body and holds it twice until
    // the copy is done, while room not yet written costs address space only.
    void make_room(std::size_t n) {
        if (body.size() + n <= body.capacity() || body.capacity() < huge_page) return;
        const std::size_t wanted = std::max({body.capacity() * 2, body.size() + n, unbounded_room});
        std::string next;
        reserve_large(next, std::min(wanted, std::max(room_bound(), body.size() + n)));
        next.append(body);
        body.swap(next);
    }

    // The first write to a fresh page faults, and on some virtual machines each fault costs tens
    // of microseconds: some 5 ms per MB of body, more than reading it takes. Huge pages over the
    // room's aligned interior fault once per 2 MiB; the body fills that room right away.
    static constexpr std::uintptr_t huge_page = 2u << 20;
    static void reserve_large(std::string& text, std::size_t bytes) {
        text.reserve(bytes);
        const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
        const std::uintptr_t from = (begin + huge_page - 1) & ~(huge_page - 1);
        const std::uintptr_t to = (begin + text.capacity()) & ~(huge_page - 1);
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* hop = static_cast<Hop*>(self);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            hop->lines.clear();  // a new response head: an interim 1xx answer came before
            hop->head_read = false;
        } else if (hop->final_head_read) {
            // Trailers are a section of their own: they never stand in for a header the head lacked.
            if (!line.empty()) transport::add_head_line(hop->trailer_lines, line);
        } else if (line.empty()) {
            hop->head_read = true;
            long status = 0;
            if (curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200) {
                hop->final_head_read = true;
            }
            // An interim 1xx head is followed by the final one.
            if (hop->ends_at_head && hop->final_head_read) {
                hop->ended_at_head = true;
                // The client tells where a redirect leads only once a transfer completes.
                if (status >= 300 && status < 400) hop->redirect_url = transport::redirect_location(hop->lines);
                return 0;
            }
        } else {
            transport::add_head_line(hop->lines, line);
        }
        return size * count;
    }

    transport::CurlMulti::Handle handle;
    CURL* easy;
    curl_slist* header_list = nullptr;
    curl_mime* mime = nullptr;
    std::shared_ptr<const std::string> upload;  // what CURLOPT_POSTFIELDS points into
    std::size_t keep = 0;  // bytes of body kept at most; 0 keeps all
    std::size_t ceiling = 0;  // with no cap, the most body bytes read before the send fails
    bool stopped_at_cap = false;
    bool ends_at_head = false;  // a HEAD sent with a body
    bool ended_at_head = false;
    std::optional<std::string> redirect_url;  // where a redirect ended at its head leads
    bool past_ceiling = false;
    bool head_read = false;
    bool final_head_read = false;  // what the client reports after it are trailers
    std::uint64_t configuration = 0;  // what a plain GET leaves on its handle; 0 for any other send
    bool completed = false;           // the transfer ran to its end
    std::string body;
    std::vector<std::string> lines;
    std::vector<std::string> trailer_lines;
};

// Request URLs are http or https by now; one without a scheme goes as http.
bool is_https(std::string_view url) { return url.size() > 6 && equals_ignoring_ascii_case(url.substr(0, 6), "https:"); }

// A handle's options after a GET without a body are those of its client and scheme, and those
// every send sets again: the next such send over them needs no reset and sets only its own.
// Any other send leaves options a GET must not have, and its handle is reset once given back.
void prepare(Hop& hop, const HttpClient& client, const Outgoing& out, std::uint64_t timeout_ms, std::uint64_t cap,
             std::uint64_t ceiling = 0) {
    CURL* easy = hop.easy;
    // Compared as a view: against a string, each literal is measured and compared out of line.
    const std::string_view method = out.method;
    const bool tls = is_https(out.url);
    const std::uint64_t configuration = client.id() * 2 + (tls ? 1 : 0);
    if (hop.handle.configuration() == configuration) {
        client.resume(easy);
    } else {
        if (hop.handle.configuration() != 0) hop.handle.reset();
        client.apply(easy, tls, hop.handle.cookie_engine_on());
        if (client.carries_jar()) hop.handle.cookie_engine_switched_on();
        // A host that takes the connection and stalls the handshake is given up on even without a timeout.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_phase_limit.count()));
    }
    const bool plain = method == "GET" && !out.body && !out.form;
    hop.configuration = plain ? configuration : 0;
    curl_easy_setopt(easy, CURLOPT_URL, out.url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    // One byte past the cap tells a body longer than the cap from one exactly as long.
    hop.keep = cap > 0 ? static_cast<std::size_t>(cap) + 1 : 0;
    hop.ceiling = cap > 0 ? 0 : static_cast<std::size_t>(ceiling);

    for (const auto& [name, value] : out.headers) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        hop.header_list = curl_slist_append(hop.header_list, line.c_str());
    }
    // A POST without a body would otherwise announce a form.
    const bool bare_post = method == "POST" && !out.body && !out.form && !has_header(out.headers, "content-type");
    if (out.without_content_type || bare_post) hop.header_list = curl_slist_append(hop.header_list, "Content-Type:");
    // The client would otherwise wait for a 100 answer before larger bodies; it never asks
    // for one without a body.
    if ((out.body || out.form) && !has_header(out.headers, "expect")) {
        hop.header_list = curl_slist_append(hop.header_list, "Expect:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hop.header_list);

    if (method == "HEAD" && !out.body && !out.form) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        return;
    }
    // The client sends no body with CURLOPT_NOBODY, and as any other method it would wait for
    // the reply's body, which a HEAD reply announces but never has: the head ends the transfer.
    hop.ends_at_head = method == "HEAD";
    if (out.form) {
        hop.mime = curl_mime_init(easy);
        for (const FormPart& part : *out.form) {
            curl_mimepart* field = curl_mime_addpart(hop.mime);
            curl_mime_name(field, part.name.c_str());
            curl_mime_data(field, part.data.data(), part.data.size());
            if (part.file_name) curl_mime_filename(field, part.file_name->c_str());
            if (part.media_type) curl_mime_type(field, part.media_type->c_str());
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, hop.mime);
    } else if (out.body || method == "POST") {
        static const std::string empty;
        hop.upload = out.body;
        const std::string& bytes = out.body ? *out.body : empty;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes.data());
    }
    if (method != "POST" && (out.body || out.form)) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, out.method.c_str());
    if (!out.body && !out.form && method != "GET" && method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, out.method.c_str());
    }
}

// The client reports a request head past its bound, and a response header line past its limit,
// as running out of memory; only the second comes once the request went out.
std::string transfer_failure(const transport::TransferEnd& end, bool head_read, CURL* easy) {
    if (auto refused = transport::head_past_bound(easy, end.code)) return std::move(*refused);
    if (end.code == CURLE_OUT_OF_MEMORY && !head_read) {
        return fmt::format("the response's headers are larger than {} bytes", CURL_MAX_HTTP_HEADER);
    }
    return end.message;
}

// The client refuses a URL only as its transfer starts. For the URL a send starts with, the
// words name the part it refused.
std::optional<EngineError> refused_url(const transport::TransferEnd& end, const std::string& url) {
    if (end.code != CURLE_URL_MALFORMAT) return std::nullopt;
    return unsendable(url);
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// What a redirect asks of the next request: 303 always, and 301 or 302 after a POST, turn
// the request into a GET without a body.
void follow_method(Outgoing& out, long status) {
    const bool to_get = (status == 303 && out.method != "HEAD") || ((status == 301 || status == 302) && out.method == "POST");
    if (!to_get) return;
    out.method = "GET";
    out.body.reset();
    out.form.reset();
    drop_header(out.headers, "content-type");
    drop_header(out.headers, "content-length");
}

// The redirect loop's record: every hop so far, and whether credentials were dropped on the way.
struct Redirects {
    std::vector<RedirectHop> hops;
    bool credentials_dropped = false;
};

// Records a redirect answer and, when the client follows it, turns `out` into the request to
// the next hop. Answers whether the loop goes on; going past the limit is an error.
// Where a Location leads from `from`, resolved as a browser resolves it, or why it is not followed.
struct Destination {
    std::string url;
    std::optional<std::string> refused;
};

Destination destination(const std::string& from, std::string_view location) {
    // A Location with a raw space or other bytes a URL cannot hold is taken as a browser takes it.
    if (auto scheme = foreign_scheme(location)) {
        return {browser_encoded(location), fmt::format("not followed: the scheme \"{}\" is not http or https", *scheme)};
    }
    auto base = read_url(from);
    auto next = base ? resolve_reference(*base, location) : std::move(base);
    if (!next) return {browser_encoded(location), fmt::format("not followed: {}", next.error().message)};
    Destination out{browser_encoded(next->href()), std::nullopt};
    if (auto scheme = refused_scheme(out.url, UrlSource::Location)) {
        out.refused = fmt::format("not followed: the scheme \"{}\" is not http or https", *scheme);
    }
    return out;
}

EngineResult<bool> step_redirect(Redirects& redirects, Outgoing& out, long status,
                                 const std::optional<std::string>& location, const HttpClient& client,
                                 const PlacedCredentials& placed) {
    if (!is_redirect(status) || !location) return false;
    auto [next, refused] = destination(out.url, *location);
    const bool within_limit = redirects.hops.size() + 1 <= client.max_redirects();
    const bool cross = crosses_origin(out.url, next);
    if (refused) {
        // The redirect answer itself is the response: nothing elsewhere is fetched.
        redirects.hops.push_back({static_cast<std::uint16_t>(status), next, cross, {}, false, std::move(refused)});
        return false;
    }
    const bool followed = within_limit && client.follow_redirects();
    redirects.hops.push_back({static_cast<std::uint16_t>(status), next, cross, {}, followed, std::nullopt});
    if (!client.follow_redirects()) return false;
    if (!within_limit) return http_error("too many redirects");
    follow_method(out, status);
    out.url = next;
    // A Host the user set names the first origin; sent to another it would misroute the request.
    if (cross) drop_header(out.headers, "host");
    if (cross) redirects.credentials_dropped = true;
    if (redirects.credentials_dropped) {
        for (std::string_view name : sensitive_headers) drop_header(out.headers, name);
        for (const std::string& name : placed.headers) drop_header(out.headers, name);
        out.url = without_query_parameters(out.url, placed.query);
    }
    return true;
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    return d.count() > 0 ? static_cast<std::uint64_t>(d.count() / 1'000'000) : 0;
}

using transport::StreamPiece;
using PieceStream = transport::CurlMulti::Stream;

// The two headers a hop's head is read by, each as collect_head_lines reads its first line of
// that name, found in one pass: every reply on the road that may stream is asked for both.
struct HeadSigns {
    std::optional<std::string_view> content_type;
    std::optional<std::string_view> content_length;
};

HeadSigns head_signs(const std::vector<std::string>& head) {
    HeadSigns out;
    for (std::string_view line : head) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        std::optional<std::string_view>* sign = nullptr;
        if (!out.content_type && same_name(name, "content-type")) sign = &out.content_type;
        else if (!out.content_length && same_name(name, "content-length")) sign = &out.content_length;
        if (!sign) continue;
        *sign = trim_ows(line.substr(colon + 1));
        if (out.content_type && out.content_length) break;
    }
    return out;
}

bool typed_event_stream(const HeadSigns& signs) {
    const auto& value = signs.content_type;
    return value && equals_ignoring_ascii_case(trim_ows(value->substr(0, value->find(';'))), "text/event-stream");
}

curl_off_t announced_length(const HeadSigns& signs) {
    const auto& value = signs.content_length;
    if (!value) return -1;
    curl_off_t length = -1;
    std::from_chars(value->data(), value->data() + value->size(), length);
    return length;
}

// The client's own words for a transfer past its timeout, for a transfer timed here. Asked once
// the transfer is out of the multi.
std::string timed_out(std::chrono::nanoseconds spent, CURL* easy) {
    curl_off_t received = 0, announced = -1;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0) {
        return fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received",
                           whole_ms(spent), received, announced);
    }
    return fmt::format("Operation timed out after {} milliseconds with {} bytes received", whole_ms(spent), received);
}

// A hop read piece by piece: to its end, into the hop as its own callbacks would have read it,
// or up to its head when that types a reply the send may stream as an event stream.
struct PieceRead {
    transport::TransferEnd end;
    std::optional<transport::ResponseHead> event_stream;
};

// Decides at a hop's head, inside the client's callback: a reply typed as an event stream is
// handed over, any other one read into the hop as its own callbacks would have read it.
transport::CurlMulti::HeadRule head_rule(Hop& hop, bool may_stream) {
    using AtHead = transport::CurlMulti::AtHead;
    return [&hop, may_stream](transport::ResponseHead& head) {
        hop.head_read = true;
        const bool followed_on = is_redirect(head.status) && head.redirect_url;
        const HeadSigns signs = head_signs(head.lines);
        if (may_stream && !followed_on && typed_event_stream(signs)) return AtHead::HandOver;
        const curl_off_t announced = announced_length(signs);
        hop.lines = std::move(head.lines);
        if (hop.ends_at_head) {
            // A HEAD sent with a body: what its head announces never comes.
            hop.ended_at_head = true;
            hop.redirect_url = std::move(head.redirect_url);
            return AtHead::Stop;
        }
        hop.reserve_announced(announced);
        return AtHead::Write;
    };
}

// None when the deadline passed. The stream is dropped, its transfer with it, wherever the read
// stops before the transfer's end. Read with `head_rule`, a hop hands over only an event
// stream's head, and otherwise its end alone.
boost::asio::awaitable<std::optional<PieceRead>> read_pieces(std::unique_ptr<PieceStream>& stream, Hop& hop) {
    std::optional<StreamPiece> piece = co_await stream->next();
    // Abandoned by the deadline: a transfer that ended first ends as it did.
    if (piece->kind == StreamPiece::Kind::End && piece->end.cancelled && stream->deadline_passed()) {
        stream.reset();
        co_return std::nullopt;
    }
    if (piece->kind == StreamPiece::Kind::Head) co_return PieceRead{{}, std::move(piece->head)};
    hop.trailer_lines = std::move(piece->trailers);
    co_return PieceRead{std::move(piece->end), std::nullopt};
}

// Hands a reply on as it arrives: its head, a chunk per body frame, then done.
boost::asio::awaitable<EngineResult<StreamOutcome>> relay(PieceStream& stream, std::uint16_t status,
                                                          schema::TextMap headers, const StreamSink& sink,
                                                          const StreamRoom& room, Clock::time_point start) {
    if (!sink(StreamOpen{status, std::move(headers)})) co_return StreamOutcome::Abandoned;
    // Joined on purpose: a character split between frames arrives whole, not as two replacement
    // characters. Intended departures of the send road, each pinned by tests: header names matched
    // in any case, SendRegistry generations, the stream abandoned once the page is gone, split
    // characters joined across stream frames, empty header names refused.
    Utf8Pieces text;
    for (;;) {
        if (room) {
            // Named, not a temporary of the co_await: GCC 12 can destroy such a temporary twice.
            auto waited = room();
            co_await std::move(waited);
        }
        StreamPiece piece = co_await stream.next();
        if (piece.kind == StreamPiece::Kind::Frame) {
            if (!sink(StreamChunk{text.decode(piece.frame)})) co_return StreamOutcome::Abandoned;
            continue;
        }
        if (piece.kind != StreamPiece::Kind::End) continue;
        if (!piece.end.ok()) co_return http_error(piece.end.message);
        if (std::string rest = text.finish(); !rest.empty() && !sink(StreamChunk{std::move(rest)})) {
            co_return StreamOutcome::Abandoned;
        }
        sink(StreamDone{whole_ms(Clock::now() - start)});
        co_return StreamOutcome::Done;
    }
}

// The followed cross-origin hops name the headers they dropped.
void note_redirects(EngineResponse& response, Redirects& redirects, const schema::Request& request,
                    const PlacedCredentials& placed) {
    std::vector<RedirectHop>& hops = redirects.hops;
    if (std::any_of(hops.begin(), hops.end(), [](const auto& h) { return h.crossOrigin && h.followed; })) {
        const std::vector<std::string> dropped = note_dropped_headers(request, placed);
        for (auto& h : hops) {
            if (h.crossOrigin && h.followed) h.droppedHeaders = dropped;
        }
    }
    response.redirects = std::move(hops);
}

// The response a hop that ends the exchange gives. Built outside the exchange's coroutine, whose
// frame every send allocates and which would otherwise hold this response, and the hand-off's below,
// through all its waits.
EngineResponse answer(Hop& hop, long status, std::uint64_t cap, const ResponseTimings& timings, Redirects& redirects,
                      schema::Boxed<schema::Request>&& request, const PlacedCredentials& placed) {
    EngineResponse response;
    response.status = static_cast<std::uint16_t>(status);
    CollectedHeaders collected = collect_head_lines(hop.lines);
    response.headers = std::move(collected.map);
    response.header_list = std::move(collected.list);
    if (!hop.trailer_lines.empty()) response.trailers = collect_head_lines(hop.trailer_lines).map;
    cap_body(hop.body, static_cast<std::size_t>(cap));
    BodyText text = body_text(std::move(hop.body));
    response.body = std::move(text.text);
    response.body_bytes = std::move(text.bytes);
    note_redirects(response, redirects, *request, placed);
    response.duration_ms = timings.totalMs;
    response.timings = timings;
    response.sent_request = std::move(request);
    return response;
}

// A reply typed as an event stream, handed on as it arrives; the answer holds its head only.
// Boxed: whatever the exchange awaits takes room in the frame every send allocates, and a whole
// answer held there for the hand-off alone made that frame a third larger.
boost::asio::awaitable<EngineResult<std::unique_ptr<EngineResponse>>> hand_on(
    PieceStream& stream, transport::ResponseHead head, Redirects& redirects, const schema::Request& request,
    const PlacedCredentials& placed, const EventStreamHandoff& handoff, Clock::time_point start) {
    auto boxed = std::make_unique<EngineResponse>();
    EngineResponse& response = *boxed;
    response.status = static_cast<std::uint16_t>(head.status);
    CollectedHeaders collected = collect_head_lines(head.lines);
    schema::TextMap opened = collected.map;
    response.headers = std::move(collected.map);
    response.header_list = std::move(collected.list);
    note_redirects(response, redirects, request, placed);
    response.sent_request = request;
    response.streamed = true;
    auto relayed = co_await relay(stream, response.status, std::move(opened), handoff.sink, handoff.room, start);
    if (!relayed) co_return std::move(relayed).error();
    response.duration_ms = whole_ms(Clock::now() - start);
    co_return std::move(boxed);
}

}  // namespace

std::vector<std::string> note_dropped_headers(const schema::Request& request, const PlacedCredentials& placed) {
    std::vector<std::string> out;
    auto carries = [&](std::string_view name) {
        return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& h) { return same_name(h.first, name); });
    };
    auto note = [&](std::string name) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    };
    for (std::string_view name : sensitive_headers) {
        if (carries(name)) note(std::string(name));
    }
    for (const std::string& name : placed.headers) {
        if (carries(name)) note(name);
    }
    return out;
}

EngineResult<std::string> read_body_file(const std::optional<std::string>& path) {
    if (!path || path->empty()) return body_error("no file selected for file body");
    auto bytes = schema::read_named_file(*path, schema::max_body_file_bytes);
    if (!bytes) return body_error(fmt::format("cannot read body file {}: {}", *path, bytes.error().message));
    return std::move(*bytes);
}

// Each road calls the exchange itself: every call between moves the request and its settings once more.
boost::asio::awaitable<EngineResult<EngineResponse>> HttpProtocol::send(schema::Request request) {
    settings::EffectiveSettings settings = unlayered(request.settings);
    return exchange(schema::Boxed(std::move(request)), std::move(settings), {}, {}, std::nullopt, std::nullopt);
}

boost::asio::awaitable<EngineResult<EngineResponse>> HttpProtocol::send_with(schema::Request request,
                                                                             HandlerContext context) {
    return exchange(schema::Boxed(std::move(request)), std::move(context.settings), std::move(context.secrets),
                    std::move(context.placed), std::nullopt, std::nullopt);
}

boost::asio::awaitable<EngineResult<EngineResponse>> HttpProtocol::send_handing_off(schema::Request request,
                                                                                    HandlerContext context,
                                                                                    EventStreamHandoff handoff) {
    return exchange(schema::Boxed(std::move(request)), std::move(context.settings), std::move(context.secrets),
                    std::move(context.placed), std::nullopt, std::move(handoff));
}

boost::asio::awaitable<EngineResult<EngineResponse>> HttpProtocol::send_with(schema::Request request,
                                                                             settings::EffectiveSettings settings,
                                                                             schema::TextMap secrets,
                                                                             PlacedCredentials placed) {
    return exchange(schema::Boxed(std::move(request)), std::move(settings), std::move(secrets), std::move(placed),
                    std::nullopt, std::nullopt);
}

boost::asio::awaitable<EngineResult<EngineResponse>> HttpProtocol::send_as_written(schema::Request request,
                                                                                   std::string method) {
    settings::EffectiveSettings settings = unlayered(request.settings);
    return exchange(schema::Boxed(std::move(request)), std::move(settings), {}, {}, std::move(method), std::nullopt);
}

boost::asio::awaitable<EngineResult<EngineResponse>> HttpProtocol::exchange(schema::Boxed<schema::Request> sent,
                                                                            settings::EffectiveSettings settings,
                                                                            schema::TextMap secrets,
                                                                            PlacedCredentials placed,
                                                                            std::optional<std::string> as_written,
                                                                            std::optional<EventStreamHandoff> handoff) {
    const schema::Request& request = *sent;
    auto chosen = client_for(request, settings, secrets);
    if (!chosen) co_return std::move(chosen).error();
    const ClientPtr client = std::move(chosen).value();
    auto built = build(request);
    if (!built) co_return std::move(built).error();
    Outgoing out = std::move(built).value();
    if (as_written) {
        out.method = std::move(*as_written);
        const bool own_type = std::any_of(request.headers.begin(), request.headers.end(),
                                          [](const auto& h) { return same_name(h.first, "content-type"); });
        if (request.body && !own_type) {
            drop_header(out.headers, "content-type");
            out.without_content_type = true;
        }
    }

    const std::uint64_t timeout_ms = settings.timeoutMs.value;
    const std::uint64_t cap = settings.maxResponseBytes.value;
    const Clock::time_point start = Clock::now();
    Redirects redirects;
    std::uint64_t dns_us = 0, connect_us = 0;
    std::uint32_t lookups = 0, connects = 0;

    // One hop at a time, in the frame: emplaced anew, the last one gives its handle back first.
    std::optional<Hop> hop;
    for (;;) {
        std::uint64_t remaining_ms = 0;
        if (timeout_ms > 0) {
            const std::uint64_t spent = whole_ms(Clock::now() - start);
            if (spent >= timeout_ms) {
                co_return http_error(fmt::format("Operation timed out after {} milliseconds", spent));
            }
            remaining_ms = timeout_ms - spent;
        }
        hop.emplace(multi_);
        // With a hand-off the timeout is kept here, so that it can end once the reply is a stream.
        prepare(*hop, *client, out, handoff ? 0 : remaining_ms, cap, body_ceiling_);
        const Clock::time_point hop_start = Clock::now();
        transport::TransferEnd end;
        if (!handoff) {
            // Only here does the hop read the head itself; a stream reads it into lines of its own.
            hop->lines.reserve(transport::usual_head_lines);
            end = co_await multi_.perform(hop->easy);
        } else {
            // Declared after the hop, so the transfer is abandoned before its handle goes. The
            // send's deadline holds until the reply goes on as a stream.
            std::optional<Clock::time_point> deadline;
            if (timeout_ms > 0) deadline = start + std::chrono::milliseconds(timeout_ms);
            std::unique_ptr<PieceStream> stream =
                multi_.stream(hop->easy, head_rule(*hop, out.method != "HEAD"),
                              [&hop = *hop](const char* data, std::size_t n) { return hop.take(data, n); }, deadline);
            auto read = co_await read_pieces(stream, *hop);
            // Passed as the head came, the transfer is abandoned already.
            if (read && read->event_stream && stream->lift_deadline()) read.reset();
            if (!read) co_return http_error(timed_out(Clock::now() - start, hop->easy));
            if (read->event_stream) {
                auto handed = co_await hand_on(*stream, std::move(*read->event_stream), redirects, request, placed,
                                               *handoff, start);
                if (!handed) co_return std::move(handed).error();
                co_return std::move(**handed);
            }
            end = std::move(read->end);
        }
        hop->completed = end.ok();
        if (hop->past_ceiling) {
            co_return http_error(fmt::format(
                "the response body is larger than {} bytes once decoded, more than can be shown or kept \u2014 "
                "set a response size cap to read its beginning",
                body_ceiling_));
        }
        const bool stopped_on_purpose = (hop->stopped_at_cap || hop->ended_at_head) && end.code == CURLE_WRITE_ERROR;
        if (!end.ok() && !stopped_on_purpose) {
            if (redirects.hops.empty()) {
                if (auto refused = refused_url(end, out.url)) co_return std::move(*refused);
            }
            co_return http_error(transfer_failure(end, hop->head_read, hop->easy));
        }

        const transport::TransferTimings t = transport::read_timings(hop->easy);
        if (t.new_connections > 0) {
            ++connects;
            connect_us += std::max(t.connect_us, t.tls_us);
            if (!is_ip_literal(client->has_proxy() ? client->proxy_url() : out.url)) {
                ++lookups;
                dns_us += t.name_lookup_us;
            }
        }
        long status = 0;
        curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
        // Only a redirect's Location is looked for: step_redirect reads no other.
        std::optional<std::string> location;
        if (is_redirect(status)) location = hop->redirect_url ? hop->redirect_url : transport::redirect_location(hop->lines);
        auto follow = step_redirect(redirects, out, status, location, *client, placed);
        if (!follow) co_return std::move(follow).error();
        if (*follow) continue;

        const auto ttfb = (hop_start - start) + std::chrono::microseconds(end.queued_us + t.first_byte_us);
        ResponseTimings timings;
        if (lookups > 0) timings.dnsMs = dns_us / 1000;
        if (connects > 0) timings.connectMs = (connect_us > dns_us ? connect_us - dns_us : 0) / 1000;
        const auto total = Clock::now() - start;
        timings.ttfbMs = whole_ms(ttfb);
        timings.transferMs = total > ttfb ? whole_ms(total - ttfb) : 0;
        timings.totalMs = whole_ms(total);
        co_return answer(*hop, status, cap, timings, redirects, std::move(sent), placed);
    }
}

boost::asio::awaitable<EngineResult<StreamOutcome>> HttpProtocol::send_streaming_with(schema::Request request,
                                                                                      HandlerContext context,
                                                                                      StreamSink sink, StreamRoom room) {
    using Piece = transport::StreamPiece;
    const Clock::time_point start = Clock::now();
    auto chosen = client_for(request, context.settings, context.secrets);
    if (!chosen) co_return std::move(chosen).error();
    const ClientPtr client = std::move(chosen).value();
    auto built = build(request);
    if (!built) co_return std::move(built).error();
    Outgoing out = std::move(built).value();
    // A stream ends only with the reply's body, which a HEAD reply never has: sent without a
    // body, the HEAD ends at its head.
    if (out.method == "HEAD") {
        out.body.reset();
        out.form.reset();
    }
    Redirects redirects;

    for (;;) {
        auto hop = std::make_unique<Hop>(multi_);
        prepare(*hop, *client, out, 0, 0);
        // Declared after the hop, so the transfer is abandoned before its handle goes.
        const std::unique_ptr<transport::CurlMulti::Stream> stream = multi_.stream(hop->easy);
        Piece piece = co_await stream->next();
        while (piece.kind == Piece::Kind::Frame) piece = co_await stream->next();
        if (piece.kind == Piece::Kind::End) {
            if (redirects.hops.empty()) {
                if (auto refused = refused_url(piece.end, out.url)) co_return std::move(*refused);
            }
            co_return http_error(piece.end.ok() ? "the server closed the connection without an answer"
                                                : transfer_failure(piece.end, false, hop->easy));
        }
        const transport::ResponseHead head = std::move(piece.head);
        auto follow = step_redirect(redirects, out, head.status, head.redirect_url, *client, context.placed);
        if (!follow) co_return std::move(follow).error();
        if (*follow) {
            // The redirect's own body is read to its end, so that its connection can be reused.
            do piece = co_await stream->next();
            while (piece.kind != Piece::Kind::End);
            if (!piece.end.ok()) co_return http_error(piece.end.message);
            continue;
        }

        schema::TextMap headers = collect_head_lines(head.lines).map;
        auto relayed = co_await relay(*stream, static_cast<std::uint16_t>(head.status), std::move(headers), sink, room,
                                      start);
        co_return relayed;
    }
}

}  // namespace morvane::engine::protocol::http
