/*
 * Lists the users of Firebase, Supabase, Auth0 and Clerk providers, and the organizations of Clerk
 * ones, as JSON for the desktop commands. A listing first passes the trust gate and loads the
 * provider document, then reads one secret from the store, and only then awaits the engine's call
 * to the service. User results are turned into FetchedSender values and go through one JSON
 * writer, while organizations use the engine's own writer. A failing step ends the coroutine with
 * its error, so a missing setting or secret is reported before a request is made.
 */
#include "commands/auth.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "commands/auth_detail.hpp"
#include "lib/app.hpp"
#include "lib/trusted_projects.hpp"
#include "secrets/store.hpp"

#include <morvane/engine/auth/clerk.hpp>
#include <morvane/engine/auth/integration/listings.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The listings of users and organizations that an integration's service gives.
namespace morvane::desktop::commands::auth {

namespace asio = boost::asio;
using namespace detail;

// Writes senders in the order given. An empty list gives an empty array, not null. The keys
// "tenant" and "vars" are left out when they have no content, so a reader must treat both as
// optional: a sender with only an id and a label becomes an object with just those two keys.
schema::Json senders_json(const std::vector<FetchedSender>& senders) {
    schema::Json answer = schema::Json::array();
    for (const FetchedSender& sender : senders) {
        schema::Json item = schema::Json::object();
        item["id"] = sender.id;
        item["label"] = sender.label;
        if (!sender.tenant.empty()) item["tenant"] = sender.tenant;
        if (!sender.vars.empty()) {
            schema::Json vars = schema::Json::object();
            for (const auto& [name, value] : sender.vars) vars[name] = value;
            item["vars"] = std::move(vars);
        }
        answer.push_back(std::move(item));
    }
    return answer;
}

namespace {

// Every listing sends the provider's secret to the address its document names.
schema::Result<schema::AuthProvider> listed_provider(const std::string& workspace_dir, const std::string& name) {
    // The hold comes before the provider document is loaded, and callers read the secret store
    // only after this function succeeds. Moving a secret read ahead of it would touch the store
    // for a project that is still held.
    if (auto held = engine::held_until_trusted(process_trust(), std::filesystem::path(workspace_dir),
                                               fmt::format("the user listing of the auth provider '{}'", name)))
        return held->to_error();
    return named_provider(workspace_dir, name);
}

// The config value of a listing, read as stored; absent when empty.
std::optional<std::string> listing_key(const schema::AuthProvider& provider, const std::string& key) {
    // An empty value counts as missing, so a field that was cleared gives the same "set it first"
    // error as one that was never filled in.
    const auto found = provider.config.find(key);
    if (found == provider.config.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

// The secret a present key names, even an empty name, else the default name.
std::string secret_name(const schema::AuthProvider& provider, const std::string& key, std::string fallback) {
    // With no "serviceAccountRef" in the config the result is "FIREBASE_SERVICE_ACCOUNT"; with
    // "serviceAccountRef" set to "PROD_KEY" it is "PROD_KEY"; with it set to an empty string it is
    // the empty string. This differs from listing_key, which treats empty as absent.
    const auto found = provider.config.find(key);
    return found == provider.config.end() ? std::move(fallback) : found->second;
}

// Asks the store for a single name and picks that name out of the returned map. A name without an
// entry gives nullopt, which the callers turn into a message that tells the user which secret to
// add.
std::optional<std::string> read_one_secret(secrets::Store& store, const std::string& project_id,
                                           const std::string& name) {
    schema::TextMap secrets = secrets::read_secrets(store, project_id, {name});
    const auto found = secrets.find(name);
    if (found == secrets.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// The strings are taken by value because an Asio awaitable starts only when it is awaited and may
// suspend, so the coroutine frame has to own them. The store is a reference and must outlive the
// awaitable.
asio::awaitable<schema::Result<schema::Json>> auth_list_firebase_users(engine::auth::integration::Options options,
                                                                       secrets::Store& store, std::string workspace_dir,
                                                                       std::string project_id, std::string provider_name) {
    auto provider = listed_provider(workspace_dir, provider_name);
    if (!provider) co_return provider.error();
    const std::string name = secret_name(*provider, "serviceAccountRef", "FIREBASE_SERVICE_ACCOUNT");
    const std::optional<std::string> key_file = read_one_secret(store, project_id, name);
    // The secret's value is the whole service account JSON text, not a path to it. The message
    // carries the name that was looked up, which may come from the config rather than the default.
    if (!key_file) {
        co_return schema::Error::format("add the Firebase service account JSON first (no keychain secret '{}')", name);
    }
    // Parsing comes before the await, so a malformed key ends here without a request.
    auto account = engine::auth::ServiceAccount::parse(*key_file);
    if (!account) co_return account.error().to_error();
    auto users = co_await engine::auth::firebase::list_users(std::move(*account), std::move(options));
    if (!users) co_return users.error().to_error();
    std::vector<FetchedSender> senders;
    for (const engine::auth::firebase::FirebaseUser& user : *users) {
        FetchedSender sender{user.id, user.label, {}, {}};
        // The email is optional and travels as a sender variable. A user without one leaves vars
        // empty, and senders_json then omits the key altogether.
        if (user.email) sender.vars.emplace("email", *user.email);
        senders.push_back(std::move(sender));
    }
    co_return senders_json(senders);
}

namespace {

// The base setting and the secret of a Supabase or Auth0 listing.
struct ListingInputs {
    // Config value found under the caller's base key: "projectUrl" for Supabase, "domain" for
    // Auth0. It is not empty, since listing_key rejects that.
    std::string base;
    // The secret's value, not its name.
    std::string secret;
};

// Collects what a listing needs in a fixed order: trust and provider, base setting, secret. The
// first missing piece decides the message, so with both the base and the secret missing the user
// is told about the base. The secret_missing text is a compile-time checked format string and
// takes one argument, the name of the secret.
schema::Result<ListingInputs> listing_inputs(secrets::Store& store, const std::string& workspace_dir,
                                             const std::string& project_id, const std::string& provider_name,
                                             const std::string& base_key, const char* base_missing,
                                             const std::string& ref_key, std::string default_ref,
                                             fmt::format_string<std::string&> secret_missing) {
    auto provider = listed_provider(workspace_dir, provider_name);
    if (!provider) return provider.error();
    std::optional<std::string> base = listing_key(*provider, base_key);
    if (!base) return schema::Error(base_missing);
    // Kept as a named, non-const string because the format string type expects a std::string& when
    // the message is built below.
    std::string name = secret_name(*provider, ref_key, std::move(default_ref));
    std::optional<std::string> secret = read_one_secret(store, project_id, name);
    if (!secret) return schema::Error(fmt::format(secret_missing, name));
    return ListingInputs{std::move(*base), std::move(*secret)};
}

// Serves user types that offer just an id and a label here. Tenant and vars stay empty, so the
// resulting objects hold only "id" and "label".
template <class User>
schema::Json plain_senders(const std::vector<User>& users) {
    std::vector<FetchedSender> senders;
    for (const User& user : users) senders.push_back(FetchedSender{user.id, user.label, {}, {}});
    return senders_json(senders);
}

}  // namespace

// Reads its inputs before the first await and moves them into the engine call, so inputs must not
// be used after it. The secret comes from the name under "serviceRoleKeyRef", or from the default
// name when that key is absent.
asio::awaitable<schema::Result<schema::Json>> auth_list_supabase_users(engine::auth::integration::Options options,
                                                                       secrets::Store& store, std::string workspace_dir,
                                                                       std::string project_id, std::string provider_name) {
    auto inputs = listing_inputs(store, workspace_dir, project_id, provider_name, "projectUrl",
                                 "set the Supabase project URL first", "serviceRoleKeyRef", "SUPABASE_SERVICE_ROLE_KEY",
                                 "set the Supabase service_role key first (no keychain secret '{}')");
    if (!inputs) co_return inputs.error();
    auto users = co_await engine::auth::supabase::list_users(std::move(inputs->base), std::move(inputs->secret),
                                                             std::move(options));
    if (!users) co_return users.error().to_error();
    co_return plain_senders(*users);
}

// Follows the same path as the Supabase listing, with the domain as base and a Management API
// token as secret.
asio::awaitable<schema::Result<schema::Json>> auth_list_auth0_users(engine::auth::integration::Options options,
                                                                    secrets::Store& store, std::string workspace_dir,
                                                                    std::string project_id, std::string provider_name) {
    auto inputs = listing_inputs(store, workspace_dir, project_id, provider_name, "domain", "set the Auth0 domain first",
                                 "mgmtTokenRef", "AUTH0_MGMT_TOKEN",
                                 "set an Auth0 Management API token first (no keychain secret '{}')");
    if (!inputs) co_return inputs.error();
    auto users = co_await engine::auth::auth0::list_users(std::move(inputs->base), std::move(inputs->secret),
                                                          std::move(options));
    // This engine call's error is returned as it is, while the other listings convert theirs with
    // to_error.
    if (!users) co_return users.error();
    co_return plain_senders(*users);
}

namespace {

// Address and key shared by the Clerk calls. The user listing passes both to two requests, so they
// are handed over without being moved.
struct ClerkAccess {
    std::string api;
    std::string secret_key;
};

// The Secret Key is read by its own name, whatever the provider's `secretRefs` list.
schema::Result<ClerkAccess> clerk_access(const schema::AuthProvider& provider,
                                         const engine::auth::integration::Options& options, secrets::Store& store,
                                         const std::string& project_id) {
    // A listing receives no environment variables, so the config is wrapped with an empty
    // environment. Both the secret's name and the base address are derived from this one view of
    // the config.
    const engine::auth::integration::Cfg cfg(provider.config, schema::Environment{});
    const std::string name = engine::auth::clerk::secret_key_name(cfg);
    std::optional<std::string> key = read_one_secret(store, project_id, name);
    if (!key) return schema::Error::format("set the Clerk Secret Key first (no keychain secret '{}')", name);
    return ClerkAccess{engine::auth::clerk::backend_base(cfg, options), std::move(*key)};
}

}  // namespace

// Makes two service calls, first the users and then their tenants, and joins them by user id. The
// options are passed without a move because the second call needs them again.
asio::awaitable<schema::Result<schema::Json>> auth_list_clerk_users(engine::auth::integration::Options options,
                                                                    secrets::Store& store, std::string workspace_dir,
                                                                    std::string project_id, std::string provider_name) {
    auto provider = listed_provider(workspace_dir, provider_name);
    if (!provider) co_return provider.error();
    auto access = clerk_access(*provider, options, store, project_id);
    if (!access) co_return access.error();
    auto users = co_await engine::auth::clerk::list_users(access->api, access->secret_key, options);
    if (!users) co_return users.error().to_error();
    // The result is used directly as a map from user id to tenant, with no error branch, so this
    // step cannot end the listing by returning an error.
    const auto tenants = co_await engine::auth::clerk::user_tenants(access->api, access->secret_key, options);
    std::vector<FetchedSender> senders;
    for (const engine::auth::clerk::ClerkUser& user : *users) {
        const auto tenant = tenants.find(user.id);
        // A user without an entry gets an empty tenant, which senders_json leaves out. The user
        // itself is still listed.
        senders.push_back(FetchedSender{user.id, user.label, tenant == tenants.end() ? "" : tenant->second, {}});
    }
    co_return senders_json(senders);
}

// The sender is passed on to the engine's organization listing. The answer is an array in the
// engine's order, and an empty array when there are no organizations.
asio::awaitable<schema::Result<schema::Json>> auth_list_orgs(engine::auth::integration::Options options,
                                                             secrets::Store& store, std::string workspace_dir,
                                                             std::string project_id, std::string provider_name,
                                                             std::string sender) {
    auto provider = listed_provider(workspace_dir, provider_name);
    if (!provider) co_return provider.error();
    // Checked before clerk_access so that a provider of another kind gets this explanation, not a
    // complaint about a missing Clerk key, and its secrets are not looked up.
    if (provider->integration != schema::AuthIntegration::Clerk) {
        co_return schema::Error::format(
            "listing organizations is only supported for Clerk; '{}' can still take an explicit org (Keycloak "
            "organization alias, Auth0 organization id, Firebase tenant id)",
            provider_name);
    }
    auto access = clerk_access(*provider, options, store, project_id);
    if (!access) co_return access.error();
    auto orgs = co_await engine::auth::clerk::list_orgs(access->api, access->secret_key, std::move(sender), options);
    if (!orgs) co_return orgs.error().to_error();
    schema::Json answer = schema::Json::array();
    for (const engine::auth::clerk::ClerkOrg& org : *orgs) answer.push_back(engine::auth::clerk::org_json(org));
    co_return answer;
}

}  // namespace morvane::desktop::commands::auth
