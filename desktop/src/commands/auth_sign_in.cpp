/*
 * Runs the sign-in commands on top of the engine and turns their results into JSON. The browser
 * and device flows have the same two halves: a begin call answers with a flow id and what the user
 * needs to continue, and a later await call takes that flow id and reports the outcome. Each half
 * is one shared template that receives the engine method to call, so the public commands only
 * choose the method. The engine holds the flow between the calls; nothing is kept here. Discovery
 * and the OIDC sender listing are single calls without a flow.
 */
#include "commands/auth.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "commands/auth_detail.hpp"
#include "lib/app.hpp"

#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/text.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The sign-in commands: discovery, the browser and device flows, and the OIDC sender listing.
namespace morvane::desktop::commands::auth {

namespace asio = boost::asio;
using namespace detail;

namespace {

// Turns a missing value into an explicit JSON null, so the key stays in the object and a reader
// can tell "not offered" from a misspelt key.
schema::Json or_null(const std::optional<std::string>& text) { return text ? schema::Json(*text) : schema::Json(nullptr); }

}  // namespace

// Looks up an issuer's endpoints. The answer has the same five keys whatever the provider offers,
// with null for an endpoint that was not found.
asio::awaitable<schema::Result<schema::Json>> auth_discover_oidc(Engine& engine, std::string issuer) {
    // Trimmed once into an owned string, because it is used for the lookup and again after the
    // await for the issuer key. Pasted text with spaces around it therefore gives the same answer
    // as the bare address.
    std::string trimmed(engine::trim(issuer));
    auto found = co_await engine.discover_oidc(trimmed);
    if (!found) co_return found.error().to_error();
    schema::Json answer = schema::Json::object();
    // The caller gets the engine's key form of the issuer, which need not match the typed text
    // letter by letter.
    answer["issuer"] = engine::auth::oauth::issuer_key(trimmed);
    answer["authorizationUrl"] = or_null(found->authorization_url);
    answer["tokenUrl"] = or_null(found->token_url);
    answer["deviceAuthorizationUrl"] = or_null(found->device_authorization_url);
    answer["userinfoUrl"] = or_null(found->userinfo_url);
    co_return answer;
}

namespace {

// Answer for the browser flow. The flow id is needed to await or cancel the flow, and the redirect
// URI can be handed back to auth_cancel_authorization, so a caller should keep both.
schema::Json pending_json(const engine::auth::oauth::PendingAuthorization& pending) {
    schema::Json answer = schema::Json::object();
    answer["flowId"] = pending.flowId;
    answer["authorizationUrl"] = pending.authorizationUrl;
    answer["redirectUri"] = pending.redirectUri;
    answer["expiresInSecs"] = pending.expiresInSecs;
    return answer;
}

// Answer for the device flow, chosen by overload from the pending type that begin_sign_in was
// given. It has no redirect URI; the user enters the code at the verification address instead.
schema::Json pending_json(const engine::auth::oauth::PendingDeviceAuthorization& pending) {
    schema::Json answer = schema::Json::object();
    answer["flowId"] = pending.flowId;
    answer["userCode"] = pending.userCode;
    answer["verificationUri"] = pending.verificationUri;
    // The provider may not give an address with the code already in it. The key is then null, and
    // the user has to type the code.
    answer["verificationUriComplete"] = or_null(pending.verificationUriComplete);
    answer["expiresInSecs"] = pending.expiresInSecs;
    answer["intervalSecs"] = pending.intervalSecs;
    return answer;
}

// Type of the engine methods that start a flow. Both flows share the parameter list and differ
// only in the pending value they return, which lets one template serve them. A change to either
// method's signature has to be made here too, or the calls below stop compiling.
template <class Pending>
using BeginSignIn = asio::awaitable<engine::EngineResult<Pending>> (Engine::*)(schema::AuthProvider,
                                                                              schema::Environment, engine::SendCtx,
                                                                              std::optional<std::string>);

// Starts a flow: loads the provider's context, builds the environment, calls the chosen engine
// method and writes its pending value as JSON. The three const references are bound to strings in
// the calling coroutine's frame, which stays alive because that caller awaits this one directly.
// Storing or detaching this awaitable would leave them dangling.
template <class Pending>
asio::awaitable<schema::Result<schema::Json>> begin_sign_in(Engine& engine, BeginSignIn<Pending> begin,
                                                            const std::string& workspace_dir,
                                                            const std::string& project_id,
                                                            const std::string& provider_name,
                                                            schema::TextMap env_variables,
                                                            std::optional<std::string> sender) {
    auto context = provider_context(workspace_dir, project_id, provider_name);
    if (!context) co_return context.error();
    schema::Environment env = environment("sign-in", std::move(env_variables));
    // Taken while the context is a local of this frame, so the context lives on until the engine
    // call has finished.
    engine::SendCtx sources = context->sources();
    // The method is called through a member pointer, so the parentheses around engine.*begin are
    // required: the call operator binds tighter than .* does.
    auto pending = co_await (engine.*begin)(context->provider(provider_name), std::move(env), std::move(sources),
                                            std::move(sender));
    if (!pending) co_return pending.error().to_error();
    co_return pending_json(*pending);
}

// The provider as the await finds it afresh; the flow itself carries what its token request needs.
template <class Await>
asio::awaitable<schema::Result<schema::Json>> await_sign_in(Engine& engine, Await await, std::string flow_id,
                                                            const std::string& workspace_dir,
                                                            const std::string& provider_name,
                                                            std::optional<std::string> sender) {
    // The document is read again here, so an edit or removal made since the flow began is noticed:
    // a provider that no longer loads ends the await with that error.
    auto provider = named_provider(workspace_dir, provider_name);
    if (!provider) co_return provider.error();
    // Suspends until the engine has an outcome for this flow. The provider, flow id and sender are
    // moved in and must not be used afterwards.
    auto outcome = co_await (engine.*await)(std::move(*provider), std::move(flow_id), std::move(sender));
    if (!outcome) co_return outcome.error().to_error();
    co_return auth_test_result(*outcome);
}

}  // namespace

// The pending type is named explicitly, which fixes the signature that the method pointer must
// match and the JSON form of the answer.
asio::awaitable<schema::Result<schema::Json>> auth_begin_authorization(Engine& engine, std::string workspace_dir,
                                                                       std::string project_id,
                                                                       std::string provider_name,
                                                                       schema::TextMap env_variables,
                                                                       std::optional<std::string> sender) {
    co_return co_await begin_sign_in<engine::auth::oauth::PendingAuthorization>(
        engine, &Engine::begin_authorization, workspace_dir, project_id, provider_name, std::move(env_variables),
        std::move(sender));
}

// Second half of the browser flow. It takes the flow id that auth_begin_authorization answered
// with, and no environment variables.
asio::awaitable<schema::Result<schema::Json>> auth_await_authorization(Engine& engine, std::string flow_id,
                                                                       std::string workspace_dir,
                                                                       std::string provider_name,
                                                                       std::optional<std::string> sender) {
    co_return co_await await_sign_in(engine, &Engine::await_authorization, std::move(flow_id), workspace_dir,
                                     provider_name, std::move(sender));
}

// Answers true when something was stopped and false when nothing was. A flow the engine knows
// gives true at once. For an unknown one the result depends on the redirect URI: without it the
// answer is false, with it the answer is whether a listener was woken.
asio::awaitable<schema::Result<schema::Json>> auth_cancel_authorization(Engine& engine, std::string flow_id,
                                                                        std::optional<std::string> redirect_uri) {
    // Tried first, since a flow that the engine still holds needs no wake-up call and the redirect
    // URI is then ignored.
    if (engine.cancel_authorization(flow_id)) co_return schema::Json(true);
    // A handle the engine no longer knows may still have a listener waiting, so it is woken.
    if (!redirect_uri) co_return schema::Json(false);
    const bool woken = co_await engine::auth::oauth::wake_listener(std::move(*redirect_uri));
    co_return schema::Json(woken);
}

// Differs from the browser flow in the engine method and the pending type, so its answer carries a
// user code and a polling interval in place of a redirect URI.
asio::awaitable<schema::Result<schema::Json>> auth_begin_device_authorization(Engine& engine,
                                                                              std::string workspace_dir,
                                                                              std::string project_id,
                                                                              std::string provider_name,
                                                                              schema::TextMap env_variables,
                                                                              std::optional<std::string> sender) {
    co_return co_await begin_sign_in<engine::auth::oauth::PendingDeviceAuthorization>(
        engine, &Engine::begin_device_authorization, workspace_dir, project_id, provider_name,
        std::move(env_variables), std::move(sender));
}

// Second half of the device flow, with the flow id from auth_begin_device_authorization.
asio::awaitable<schema::Result<schema::Json>> auth_await_device_authorization(Engine& engine, std::string flow_id,
                                                                              std::string workspace_dir,
                                                                              std::string provider_name,
                                                                              std::optional<std::string> sender) {
    co_return co_await await_sign_in(engine, &Engine::await_device_authorization, std::move(flow_id), workspace_dir,
                                     provider_name, std::move(sender));
}

// Lists the users an OIDC provider offers as senders. Unlike a sign-in it finishes in one engine
// call, but it prepares the context, environment and sources in the same way.
asio::awaitable<schema::Result<schema::Json>> auth_list_oidc_senders(Engine& engine, std::string workspace_dir,
                                                                     std::string project_id, std::string provider_name,
                                                                     schema::TextMap env_variables) {
    auto context = provider_context(workspace_dir, project_id, provider_name);
    if (!context) co_return context.error();
    schema::Environment env = environment("senders", std::move(env_variables));
    engine::SendCtx sources = context->sources();
    auto users = co_await engine.fetch_oidc_senders(context->provider(provider_name), std::move(env),
                                                    std::move(sources));
    if (!users) co_return users.error().to_error();
    schema::Json answer = schema::Json::array();
    for (const engine::auth::oauth::OidcUser& user : *users) {
        schema::Json sender = schema::Json::object();
        sender["id"] = user.id;
        sender["label"] = user.label;
        // Left out only when the user has no tenant at all. A tenant that is present but empty is
        // still written, whereas senders_json drops empty ones.
        if (user.tenant) sender["tenant"] = *user.tenant;
        answer.push_back(std::move(sender));
    }
    co_return answer;
}

}  // namespace morvane::desktop::commands::auth
