/*
 * Turns the settings in force, together with the host's secrets, into a reusable HTTP client, and
 * copies that client's choices onto libcurl handles. build_client checks certificates, keys and
 * the proxy URL first, so a bad setting comes back as a transport error before a handle is
 * touched. apply then sets up an easy handle from the finished client, lending it pointers into
 * the client's own PEM text. ClientKey::of flattens the same settings and secrets into a value
 * that tells one configuration from another. Apart from these, refused_scheme picks out URLs whose
 * scheme is neither http nor https.
 */
#include <morvane/engine/protocol/http/client.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include <morvane/engine/url_reader.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <morvane/engine/text.hpp>
#include <morvane/schema/named_file.hpp>

namespace morvane::engine::protocol::http {

namespace {

EngineError transport(std::string message) { return EngineError(EngineError::Transport{std::move(message)}); }

// Names both the setting and the reference it holds, so the user can tell a missing secret from a
// misspelt reference.
std::string missing_secret(std::string_view field, std::string_view reference) {
    return fmt::format("{} references the secret \"{}\", which the host did not provide \u2014 add it to the keychain "
                       "(or check the reference name)",
                       field, reference);
}

// Takes the oldest entry in OpenSSL's per-thread error queue, usually the root cause, and drops
// the rest. The fallback is used when the queue is empty, so callers clear the queue before the
// operation they want explained.
std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place without copying them, so the text must outlive it.
Bio memory_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Some PEM certificates, or the parser's complaint.
std::optional<std::string> pem_certificates_problem(std::string_view pem) {
    // Errors left by earlier OpenSSL work on this thread would otherwise be reported as this
    // file's problem.
    ERR_clear_error();
    Bio bio = memory_bio(pem);
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (infos == nullptr) return openssl_error("the file holds no PEM data");
    int certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        // An entry may hold just a key or a revocation list, so entries with a certificate are
        // counted rather than the stack's size.
        if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++certificates;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (certificates == 0) return std::string("no certificate found");
    return std::nullopt;
}

// Checks that one PEM text holds a certificate and the private key that matches it; nothing is
// returned when it does. Finding a mismatch here gives a clear message instead of a failed
// handshake later.
std::optional<std::string> identity_problem(std::string_view pem) {
    ERR_clear_error();
    Bio cert_bio = memory_bio(pem);
    X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) return "no certificate found: " + openssl_error("no PEM certificate");
    // A fresh BIO starts again at the top, because reading the certificate consumed the first one.
    // The key may therefore stand before or after the certificate.
    Bio key_bio = memory_bio(pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    std::optional<std::string> problem;
    if (key == nullptr) {
        problem = "no private key found: " + openssl_error("no PEM private key");
    } else if (X509_check_private_key(cert, key) != 1) {
        problem = "the private key does not belong to the certificate";
    }
    // Reached on success and on both key failures; freeing a null key does nothing.
    EVP_PKEY_free(key);
    X509_free(cert);
    ERR_clear_error();
    return problem;
}

// The error text is written only when the result is empty. The size limit is the one for document
// files.
std::optional<std::string> read_file(const std::string& path, std::string& error) {
    auto bytes = schema::read_named_file(path, schema::max_document_file_bytes);
    if (!bytes) {
        error = bytes.error().message;
        return std::nullopt;
    }
    return std::move(*bytes);
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

std::optional<std::string> proxy_url_problem(const std::string& url) {
    if (auto refused = authority_problem(url)) return refused;
    CURLU* parsed = curl_url();
    std::optional<std::string> problem;
    if (CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
        problem = curl_url_strerror(rc);
    } else {
        char* scheme = nullptr;
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
        const std::string_view s = scheme ? scheme : "";
        if (s != "http" && s != "https" && s != "socks4" && s != "socks4a" && s != "socks5" && s != "socks5h") {
            problem = fmt::format("the scheme {} is not a proxy scheme", s);
        }
        // The view used in the message above points into this string, so it is freed only after
        // the message is built.
        curl_free(scheme);
    }
    curl_url_cleanup(parsed);
    return problem;
}

// Http2 speaks HTTP/2 at once on a plain connection, with no upgrade step. Auto offers HTTP/2 over
// TLS and stays with HTTP/1.1 on plain http.
long curl_version_of(schema::HttpVersion version) {
    switch (version) {
        case schema::HttpVersion::Http1: return CURL_HTTP_VERSION_1_1;
        case schema::HttpVersion::Http2: return CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
        case schema::HttpVersion::Auto: break;
    }
    return CURL_HTTP_VERSION_2TLS;
}

// Appends the reference and its value, each ended by 0xFF, a byte that valid UTF-8 never contains,
// so neighbouring parts cannot run together. Reference "pw" with value "abc" adds pw, 0xFF, abc,
// 0xFF; a reference with no secret adds two 0xFF after its name, and no reference adds nothing.
void append_secret(std::string& out, const std::optional<std::string>& reference, const schema::TextMap& secrets) {
    if (!reference) return;
    out += *reference;
    out += '\xFF';
    if (auto it = secrets.find(*reference); it != secrets.end()) out += it->second;
    out += '\xFF';
}

}  // namespace

std::optional<std::string> refused_scheme(const std::string& url, UrlSource source) {
    // RFC 3986: a letter, then letters, digits, "+", "-" or ".", ended by the first colon. The
    // client's own guess would read "mailto:x@host" as a user "mailto" at that host.
    const std::string_view text(url);
    // A text that does not begin with a letter, such as "/path" or "//host", has no scheme to
    // refuse. The cast matters because isalpha is undefined for negative char values.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    const auto stop = std::find_if(text.begin(), text.end(), [](char c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return !letter && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.';
    });
    // Some other character ended the run first, as the slash does in "example.com/a:b", so the
    // later colon does not mark a scheme.
    if (stop == text.end() || *stop != ':') return std::nullopt;
    const std::size_t end = static_cast<std::size_t>(stop - text.begin());
    // Typed, "localhost:8080/x" names a host and its port; a Location is a URI reference.
    if (source == UrlSource::Typed && end + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[end + 1])))
        return std::nullopt;
    const std::string_view scheme = text.substr(0, end);
    if (equals_ignoring_ascii_case(scheme, "http") || equals_ignoring_ascii_case(scheme, "https")) return std::nullopt;
    return ascii_lowercase(scheme);
}

EngineError refused_scheme_error(std::string_view scheme) {
    return EngineError(EngineError::Http{
        fmt::format("the URL scheme \"{}\" cannot be sent \u2014 only http and https are allowed", scheme)});
}

// The handle keeps pointers into this client, so the client must outlive its use of them. With
// `tls` false, the roots and the client identity are left unset.
void HttpClient::apply(CURL* easy, bool tls, bool cookie_engine_on) const {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A URL or a redirect must never reach the local files or raw services of other schemes.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, allowed_schemes);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, allowed_schemes);
    // libcurl never follows a redirect by itself, even when follow_redirects_ is set; that flag is
    // not read here.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, http_version_);
    // Keeps a proxy's answer to CONNECT out of the headers delivered for the real response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // insecure_ drops both checks together: the certificate chain, and the match between
    // certificate and host name, which is what 2 demands.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, insecure_ ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, insecure_ ? 0L : 2L);
    if (tls) {
        // The roots live as long as this client, so the client's library need not copy them.
        curl_blob roots{const_cast<char*>(roots_pem_.data()), roots_pem_.size(), CURL_BLOB_NOCOPY};
        // libcurl copies the small blob struct but not the bytes it points to, so the struct may
        // be a local.
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
        // Null replaces the directory libcurl may have been built with, so system certificates
        // count only when the setting asked for them.
        curl_easy_setopt(easy, CURLOPT_CAPATH, os_certificates_ ? os_certificates_->c_str() : nullptr);
    }
    if (tls && identity_pem_) {
        // One text holds both certificate and key, so the same blob serves both options, and each
        // finds its own PEM block.
        curl_blob identity{const_cast<char*>(identity_pem_->data()), identity_pem_->size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &identity);
        curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
        curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &identity);
    }
    if (proxy_) {
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy_->url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy_->no_proxy.c_str());
        if (proxy_->basic) {
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            // Passed apart from the URL, so a name or password containing ":" or "@" needs no
            // escaping.
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy_->basic->first.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy_->basic->second.c_str());
        }
    }
    if (jar_) jar_->attach(easy, cookie_engine_on);
}

void HttpClient::resume(CURL* easy) const {
    if (jar_) jar_->attach(easy, true);
}

// Atomic, so threads asking at once get different numbers. The first is 1, which leaves 0 free.
std::uint64_t HttpClient::next_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// The first problem found ends the build with a transport error, so a client is returned only when
// every check has passed.
EngineResult<ClientPtr> build_client(const settings::EffectiveSettings& settings, const schema::TextMap& secrets,
                                     std::shared_ptr<CookieJar> jar, const TrustStoreLocation& trust) {
    auto client = std::make_shared<HttpClient>();
    client->insecure_ = settings.insecure.value;
    client->follow_redirects_ = settings.followRedirects.value;
    client->max_redirects_ = settings.maxRedirects.value;
    client->http_version_ = curl_version_of(settings.httpVersion.value);
    client->roots_pem_ = builtin_roots_pem();

    if (settings.caBundleRefused) return transport(*settings.caBundleRefused);
    if (settings.tls) {
        const schema::TlsSettings& tls = settings.tls->value;
        if (tls.useOsTrustStore.value_or(false)) client->os_certificates_ = trust.os_certificates;
        if (tls.caBundlePath && !tls.caBundlePath->empty()) {
            const std::string& path = *tls.caBundlePath;
            std::string error;
            auto pem = read_file(path, error);
            if (!pem) return transport(fmt::format("cannot read CA bundle {}: {}", path, error));
            if (auto problem = pem_certificates_problem(*pem)) {
                return transport(fmt::format("CA bundle {} is not valid PEM: {}", path, *problem));
            }
            client->extended_roots_.reserve(client->roots_pem_.size() + 1 + pem->size());
            client->extended_roots_ = client->roots_pem_;
            // Keeps the last END line of the built-in roots and the first BEGIN line of the bundle
            // apart. The bundle adds to the built-in roots and does not replace them.
            client->extended_roots_ += '\n';
            client->extended_roots_ += *pem;
            client->roots_pem_ = client->extended_roots_;
        }
        // Both or neither: past this check, a certificate reference guarantees the key reference
        // that is dereferenced below.
        if (tls.clientCertRef.has_value() != tls.clientKeyRef.has_value()) {
            return transport("mTLS needs both tls.clientCertRef and tls.clientKeyRef \u2014 one was set without the other");
        }
        if (tls.clientCertRef) {
            auto cert = secrets.find(*tls.clientCertRef);
            if (cert == secrets.end()) return transport(missing_secret("tls.clientCertRef", *tls.clientCertRef));
            auto key = secrets.find(*tls.clientKeyRef);
            if (key == secrets.end()) return transport(missing_secret("tls.clientKeyRef", *tls.clientKeyRef));
            std::string identity = cert->second;
            // Without a line break, the key's BEGIN line would join the certificate's END line and
            // the PEM could not be read.
            if (identity.empty() || identity.back() != '\n') identity += '\n';
            identity += key->second;
            if (auto problem = identity_problem(identity)) {
                return transport(fmt::format("client certificate is not usable: {}", *problem));
            }
            client->identity_pem_ = std::move(identity);
        }
    }

    if (settings.proxy) {
        const schema::ProxySettings& proxy = settings.proxy->value;
        if (auto problem = proxy_url_problem(proxy.url)) {
            // The message may be shown or logged, so the user and password part of the URL is
            // hidden.
            return transport(fmt::format("proxy URL \"{}\" is not usable: {}", userinfo_hidden(proxy.url), *problem));
        }
        HttpClient::Proxy configured{proxy.url, "", std::nullopt};
        if (proxy.noProxy && !blank(*proxy.noProxy)) configured.no_proxy = *proxy.noProxy;
        if (proxy.auth) {
            auto password = secrets.find(proxy.auth->passwordRef);
            if (password == secrets.end()) return transport(missing_secret("proxy.auth.passwordRef", proxy.auth->passwordRef));
            configured.basic.emplace(proxy.auth->username, password->second);
        }
        client->proxy_ = std::move(configured);
    }

    client->jar_ = std::move(jar);
    return ClientPtr(std::move(client));
}

// Secret values go in beside their references, so changing a password under the same name gives a
// different key. The jar itself is not part of the key, only whether one is used.
ClientKey ClientKey::of(const settings::EffectiveSettings& settings, const schema::TextMap& secrets, bool use_jar) {
    ClientKey key;
    key.use_jar = use_jar;
    key.insecure = settings.insecure.value;
    key.follow_redirects = settings.followRedirects.value;
    key.max_redirects = settings.maxRedirects.value;
    key.http_version = settings.httpVersion.value;
    if (settings.proxy) {
        const auto& proxy = settings.proxy->value;
        key.proxy_url = proxy.url;
        key.no_proxy = proxy.noProxy;
        if (proxy.auth) {
            key.proxy_user = proxy.auth->username;
            append_secret(key.embedded_secrets, proxy.auth->passwordRef, secrets);
        }
    }
    if (settings.tls) {
        const auto& tls = settings.tls->value;
        key.use_os_trust_store = tls.useOsTrustStore.value_or(false);
        key.ca_bundle_path = tls.caBundlePath;
        append_secret(key.embedded_secrets, tls.clientCertRef, secrets);
        append_secret(key.embedded_secrets, tls.clientKeyRef, secrets);
    }
    return key;
}

}  // namespace morvane::engine::protocol::http
