/*
 * Keeps the send options and picks the client each send goes through. A send whose client settings
 * are all the global ones gets one of two clients built ahead, with or without the shared cookie
 * jar; any other send goes through a small list of built clients, searched by key and ordered by
 * last use. The options, the ready clients and the list each have a mutex of their own, and no
 * method here holds two of them at once.
 */
#include <morvane/engine/protocol/http/http_protocol.hpp>

#include <algorithm>

namespace morvane::engine::protocol::http {

HttpProtocol::HttpProtocol(boost::asio::any_io_executor executor, TrustStoreLocation trust,
                           std::uint64_t body_ceiling)
    : trust_(std::move(trust)),
      body_ceiling_(body_ceiling),
      multi_(std::move(executor)),
      jar_(std::make_shared<CookieJar>()),
      own_less_(settings::EffectiveSettings::resolve(std::nullopt, {}, options_)) {
    // Runs in the body, once the members are initialised, because build_defaults reads `trust_`
    // and `jar_`.
    defaults_ = build_defaults(options_);
}

HttpProtocol::~HttpProtocol() = default;

HttpProtocol::Defaults HttpProtocol::build_defaults(const settings::SendOptions& options) const {
    const auto settings = settings::EffectiveSettings::resolve(std::nullopt, {}, options);
    auto make = [&](std::shared_ptr<CookieJar> jar) {
        auto built = build_client(settings, {}, std::move(jar), trust_);
        // Kept, not replaced by a plain client: a send that would use it reports the failure.
        if (!built) return DefaultClient{nullptr, std::move(built).error()};
        return DefaultClient{std::move(built).value(), std::nullopt};
    };
    return {make(jar_), make(nullptr)};
}

settings::SendOptions HttpProtocol::options() const {
    std::shared_lock lock(options_mutex_);
    return options_;
}

void HttpProtocol::set_options(settings::SendOptions options) {
    // Built before any lock is taken, so sends wait only for the swap and not for two client
    // builds.
    Defaults fresh = build_defaults(options);
    {
        std::unique_lock lock(defaults_mutex_);
        defaults_ = std::move(fresh);
    }
    {
        std::lock_guard lock(cache_mutex_);
        cache_.clear();
    }
    // Resolved while `options` still holds its value, since it is moved away below; both members
    // then change under one lock and always match.
    settings::EffectiveSettings own_less = settings::EffectiveSettings::resolve(std::nullopt, {}, options);
    std::unique_lock lock(options_mutex_);
    options_ = std::move(options);
    own_less_ = std::move(own_less);
}

settings::EffectiveSettings HttpProtocol::unlayered(const std::optional<schema::SendSettings>& own) const {
    // Read in place: a copy of the options cost every send their proxy and TLS settings twice over.
    std::shared_lock lock(options_mutex_);
    // Most sends carry no settings of their own: theirs are resolved once, as the options change.
    if (!own) return own_less_;
    return settings::EffectiveSettings::resolve(own, {}, options_);
}

std::size_t HttpProtocol::cached_clients() const {
    std::lock_guard lock(cache_mutex_);
    return cache_.size();
}

EngineResult<ClientPtr> HttpProtocol::client_for(const schema::Request& request,
                                                 const settings::EffectiveSettings& settings,
                                                 const schema::TextMap& secrets) {
    const bool use_jar = settings.cookies && request.useCookieJar.value_or(true);
    using settings::SettingSource;
    // The timeout and the response cap are not asked about: they are set on each transfer, not on
    // the client, so a send that changes only those still gets a ready client.
    if (!settings.proxy && !settings.tls && settings.insecure.source == SettingSource::Global &&
        settings.followRedirects.source == SettingSource::Global &&
        settings.maxRedirects.source == SettingSource::Global && settings.httpVersion.source == SettingSource::Global) {
        std::shared_lock lock(defaults_mutex_);
        const DefaultClient& chosen = use_jar ? defaults_.with_jar : defaults_.without_jar;
        if (chosen.error) return *chosen.error;
        return chosen.client;
    }

    ClientKey key = ClientKey::of(settings, secrets, use_jar);
    // Call it only with `cache_mutex_` held: it walks the shared list, and its iterator is good
    // only under that lock.
    auto find = [&] { return std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e.first == key; }); };
    {
        std::lock_guard lock(cache_mutex_);
        if (auto hit = find(); hit != cache_.end()) {
            // Moving the hit to the front keeps the list in order of last use, which the trimming
            // below relies on.
            cache_.splice(cache_.begin(), cache_, hit);
            return cache_.front().second;
        }
    }
    // Built without the lock, so a slow build holds up no other send; a failed one is not cached
    // and is tried again next time.
    auto built = build_client(settings, secrets, use_jar ? jar_ : nullptr, trust_);
    if (!built) return built;
    std::lock_guard lock(cache_mutex_);
    // Another send may have built the same client meanwhile; the first one cached stays.
    if (find() != cache_.end()) return built;
    cache_.emplace_front(std::move(key), built.value());
    if (cache_.size() > client_cache_size) cache_.resize(client_cache_size);
    return built;
}

}  // namespace morvane::engine::protocol::http
