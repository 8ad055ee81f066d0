/*
 * Supplies the application's fixed configuration and what is derived from it: the version, the
 * context, the updater settings, the per-user folders and the page's content security policy.
 * build_context parses the built-in version and fills an AppContext around the given assets, and
 * build_on_large_stack runs such a builder on a thread of its own. The updater settings also feed
 * the policy, whose connect-src is made from their endpoints, so a replaced feed has to be in the
 * settings before the policy is written.
 */
#include "lib/app_config.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>

namespace morvane::desktop {
namespace {

// The error text in build_on_large_stack names this size too; change both together.
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The public half of the key that signs release packages; its secret half stays with the
// release process, never with the program.
constexpr const char* update_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTgwQjM2OEMxNzdBMzEyNApSV1FrTVhvWGpEWUxXQzM2Zy9ieXZnYkNv"
    "ZzhCRGR0MnpCYm5tdGNUTEx1RFIvSzBrbDJoQ1NzOQo=";
constexpr const char* update_endpoint = "https://updates.morvane.dev/latest.json";

// Accepts a whole decimal number without a leading zero: "0" and "10" pass, while "", "01", "+1"
// and "1a" fail. from_chars reports a value too large for unsigned as an error, so nothing wraps
// round.
bool parse_number(std::string_view text, unsigned& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// An empty string does not count as digits.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Splits at the first '-' or '+'. For "0.1.0-preview.11" the core is "0.1.0" and the rest
// "-preview.11", which leaves "preview.11" as the pre-release.
Result<SemVer> SemVer::parse(std::string_view text) {
    auto fail = [&] { return Error::format("invalid version {}", text); };
    std::string_view core = text.substr(0, text.find_first_of("-+"));
    std::string_view rest = text.substr(core.size());
    // Build metadata is dropped before the pre-release is looked for, so the hyphen in "1.2.3+a-b"
    // does not start one.
    if (auto plus = rest.find('+'); plus != rest.npos) rest = rest.substr(0, plus);
    SemVer v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) == (dot == core.npos)) return fail();
        if (!parse_number(core.substr(0, dot), *parts[i])) return fail();
        core = dot == core.npos ? std::string_view() : core.substr(dot + 1);
    }
    if (rest.starts_with('-')) {
        v.pre_release = rest.substr(1);
        if (v.pre_release.empty()) return fail();
    }
    return v;
}

// Returns -1, 0 or 1. The three numbers decide first; the pre-release counts only when they are
// equal.
int SemVer::compare(const SemVer& o) const {
    for (auto [a, b] : {std::pair{major, o.major}, {minor, o.minor}, {patch, o.patch}})
        if (a != b) return a < b ? -1 : 1;
    if (pre_release == o.pre_release) return 0;
    if (pre_release.empty()) return 1;  // a release outranks its pre-releases
    if (o.pre_release.empty()) return -1;
    std::string_view a = pre_release, b = o.pre_release;
    // Walks both pre-releases one dot-separated identifier at a time until a pair differs or one
    // side runs out.
    while (!a.empty() && !b.empty()) {
        auto ia = a.substr(0, a.find('.')), ib = b.substr(0, b.find('.'));
        if (ia != ib) {
            bool na = all_digits(ia), nb = all_digits(ib);
            if (na && nb) {
                // Numbers are compared by length and then as text, so "preview.11" outranks
                // "preview.9" and a long run of digits cannot overflow.
                if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
                return ia < ib ? -1 : 1;
            }
            // A numeric identifier ranks below one with other characters: "1.0.0-1" comes before
            // "1.0.0-alpha".
            if (na != nb) return na ? -1 : 1;
            return ia < ib ? -1 : 1;
        }
        // The last identifier has no dot after it, and substr past the end would throw, so that
        // case yields an empty view.
        a = ia.size() == a.size() ? std::string_view() : a.substr(ia.size() + 1);
        b = ib.size() == b.size() ? std::string_view() : b.substr(ib.size() + 1);
    }
    // With all shared identifiers equal, the longer list wins: "alpha" comes before "alpha.1".
    return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
}

Result<AppContext> build_context(AssetProvider assets) {
    auto version = SemVer::parse(app_version);
    if (!version) return std::move(version).error();
    AppContext ctx;
    ctx.package = {product_name, app_version, "Morvane", "Morvane is a local-first desktop app for API requests.",
                   "morvane"};
    ctx.version = std::move(*version);
    ctx.identifier = app_identifier;
    ctx.dev_server = "http://localhost:1420";
    ctx.main_window = {"main", "index.html", product_name, {1280, 800}, {940, 640}, true};
    ctx.updater = {{update_endpoint}, update_pubkey};
    // Points at the compiled-in table; the context does not own it.
    ctx.permissions = &PermissionTable::compiled();
    ctx.assets = std::move(assets);
    return ctx;
}

// Both variables must be set and non-empty, and the address must start with one of the two
// accepted prefixes; otherwise the settings stay as they were. The loopback prefix ends in a
// colon, so a plain HTTP address needs an explicit port.
void apply_test_update_feed(UpdaterSettings& settings) {
    const char* feed = std::getenv("MORVANE_TEST_UPDATE_FEED");
    const char* key = std::getenv("MORVANE_TEST_UPDATE_PUBKEY");
    if (!feed || !*feed || !key || !*key) return;
    std::string_view url = feed;
    if (!url.starts_with("http://127.0.0.1:") && !url.starts_with("https://")) return;
    // Replaces the whole struct, so no built-in endpoint remains beside the test's, and plain HTTP
    // is allowed only when the feed itself uses it.
    settings = {{std::string(url)}, key, url.starts_with("http://")};
}

// allow_http is left out of the JSON.
Json updater_settings_json(const UpdaterSettings& settings) {
    Json out = Json::object();
    out["endpoints"] = settings.endpoints;
    out["pubkey"] = settings.pubkey;
    return out;
}

// Uses pthreads directly because std::thread has no way to set a stack size. `job` lives on the
// caller's stack and the new thread writes its result there, which holds only because of the join
// below.
Result<AppContext> build_on_large_stack(const std::function<Result<AppContext>()>& build) {
    struct Job {
        const std::function<Result<AppContext>()>* build;
        std::optional<Result<AppContext>> out;
    } job{&build, std::nullopt};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        // An exception must not leave a thread's start function. _Exit ends the process at once,
        // without running static destructors or atexit handlers.
        try {
            j->out.emplace((*j->build)());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the application context panicked while it was being created: %s\n", e.what());
            std::_Exit(101);
        }
        return nullptr;
    };
    int rc = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    // No thread ran, so job.out is still empty and must not be read.
    if (rc != 0) return Error("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    return std::move(*job.out);
}

}  // namespace morvane::desktop

#include <glib.h>
#include <openssl/evp.h>

namespace morvane::desktop {

// Only composes the path; it does not create the folder. The string belongs to GLib and is not
// freed here.
std::optional<std::filesystem::path> platform_app_data_dir(const std::string& identifier) {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return std::nullopt;
    return std::filesystem::path(base) / identifier;
}

std::optional<std::filesystem::path> platform_home_dir() {
    const char* home = g_get_home_dir();
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home);
}

namespace {

// 'sha256-…' sources for the inline scripts of our own entry document, in order.
std::string inline_script_sources(std::string_view document) {
    // A browser hashes the exact text between the tags, whitespace included, so `document` must be
    // byte for byte what the page is served.
    std::string out;
    for (std::size_t at = document.find("<script"); at != std::string_view::npos; at = document.find("<script", at)) {
        std::size_t open_end = document.find('>', at);
        // A missing '>' is carried over as npos, so the one check below ends the scan for an
        // unclosed tag as well as for a missing end tag.
        std::size_t close = open_end == std::string_view::npos ? open_end : document.find("</script>", open_end);
        if (close == std::string_view::npos) break;
        std::string_view tag = document.substr(at, open_end - at);
        std::string_view code = document.substr(open_end + 1, close - open_end - 1);
        // Moves on before any `continue`; otherwise the loop would find the same tag for ever. The
        // closing tag itself does not match "<script" because of its slash.
        at = close;
        // Scripts loaded by address are left to the policy's 'self' source.
        if (tag.find("src=") != std::string_view::npos) continue;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_Digest(code.data(), code.size(), digest, &size, EVP_sha256(), nullptr) != 1) continue;
        // Base64 turns every 3 bytes into 4 characters, and EVP_EncodeBlock adds a terminating
        // NUL, hence the extra byte. A 32-byte SHA-256 digest gives 44 characters; the returned
        // length leaves out the NUL.
        unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
        int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
        out += fmt::format(" 'sha256-{}'", std::string_view(reinterpret_cast<const char*>(encoded), length));
    }
    return out;
}

}  // namespace

// Builds the source lists first and then joins them into one header value, as "name sources; name
// sources".
std::string page_content_security_policy(const UpdaterSettings& updater, std::string_view entry_document) {
    std::string connect = "'self'";
    for (const auto& endpoint : updater.endpoints) {
        // scheme://host of the feed address
        auto host_end = endpoint.find('/', endpoint.find("://") + 3);
        connect += " " + endpoint.substr(0, host_end);
    }
    const std::pair<const char*, std::string> directives[] = {
        {"default-src", "'self'"},
        {"script-src", "'self'" + inline_script_sources(entry_document)},
        // The code editor and the component kit set inline styles.
        {"style-src", "'self' 'unsafe-inline' http: https:"},
        {"img-src", "'self' data: blob: http: https:"},
        {"font-src", "'self' data: http: https:"},
        {"media-src", "'self' data: blob:"},
        {"connect-src", connect},
        {"worker-src", "'self' blob:"},
        {"frame-src", "'self' blob: data:"},
        {"object-src", "'none'"},
        {"base-uri", "'self'"},
        {"form-action", "'none'"},
    };
    std::string policy;
    for (const auto& [name, sources] : directives) {
        if (!policy.empty()) policy += "; ";
        policy += fmt::format("{} {}", name, sources);
    }
    return policy;
}

}  // namespace morvane::desktop
