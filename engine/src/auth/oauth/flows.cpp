/*
 * Runs two kinds of OAuth sign-in: a browser redirect caught on a loopback port, and a device code
 * polled until it is approved. Each has a begin, which stores a Flow in the flows table under a
 * random handle, and an await, which claims that entry, waits, and turns the result into a token.
 * A redirect or a cancel reaches the await through the flow's one-slot channel. flows_mutex guards
 * the table and is released before a coroutine suspends. An await must name the sender given to
 * its begin, and it removes its entry when it finishes.
 */
#include <morvane/engine/auth/oauth.hpp>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "auth/oauth/listener.hpp"
#include "auth/oauth/state.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::oauth {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using schema::Json;

namespace {

std::string sender_text(const std::optional<std::string>& sender) {
    return sender ? fmt::format("'{}'", *sender) : std::string("none");
}

EngineError sender_mismatch(std::string_view kind, const std::optional<std::string>& begun,
                            const std::optional<std::string>& awaited) {
    return auth_error(fmt::format(
        "this {} sign-in was begun for sender {} and cannot be completed for sender {} — await it with the sender "
        "given to the begin",
        kind, sender_text(begun), sender_text(awaited)));
}

// Adds seconds to now but stops at the clock's maximum, since the count can come from a server
// reply and would otherwise overflow. A count of 600 gives now plus ten minutes; one at or beyond
// the remaining room gives max(), in effect no expiry.
Clock::time_point later(Clock::time_point now, std::uint64_t seconds) {
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

struct Configured {
    schema::OAuthConfig config;
    Resolved resolved;
};

// The configuration a sign-in begins with, which must name `endpoint`.
asio::awaitable<EngineResult<Configured>> configure(OAuthAuthResolver& resolver, const schema::AuthProvider& provider,
                                                    const ResolveContext& context,
                                                    std::optional<std::string> Endpoints::*endpoint,
                                                    std::string_view missing) {
    auto config = oauth_config(provider);
    if (!config) co_return std::move(config).error();
    auto resolved = co_await resolver.resolve_config(provider, *config, context);
    if (!resolved) co_return std::move(resolved).error();
    // endpoint selects the member of Endpoints that must be set, which lets both begins share this
    // check. missing is a format string with one placeholder for the provider's name, and needs
    // fmt::runtime because it is not a compile-time constant.
    if (!(resolved->endpoints.*endpoint)) co_return auth_error(fmt::format(fmt::runtime(missing), provider.name));
    co_return Configured{std::move(*config), std::move(*resolved)};
}

}  // namespace

// Leaves why in the channel for a present or later await. The slot holds one result, so if a
// redirect has already filled it, the send fails without effect and the earlier result stands.
void OAuthAuthResolver::Impl::end_flow(Flow& flow, FlowOutcome why) {
    flow.outcome->try_send(boost::system::error_code(), std::move(why));
    if (auto* code = std::get_if<CodeFlow>(&flow.kind); code && code->listener) code->listener->stop();
}

// The caller must hold flows_mutex. Awaited flows are passed over, since their await keeps its own
// time limit and removes the entry itself. Expired entries stay in the table until a begin, an
// await or pending_flows calls this.
void OAuthAuthResolver::Impl::drop_expired_locked(Clock::time_point now) {
    for (auto it = flows.begin(); it != flows.end();) {
        if (!it->second.awaited && now >= it->second.deadline) {
            end_flow(it->second, FlowOutcome{FlowOutcome::Kind::Ended, {}});
            it = flows.erase(it);
        } else {
            ++it;
        }
    }
}

void OAuthAuthResolver::clear() {
    {
        std::lock_guard lock(impl_->refresh_mutex);
        impl_->refresh_tokens.clear();
    }
    // An awaited flow belongs to its await, which a save elsewhere must not end; a cancel still can.
    std::vector<Flow> dropped;
    {
        std::lock_guard lock(impl_->flows_mutex);
        for (auto it = impl_->flows.begin(); it != impl_->flows.end();) {
            if (it->second.awaited) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->second));
            it = impl_->flows.erase(it);
        }
    }
    for (Flow& flow : dropped) {
        Impl::end_flow(flow, FlowOutcome{FlowOutcome::Kind::Refused, std::string(cancelled_text)});
    }
}

// Removes the entry whether or not it is awaited. A running await keeps its own pointer to the
// channel, so it still gets the refusal. False means the handle is not in the table, for example
// because the sign-in has finished.
bool OAuthAuthResolver::cancel_flow(std::string_view flow_id) {
    std::optional<Flow> taken;
    {
        std::lock_guard lock(impl_->flows_mutex);
        auto node = impl_->flows.extract(std::string(flow_id));
        if (node) taken = std::move(node.mapped());
    }
    if (!taken) return false;
    Impl::end_flow(*taken, FlowOutcome{FlowOutcome::Kind::Refused, std::string(cancelled_text)});
    return true;
}

// Counts awaited flows as well as unclaimed ones, after removing the expired.
std::size_t OAuthAuthResolver::pending_flows() {
    std::lock_guard lock(impl_->flows_mutex);
    impl_->drop_expired_locked(Clock::now());
    return impl_->flows.size();
}

std::size_t OAuthAuthResolver::awaited_flows() {
    std::lock_guard lock(impl_->flows_mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->flows.begin(), impl_->flows.end(), [](const auto& entry) { return entry.second.awaited; }));
}

asio::awaitable<EngineResult<PendingAuthorization>> OAuthAuthResolver::begin_authorization(
    const schema::AuthProvider& provider, const ResolveContext& context) {
    // The frame's own reference keeps the shared state alive while this coroutine is suspended.
    const std::shared_ptr<Impl> impl = impl_;
    auto configured = co_await configure(*this, provider, context, &Endpoints::authorization_url,
                                         "OAuth provider '{}' has no authorization endpoint — set config.oauth.issuer "
                                         "for discovery, or config.oauth.authorizationUrl explicitly");
    if (!configured) co_return std::move(configured).error();
    const schema::OAuthConfig* config = &configured->config;
    Resolved* resolved = &configured->resolved;
    const std::string state = random_token(24);
    std::optional<std::string> verifier;
    std::string challenge;
    // PKCE is on unless the config turns it off. The verifier stays in the flow for the token
    // request, and the browser URL carries only its SHA-256 digest in base64url.
    if (config->pkce.value_or(true)) {
        verifier = random_token(48);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(verifier->data()), verifier->size(), digest);
        challenge = base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    }
    const std::string path = normalize_path(config->redirectPath.value_or("/callback"));
    // Port 0 asks the system for a free port, which local_endpoint reports further down. The
    // redirect URI must be built from that port and not from this value.
    const std::uint16_t port = config->redirectPort.value_or(0);

    tcp::acceptor acceptor(asio::make_strand(co_await asio::this_coro::executor));
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    acceptor.open(at.protocol(), ec);
    // The last sign-in's connections linger on a fixed port for a minute after it closed them.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        co_return auth_error(fmt::format("OAuth provider '{}': could not listen on 127.0.0.1:{} for the sign-in "
                                         "redirect: {}",
                                         provider.name, port, ec.message()));
    }
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) co_return auth_error(fmt::format("OAuth: loopback listener has no address: {}", ec.message()));
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", local.port(), path);

    // Room for one result means a redirect that arrives before the await is kept until the await
    // picks it up.
    auto outcome = std::make_shared<OutcomeChannel>(acceptor.get_executor(), 1);
    // A weak pointer, so the listener's callback does not keep the channel alive. Once the flow
    // and its await have let go of the channel, a late result is dropped.
    std::weak_ptr<OutcomeChannel> to(outcome);
    auto listener = RedirectListener::start(std::move(acceptor), state, impl->options.flow_lifetime,
                                            impl->options.read_timeout, [to](FlowOutcome result) {
                                                if (auto channel = to.lock()) {
                                                    channel->try_send(boost::system::error_code(), std::move(result));
                                                }
                                            });

    Form pairs{{"response_type", "code"},
               {"client_id", resolved->client_id},
               {"redirect_uri", redirect_uri},
               {"state", state}};
    if (resolved->scope) pairs.emplace_back("scope", *resolved->scope);
    if (resolved->audience) pairs.emplace_back("audience", *resolved->audience);
    if (verifier) {
        pairs.emplace_back("code_challenge", challenge);
        pairs.emplace_back("code_challenge_method", "S256");
    }
    for (const auto& [name, value] : resolved->extra_params) pairs.emplace_back(name, value);

    // The handle is separate from state: it names the flow for the caller, while state travels
    // through the browser to the listener.
    const std::string handle = random_token(16);
    // Built before the Flow, because constructing that moves *resolved away.
    const std::string url = with_query(*resolved->endpoints.authorization_url, pairs);
    const Clock::time_point now = Clock::now();
    Flow flow{CodeFlow{std::move(*resolved), redirect_uri, context.sender, std::move(verifier), listener},
              now + impl->options.flow_lifetime, outcome};
    {
        std::lock_guard lock(impl->flows_mutex);
        impl->drop_expired_locked(now);
        // insert_or_assign would overwrite an entry with the same handle, so such an entry is
        // ended first.
        if (auto old = impl->flows.find(handle); old != impl->flows.end()) {
            Impl::end_flow(old->second, FlowOutcome{FlowOutcome::Kind::Ended, {}});
        }
        impl->flows.insert_or_assign(handle, std::move(flow));
    }
    const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(impl->options.flow_lifetime).count();
    co_return PendingAuthorization{handle, url, redirect_uri, static_cast<std::uint64_t>(lifetime)};
}

namespace {

// Marks the flow under the handle as awaited and hands out what the await needs; the flow
// stays in the table, so a cancel still finds it.
template <class Kind>
std::optional<std::pair<Kind, Flow*>> claim(std::map<std::string, Flow>& flows, const std::string& handle) {
    // An unknown handle and one already awaited give the same answer, so a second await on a
    // running flow is turned away.
    const auto found = flows.find(handle);
    if (found == flows.end() || found->second.awaited) return std::nullopt;
    Kind* kind = std::get_if<Kind>(&found->second.kind);
    if (!kind) {
        flows.erase(found);
        return std::nullopt;
    }
    // The Kind is a copy, but the pointer leads into the table and may be used only while the
    // caller still holds flows_mutex. The caller sets awaited through it once the sender matches.
    return std::pair<Kind, Flow*>(*kind, &found->second);
}

}  // namespace

asio::awaitable<EngineResult<AuthOutcome>> OAuthAuthResolver::await_authorization(const schema::AuthProvider& provider,
                                                                                  std::string flow_id,
                                                                                  std::optional<std::string> sender) {
    const std::shared_ptr<Impl> impl = impl_;
    std::optional<CodeFlow> flow;
    std::shared_ptr<OutcomeChannel> outcome;
    Clock::time_point deadline;
    std::optional<EngineError> refused;
    {
        std::lock_guard lock(impl->flows_mutex);
        impl->drop_expired_locked(Clock::now());
        if (auto claimed = claim<CodeFlow>(impl->flows, flow_id)) {
            // A mismatch leaves awaited false, so the flow can still be claimed by an await with
            // the right sender.
            if (claimed->first.sender != sender) {
                refused = sender_mismatch("browser", claimed->first.sender, sender);
            } else {
                // From here the expiry sweep and clear leave the entry alone and another await is
                // refused, but cancel_flow can still take it.
                claimed->second->awaited = true;
                flow = std::move(claimed->first);
                outcome = claimed->second->outcome;
                deadline = claimed->second->deadline;
            }
        }
    }
    if (refused) co_return std::move(*refused);
    if (!flow) {
        co_return auth_error(fmt::format(
            "no browser sign-in is pending for handle '{}' (it may have completed, timed out, or been cancelled)",
            flow_id));
    }
    // Comparing the channel confirms that the entry is still this flow; a cancel may have removed
    // it already. The listener is stopped after the lock is released.
    const auto finish = [&] {
        {
            std::lock_guard lock(impl->flows_mutex);
            if (auto found = impl->flows.find(flow_id); found != impl->flows.end() && found->second.outcome == outcome) {
                impl->flows.erase(found);
            }
        }
        flow->listener->stop();
    };

    std::optional<FlowOutcome> got;
    // A result that came in before this await is taken at once, with no timer armed.
    outcome->try_receive([&](boost::system::error_code, FlowOutcome result) { got = std::move(result); });
    if (!got) {
        const Clock::time_point now = Clock::now();
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline > now ? deadline - now : Clock::duration{});
        // The || operator ends with the first side to succeed and cancels the other: index 0 is
        // the channel, 1 the deadline. as_tuple turns errors into values; a thrown one would count
        // as a failure and leave the operator waiting for the other side.
        auto waited = co_await (outcome->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (waited.index() == 0) {
            auto [ec, result] = std::get<0>(std::move(waited));
            got = ec ? FlowOutcome{} : std::move(result);
        }
    }
    finish();
    if (!got) {
        const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(impl->options.flow_lifetime).count();
        co_return auth_error(fmt::format(
            "sign-in for '{}' timed out after {}s with no redirect from the browser — the authorization server may "
            "not accept the redirect URI {}",
            provider.name, lifetime, flow->redirect_uri));
    }
    switch (got->kind) {
        case FlowOutcome::Kind::Ended:
            co_return auth_error(fmt::format("sign-in for '{}' ended before a code arrived", provider.name));
        case FlowOutcome::Kind::Refused:
            co_return auth_error(fmt::format("sign-in for '{}' was refused: {}", provider.name, got->text));
        case FlowOutcome::Kind::Code: break;
    }
    // OAuth requires the token request to repeat the redirect URI of the authorization request, so
    // the string stored at the begin is used and not one rebuilt from the config.
    Form form{{"grant_type", "authorization_code"}, {"code", got->text}, {"redirect_uri", flow->redirect_uri}};
    if (flow->code_verifier) form.emplace_back("code_verifier", *flow->code_verifier);
    push_common(form, flow->resolved);
    co_return co_await exchange(flow->resolved, provider, flow->sender, std::move(form));
}

asio::awaitable<EngineResult<PendingDeviceAuthorization>> OAuthAuthResolver::begin_device_authorization(
    const schema::AuthProvider& provider, const ResolveContext& context) {
    const std::shared_ptr<Impl> impl = impl_;
    auto configured = co_await configure(*this, provider, context, &Endpoints::device_authorization_url,
                                         "OAuth provider '{}' has no device-authorization endpoint — set "
                                         "config.oauth.issuer for discovery, or config.oauth.deviceAuthorizationUrl");
    if (!configured) co_return std::move(configured).error();
    Resolved* resolved = &configured->resolved;
    Form form{{"client_id", resolved->client_id}};
    if (resolved->scope) form.emplace_back("scope", *resolved->scope);
    for (const auto& [name, value] : resolved->extra_params) form.emplace_back(name, value);
    auto reply = co_await post_form(*resolved->endpoints.device_authorization_url, *resolved, std::move(form),
                                    "device authorization");
    if (!reply) co_return std::move(reply).error();
    const Json& body = *reply;
    // Polling cannot work without device_code, so its absence ends the sign-in here; the other
    // fields may be missing.
    const std::optional<std::string> device_code = json_string(body, "device_code");
    if (!device_code) {
        co_return auth_error(
            fmt::format("OAuth provider '{}': device-authorization response had no device_code", provider.name));
    }
    PendingDeviceAuthorization pending;
    pending.userCode = json_string(body, "user_code").value_or("");
    pending.verificationUri =
        json_string(body, "verification_uri").value_or(json_string(body, "verification_url").value_or(""));
    pending.verificationUriComplete = json_string(body, "verification_uri_complete");
    pending.expiresInSecs = json_count(body, "expires_in").value_or(600);
    pending.intervalSecs = json_count(body, "interval").value_or(5);
    pending.flowId = random_token(16);

    const Clock::time_point now = Clock::now();
    // Polling holds the server's interval to between 1 and 60 seconds: 0 becomes 1 and 300 becomes
    // 60, while pending still reports the server's number. The expiry goes through later, so a
    // huge expires_in saturates.
    DeviceFlow device{std::move(*resolved), *device_code, context.sender,
                      std::chrono::seconds(std::clamp<std::uint64_t>(pending.intervalSecs, 1, 60)),
                      later(now, pending.expiresInSecs)};
    // Unawaited, a device flow lasts as long as its code, at least the sign-in lifetime.
    const Clock::time_point deadline = std::max(device.expiry, now + impl->options.flow_lifetime);
    // There is no redirect to receive, so this channel carries only the early end of the flow. The
    // await treats a message on it as a cancel, whatever its content.
    auto outcome = std::make_shared<OutcomeChannel>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lock(impl->flows_mutex);
        impl->drop_expired_locked(now);
        impl->flows.insert_or_assign(pending.flowId, Flow{std::move(device), deadline, outcome});
    }
    co_return pending;
}

asio::awaitable<EngineResult<AuthOutcome>> OAuthAuthResolver::await_device_authorization(
    const schema::AuthProvider& provider, std::string flow_id, std::optional<std::string> sender) {
    const std::shared_ptr<Impl> impl = impl_;
    std::optional<DeviceFlow> flow;
    std::shared_ptr<OutcomeChannel> cancel;
    std::optional<EngineError> refused;
    {
        std::lock_guard lock(impl->flows_mutex);
        impl->drop_expired_locked(Clock::now());
        if (auto claimed = claim<DeviceFlow>(impl->flows, flow_id)) {
            if (claimed->first.sender != sender) {
                refused = sender_mismatch("device", claimed->first.sender, sender);
            } else {
                claimed->second->awaited = true;
                flow = std::move(claimed->first);
                cancel = claimed->second->outcome;
            }
        }
    }
    if (refused) co_return std::move(*refused);
    if (!flow) co_return auth_error(fmt::format("no device sign-in is pending for handle '{}'", flow_id));
    // A destructor does the cleanup because the code below has many exits: it runs at each
    // co_return and also when the suspended coroutine is destroyed. The channel comparison serves
    // the same purpose as in the browser await.
    struct Finish {
        std::shared_ptr<Impl> impl;
        std::string handle;
        std::shared_ptr<OutcomeChannel> channel;
        ~Finish() {
            std::lock_guard lock(impl->flows_mutex);
            if (auto found = impl->flows.find(handle); found != impl->flows.end() && found->second.outcome == channel) {
                impl->flows.erase(found);
            }
        }
    } finish{impl, flow_id, cancel};
    const auto cancelled = [&] {
        return EngineError(EngineError::Auth{
            fmt::format("sign-in for '{}' was refused: {}", provider.name, cancelled_text)});
    };

    auto url = token_endpoint(flow->resolved, provider);
    if (!url) co_return std::move(url).error();
    const auto executor = co_await asio::this_coro::executor;
    std::chrono::seconds interval = flow->interval;
    for (;;) {
        // An awaited device flow is bounded by the code's own expiry. The deadline in the table
        // matters only until the await claims the flow.
        if (Clock::now() >= flow->expiry) {
            co_return auth_error(fmt::format("device sign-in for '{}' expired before it was approved", provider.name));
        }
        // The wait comes before the request, so the first poll happens one interval after the
        // await starts.
        asio::steady_timer sleep(executor, interval);
        auto slept = co_await (cancel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               sleep.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (slept.index() == 0) co_return cancelled();
        // Built anew in each round because the form is moved into post_form.
        Form form{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", flow->device_code}};
        push_common(form, flow->resolved);
        // A cancel during the request drops its reply: nothing is kept after a cancel.
        auto polled = co_await (cancel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                post_form(*url, flow->resolved, std::move(form), "token"));
        if (polled.index() == 0) co_return cancelled();
        EngineResult<Json> reply = std::get<1>(std::move(polled));
        if (reply) {
            auto outcome = outcome_from_token_response(*reply, flow->resolved.token_field, provider.name);
            if (!outcome) co_return std::move(outcome).error();
            // Done after the outcome has parsed, so a reply without a usable token stores no
            // refresh token.
            remember_refresh(provider.name, flow->sender, *reply);
            co_return outcome;
        }
        const std::string message = reply.error().display();
        // The server's waiting states arrive as errors from post_form, so they are recognised by
        // their code inside the error text. A pending approval goes on polling at the same
        // interval.
        if (message.find("authorization_pending") != std::string::npos) continue;
        if (message.find("slow_down") != std::string::npos) {
            // The increase lasts for later rounds: starting from 5 seconds, two slow_down replies
            // give 15. The limit of 60 is not applied again here.
            interval += std::chrono::seconds(5);
            continue;
        }
        co_return std::move(reply).error();
    }
}

}  // namespace morvane::engine::auth::oauth
