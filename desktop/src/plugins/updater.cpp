/*
 * Finds, fetches and installs a newer release of the app. A check reads the feed, holds its
 * version against the one in the package's signature and remembers the release; a download fetches
 * that package and keeps it once its signature verifies; an install writes the kept bytes over the
 * AppImage. The steps build on each other in that order, and one that finds nothing left by the
 * step before fails with a message. The remembered release and package are shared under a mutex,
 * which is not held during network requests.
 */
#include "plugins/updater.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "morvane/engine/run_on.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/json_text.hpp"
#include "plugins/fetch.hpp"
#include "plugins/plugins.hpp"

namespace morvane::desktop::plugins {

using schema::Error;
using schema::Result;

namespace {

// Chosen at compile time; it has to match a member name under the feed's "platforms" exactly.
std::string platform_key() {
#if defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

}  // namespace

// The version, an entry for the platform and an HTTPS address are required. The date and notes
// stay empty when they are absent or not text.
Result<FeedRelease> parse_feed(std::string_view text, std::string_view platform) {
    Json feed = schema::parse_json_or_discarded(text);
    auto bad = [](std::string_view why) { return Error::format("The update feed is not usable: {}.", why); };
    if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string()) return bad("it has no version");
    FeedRelease out;
    out.version = feed["version"];
    // signed_version drops a leading v as well, so "v0.3.0" in the feed and "0.3.0" in the
    // signature compare equal as text.
    if (out.version.starts_with('v')) out.version.erase(0, 1);
    // check_feed parses this version again and dereferences the result without a test, so it
    // depends on this refusal.
    if (!SemVer::parse(out.version)) return bad("its version is not a semantic version");
    if (feed.contains("pub_date") && feed["pub_date"].is_string()) out.date = feed["pub_date"];
    if (feed.contains("notes") && feed["notes"].is_string()) out.notes = feed["notes"];
    // Points into `feed`, which therefore has to stay unchanged while the entry is in use.
    const Json* entry = nullptr;
    if (auto p = feed.find("platforms"); p != feed.end() && p->is_object())
        if (auto e = p->find(platform); e != p->end() && e->is_object()) entry = &*e;
    if (!entry) return bad(fmt::format("it has no package for {}", platform));
    out.url = entry->value("url", "");
    // Only an HTTPS download keeps the package private in transit; the signature guards it anyway.
    if (!out.url.starts_with("https://")) return bad("its package address is not an HTTPS address");
    // Text in neither accepted form leaves the signature empty without failing the feed; judging
    // it is left to the signature functions.
    std::string signature = entry->value("signature", "");
    if (signature.starts_with("untrusted comment:")) out.signature = std::move(signature);
    else if (auto decoded = decode_base64(signature)) out.signature = std::move(*decoded);
    return out;
}

namespace {

// The setting holds the base64 of a key file's text, so it is decoded once before the minisign
// parser sees it.
Result<MinisignKey> update_key(const UpdaterSettings& settings) {
    auto key_file = decode_base64(settings.pubkey);
    if (!key_file) return Error("the update key is not a minisign public key");
    return parse_minisign_key(*key_file);
}

}  // namespace

// Works on any signed bytes: signed_min_version passes the feed's text through it as the package.
Result<void> verify_package(const UpdaterSettings& settings, std::string_view signature, std::string_view package) {
    auto key = update_key(settings);
    if (!key) return std::move(key).error();
    return verify_minisign(*key, signature, package);
}

// Reads only the signature's comment and never sees the package; download_package checks that the
// bytes match.
Result<std::string> signed_version(const UpdaterSettings& settings, std::string_view signature) {
    auto key = update_key(settings);
    if (!key) return std::move(key).error();
    auto comment = signed_comment(*key, signature);
    if (!comment) return std::move(comment).error();
    constexpr std::string_view item = "version:";
    std::string_view rest = *comment;
    while (!rest.empty()) {
        // Cuts one word at a space or tab. For "timestamp:1 version:v0.3.0" the first end is 11
        // and 12 characters go; the next search finds no separator, so the end is clamped to 14
        // and the rest becomes empty. Doubled separators give empty words, which are skipped.
        const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        std::string_view word = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!word.starts_with(item)) continue;
        word.remove_prefix(item.size());
        if (word.starts_with('v')) word.remove_prefix(1);
        // A version item that does not parse ends the search; a later one is not tried.
        if (!SemVer::parse(std::string(word))) break;
        return std::string(word);
    }
    return Error("The update's signature names no version, so the version it would install is unknown.");
}

Result<std::optional<std::string>> signed_min_version(const UpdaterSettings& settings, std::string_view feed,
                                                      std::string_view signature) {
    // The signature is checked before the text is parsed, so an error means a bad key or
    // signature, while a signed feed without a usable "minVersion" gives an empty optional.
    if (auto verified = verify_package(settings, signature, feed); !verified) return std::move(verified).error();
    Json doc = schema::parse_json_or_discarded(feed);
    if (!doc.is_object()) return std::optional<std::string>();
    auto min = doc.find("minVersion");
    if (min == doc.end() || !min->is_string() || min->get<std::string>().empty()) return std::optional<std::string>();
    return std::optional<std::string>(min->get<std::string>());
}

namespace {

class Updater : public Plugin {
public:
    Updater() : Plugin("updater") {
        commands_.async("check", [this](Runtime& rt) { return check(rt); }, runtime_handle);
        commands_.async("download", [this](Runtime& rt) { return download(rt); }, runtime_handle);
        commands_.async("install", [this](Runtime& rt) { return install(rt); }, runtime_handle);
        commands_.async("download_and_install", [this](Runtime& rt) -> asio::awaitable<Result<void>> {
            // A failed download is answered as it is, and the install does not start.
            if (auto done = co_await download(rt); !done) co_return done;
            co_return co_await install(rt);
        }, runtime_handle);
    }

    void initialise(const AppContext& context) override {
        settings_ = context.updater;
        current_ = context.version;
    }

private:
    // Each waits for the network or the disk: off the runtime's threads.
    asio::awaitable<Result<Json>> check(Runtime& rt) {
        co_return co_await engine::run_on(rt.blocking(), [this] { return check_feed(); });
    }

    Result<Json> check_feed() {
        if (settings_.endpoints.empty()) return Error("No update feed is configured.");
        // Only the first endpoint is asked. The plain-HTTP setting covers the feed and its
        // signature file, while the package address must be HTTPS in any case.
        auto text = http_get(settings_.endpoints.front(), feed_limits, settings_.allow_http);
        if (!text) return std::move(text).error();
        auto release = parse_feed(*text, platform_key());
        if (!release) return std::move(release).error();
        // What the package is signed for is what installs: a feed naming a newer version over an
        // older signed package would otherwise take the app back.
        auto version = signed_version(settings_, release->signature);
        if (!version) return std::move(version).error();
        if (*version != release->version) {
            return Error::format("The update feed names version {}, but its package is signed as version {}.",
                                 release->version, *version);
        }
        // Zero means the same version and a negative result an older one: running 0.3.0, a feed
        // with 0.3.0 answers null and one with 0.3.1 goes on. A null answer leaves an earlier
        // pending release in place.
        if (SemVer::parse(release->version)->compare(current_) <= 0) return Json(nullptr);
        Json out = Json::object();
        out["available"] = true;
        out["currentVersion"] = app_version;
        out["version"] = release->version;
        out["date"] = release->date;
        out["body"] = release->notes;
        // Only a feed signed by the update key may name a minimum version.
        if (auto signature = http_get(settings_.endpoints.front() + ".minisig", feed_limits, settings_.allow_http)) {
            if (auto min = signed_min_version(settings_, *text, *signature); min && *min) out["minVersion"] = **min;
        }
        std::lock_guard lock(mutex_);
        pending_ = std::move(*release);
        // A package kept from an earlier check must not be installed as the release just found.
        package_.reset();
        return out;
    }

    asio::awaitable<Result<void>> download(Runtime& rt) {
        co_return co_await engine::run_on(rt.blocking(), [this] { return download_package(); });
    }

    Result<void> download_package() {
        // Asked first, so that a large package is not fetched where it could not be installed.
        if (auto supported = appimage(); !supported) return supported.error();
        std::optional<FeedRelease> release;
        {
            std::lock_guard lock(mutex_);
            // Copied out so that the lock is free during the download.
            release = pending_;
        }
        if (!release) return Error("Check for an update before downloading it.");
        auto bytes = http_get(release->url, package_limits);
        if (!bytes) return std::move(bytes).error();
        // Bytes that fail here are dropped and never reach package_, which is all that
        // install_package writes.
        if (auto verified = verify_package(settings_, release->signature, *bytes); !verified) return verified;
        std::lock_guard lock(mutex_);
        package_ = std::move(*bytes);
        return Result<void>();
    }

    asio::awaitable<Result<void>> install(Runtime& rt) {
        co_return co_await engine::run_on(rt.blocking(), [this] { return install_package(); });
    }

    Result<void> install_package() {
        auto target = appimage();
        if (!target) return target.error();
        // Held through the write, so a check or download on another thread cannot replace the
        // bytes halfway.
        std::lock_guard lock(mutex_);
        if (!package_) return Error("Download the update before installing it.");
        // The mode keeps the new AppImage executable.
        return schema::write_file_atomic(*target, *package_, 0755);
    }

    // Only an AppImage can be replaced in place.
    static Result<std::string> appimage() {
        // The AppImage runtime sets this variable to the path of the image file; an empty value
        // counts as unset.
        const char* path = std::getenv("APPIMAGE");
        if (!path || !*path) return Error("Updates can be installed in place only when Morvane runs from its AppImage.");
        return std::string(path);
    }

    UpdaterSettings settings_;
    SemVer current_;
    // Guards pending_ and package_. The settings and current version are read without it, as only
    // initialise writes them.
    std::mutex mutex_;
    std::optional<FeedRelease> pending_;
    std::optional<std::string> package_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater() { return std::make_unique<Updater>(); }

}  // namespace morvane::desktop::plugins
