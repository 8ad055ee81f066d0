#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/http/cookie_jar.hpp>
#include <morvane/engine/settings/effective_settings.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::protocol::http {

// Where the operating system keeps its trusted certificates: a folder of hashed certificate
// links. Tests point it at a folder of their own.
struct TrustStoreLocation {
    std::string os_certificates = "/etc/ssl/certs";
};

// The public root authorities compiled into the program, as PEM.
std::string_view builtin_roots_pem();

// The only schemes any transfer may use, for request URLs and redirects alike.
inline constexpr const char* allowed_schemes = "http,https";

// Who wrote a URL: the user types a host without a scheme ("localhost:8080/x"); a server's
// Location names its scheme, as any URI does.
enum class UrlSource { Typed, Location };

// The scheme of a URL that names one other than http or https, lower-cased; none for an http(s)
// URL or one without a scheme (the client then assumes http).
std::optional<std::string> refused_scheme(const std::string& url, UrlSource source = UrlSource::Typed);

// The error of a request URL whose scheme no transfer may use.
EngineError refused_scheme_error(std::string_view scheme);

// One client configuration, built once from effective settings and applied to every transfer
// that uses it. Immutable and shared between concurrent sends; every buffer a transfer points
// at lives here, so a client must outlive the transfers it configured.
class HttpClient {
public:
    HttpClient() = default;
    // Not copied: `roots_pem_` may view the client's own `extended_roots_`.
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sets the allowed schemes, TLS, proxy, HTTP version, decoding and the cookie jar on a fresh
    // easy handle. Without `tls` the roots and the client identity are left out: a plain http
    // transfer never reads them, and the client would copy them into every connection it opens.
    // `cookie_engine_on` as CookieJar::attach takes it.
    void apply(CURL* easy, bool tls = true, bool cookie_engine_on = false) const;
    // Gives a handle this client configured, and that kept its options while idle, what it lost
    // then: the cookie jar's share.
    void resume(CURL* easy) const;

    // Never the same for two clients of one process, so that a handle one configured is told
    // from a handle another did.
    std::uint64_t id() const { return id_; }

    bool follow_redirects() const { return follow_redirects_; }
    std::uint32_t max_redirects() const { return max_redirects_; }
    bool carries_jar() const { return jar_ != nullptr; }
    bool has_proxy() const { return proxy_.has_value(); }
    const std::string& proxy_url() const { return proxy_->url; }

private:
    friend EngineResult<std::shared_ptr<const HttpClient>> build_client(const settings::EffectiveSettings&,
                                                                        const schema::TextMap&,
                                                                        std::shared_ptr<CookieJar>,
                                                                        const TrustStoreLocation&);
    struct Proxy {
        std::string url;
        std::string no_proxy;  // "" bypasses nothing and overrides the environment's list
        std::optional<std::pair<std::string, std::string>> basic;
    };

    static std::uint64_t next_id();

    const std::uint64_t id_ = next_id();
    bool insecure_ = false;
    bool follow_redirects_ = true;
    std::uint32_t max_redirects_ = 10;
    long http_version_ = CURL_HTTP_VERSION_2TLS;
    // The compiled-in roots, viewed where they are; with a CA bundle, that bundle after them in
    // `extended_roots_`. A copy of the compiled-in ones cost every client some 200 KB.
    std::string_view roots_pem_;
    std::string extended_roots_;
    std::optional<std::string> os_certificates_;
    std::optional<std::string> identity_pem_;
    std::optional<Proxy> proxy_;
    std::shared_ptr<CookieJar> jar_;
};

using ClientPtr = std::shared_ptr<const HttpClient>;

// Every failure is a transport error naming what could not be used; there is no fallback.
EngineResult<ClientPtr> build_client(const settings::EffectiveSettings& settings, const schema::TextMap& secrets,
                                     std::shared_ptr<CookieJar> jar, const TrustStoreLocation& trust = {});

// What shapes a cached client. The secrets a client embeds are kept as they are, so that two
// keys are equal only when the client would be byte for byte the same.
struct ClientKey {
    bool use_jar = false;
    bool insecure = false;
    bool follow_redirects = true;
    std::uint32_t max_redirects = 10;
    bool use_os_trust_store = false;
    std::string embedded_secrets;
    schema::HttpVersion http_version = schema::HttpVersion::Auto;
    std::optional<std::string> proxy_url;
    std::optional<std::string> no_proxy;
    std::optional<std::string> proxy_user;
    std::optional<std::string> ca_bundle_path;

    static ClientKey of(const settings::EffectiveSettings& settings, const schema::TextMap& secrets, bool use_jar);
    bool operator==(const ClientKey&) const = default;
};

}  // namespace morvane::engine::protocol::http
