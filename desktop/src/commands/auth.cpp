/*
 * Backs the desktop commands on a project's auth providers: it lists, saves and deletes their YAML
 * files, reads and writes script files in the workspace, and resolves a provider to test it, read
 * its claims or copy its token. The resolving commands share one path: provider_context loads the
 * providers and the chosen one's secrets, sources packs them for the engine, and the engine's
 * outcome becomes JSON or a token. Saving and deleting clear the credential cache of that same
 * shared engine, so later commands resolve from the changed files. Test results pass through mask
 * and identity_claims, while auth_token returns its value in clear. register_commands ties the
 * handlers to command names and argument keys.
 */
#include "commands/auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "commands/auth_detail.hpp"
#include "commands/documents.hpp"
#include "commands/scripts.hpp"
#include "commands/workspace_files.hpp"
#include "lib/app.hpp"
#include "lib/command_table.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/document_save.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/slug.hpp"
#include "secrets/store.hpp"

#include <morvane/engine/auth/clerk.hpp>
#include <morvane/engine/auth/integration/listings.hpp>
#include <morvane/engine/auth/jwt_claims.hpp>
#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/text.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::auth {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

fs::path provider_dir(const std::string& workspace_dir) { return fs::path(workspace_dir) / ".morvane" / "auth"; }

// Counts characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is the bytes
// C3 A9: C3 counts, A9 does not, so the length is 1. The text is not checked for being valid
// UTF-8.
std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The byte offset of the character at `index`.
std::size_t utf8_offset(std::string_view text, std::size_t index) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The count goes up at lead bytes alone, so the offset returned is where a character
        // starts and a cut there does not split one. In "éa", index 1 gives offset 2.
        if (seen++ == index) return i;
    }
    // An index at or past the character count gives the size, which substr still accepts as a
    // start and turns into an empty piece.
    return text.size();
}

}  // namespace

namespace detail {

schema::Environment environment(std::string name, schema::TextMap variables) {
    return schema::Environment{std::move(name), std::move(variables)};
}

// Reads the whole folder on each call and answers the first provider whose name matches exactly;
// the slug plays no part here.
schema::Result<schema::AuthProvider> named_provider(const std::string& workspace_dir, const std::string& name) {
    for (schema::AuthProvider& provider : load_providers(workspace_dir)) {
        // The list is a temporary that lives until the loop ends, and the function returns at
        // once, so the element can be moved out instead of copied.
        if (provider.name == name) return std::move(provider);
    }
    return schema::Error::format("auth provider '{}' not found in .morvane/auth", name);
}

}  // namespace detail

using namespace detail;

std::vector<schema::AuthProvider> load_providers(const std::string& workspace_dir) {
    return load_documents<schema::AuthProvider>(workspace_dir, provider_dir(workspace_dir));
}

schema::Json auth_list(const std::string& workspace_dir) {
    // Stamps are taken before the documents are read. If a file changes in between, the listing
    // pairs new content with an old stamp and a save is refused; the other order would pair old
    // content with a new stamp and let a save overwrite the change.
    const ListedStamps stamps = stamps_in(provider_dir(workspace_dir));
    schema::Json list = schema::Json::array();
    for (const schema::AuthProvider& provider : load_providers(workspace_dir)) {
        schema::Json entry = schema::write_json(provider);
        // The stamp is looked up by the slug of the name, not by the file the provider came from.
        // A provider kept in "x.yaml" whose name slugs to "y" gets the stamp of "y.yaml".
        entry["stamp"] = stamp_of(stamps, fmt::format("{}.yaml", schema::slug(provider.name)));
        list.push_back(std::move(entry));
    }
    return list;
}

// Each check comes before the write, so a refusal leaves the provider's file as it was. A rename
// that gives another stem writes a second file; the one under the old name is not touched here.
schema::Result<std::string> auth_write_provider(const std::string& workspace_dir, const schema::AuthProvider& provider,
                                                Engine& engine, const std::optional<std::string>& previous_name,
                                                const std::optional<std::string>& stamp) {
    const std::string stem = schema::slug(provider.name);
    // An empty stem would write ".yaml", which no listing reads back.
    if (stem.empty()) return schema::Error("an auth provider needs a name before it can be saved");
    const fs::path dir = provider_dir(workspace_dir);
    const fs::path file = dir / fmt::format("{}.yaml", stem);
    // Checked before the folders are created, so that a path leading out of the project does not
    // get directories made there.
    if (auto inside = schema::inside_project(workspace_dir, file); !inside) return std::move(inside).error();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return schema::Error(os_error(ec));
    // Filled in while the current file is read below and handed to write_checked, which ties the
    // write to the version that was examined here.
    schema::FileStamp read_as;
    auto on_disk = schema::replaced_document<schema::AuthProvider>(
        file, [](const std::string& text) { return schema::read_yaml_text<schema::AuthProvider>(text); }, &read_as);
    if (!on_disk) return std::move(on_disk).error();
    // Two levels: the result says whether the read worked, the optional inside it whether there
    // was a document. With no previous_name the comparison is true for any name, so the check
    // below runs. If the file holds "A" and previous_name is "A", this is the same provider being
    // renamed, and it may be replaced even though the new name differs.
    if (*on_disk && (*on_disk)->name != previous_name) {
        if (auto same = schema::refuse_other_name(file, "auth provider", (*on_disk)->name, provider.name); !same)
            return std::move(same).error();
    }
    // The text is built in full before the file is touched, so a provider that cannot be written
    // as YAML fails with the old file intact.
    auto text = schema::write_yaml_text(provider);
    if (!text) return std::move(text).error();
    auto written = schema::write_checked(file, *text, stamp, read_as);
    // Cached credentials were resolved from the old definition. When the write fails that
    // definition still stands, so the cache is kept.
    if (written) engine.clear_auth_cache();
    return written;
}

// Every way out clears the cache first, the refusals included; a new early return has to do the
// same to keep that rule.
schema::Result<void> auth_delete_provider(const std::string& workspace_dir, const std::string& name, Engine& engine) {
    const std::string stem = schema::slug(name);
    std::error_code ec;
    // A name that slugs to nothing has no file of its own, so the deletion is skipped and the call
    // succeeds.
    if (!stem.empty()) {
        const fs::path file = provider_dir(workspace_dir) / fmt::format("{}.yaml", stem);
        if (auto inside = schema::inside_project(workspace_dir, file); !inside) {
            engine.clear_auth_cache();
            return inside;
        }
        // Two names can give one file: never delete the provider that another name saved there.
        auto on_disk = schema::replaced_document<schema::AuthProvider>(
            file, [](const std::string& text) { return schema::read_yaml_text<schema::AuthProvider>(text); });
        // A file that does not read as a provider does not stop the deletion, so a broken document
        // can still be removed. The name check applies when a provider was read.
        if (on_disk && *on_disk) {
            if (auto same = schema::refuse_other_name(file, "auth provider", (*on_disk)->name, name); !same) {
                engine.clear_auth_cache();
                return same;
            }
        }
        ec = remove_file(file);
    }
    // Comes before the error check so that a failed removal drops the credentials too.
    engine.clear_auth_cache();
    if (ec) return schema::Error(os_error(ec));
    return {};
}

// Works in two stages: the text of the path is checked first, for a root and for "..", then the
// file system is asked where the path really leads. The target need not exist, since
// auth_write_script also uses this for new files.
schema::Result<fs::path> script_path_in_workspace(const std::string& workspace_dir, const std::string& rel_path) {
    const fs::path relative(rel_path);
    // A root can only come first, so it is the first offending component when there is one.
    if (relative.has_root_path()) return schema::Error::format("script path '{}' must be relative", rel_path);
    for (const fs::path& part : relative) {
        // Any ".." is refused, even one that would end inside: "a/../b.js" fails as well.
        if (part == "..") return schema::Error::format("script path '{}' leaves the workspace", rel_path);
    }
    std::error_code ec;
    // The workspace is resolved through its own links so that it can be compared with the resolved
    // target below. A workspace that does not exist fails here.
    const fs::path workspace = fs::canonical(workspace_dir, ec);
    if (ec) return schema::Error::format("workspace {}: {}", workspace_dir, os_error(ec));
    // Joining an empty path would add a trailing separator, so the workspace itself is taken
    // instead.
    const fs::path target = rel_path.empty() ? workspace : workspace / relative;

    fs::path existing = target;
    fs::path resolved = fs::canonical(existing, ec);
    // canonical fails on a path that does not exist, so the loop climbs to the nearest ancestor
    // that resolves. For "a/b.js" in an otherwise empty /w it fails on /w/a/b.js and /w/a, then
    // succeeds on /w.
    while (ec) {
        // Stops at the root, whose parent is itself; without this the loop would not end when
        // nothing resolves.
        if (!existing.has_relative_path() || existing == existing.parent_path()) {
            return schema::Error::format("script path '{}' cannot be resolved", rel_path);
        }
        existing = existing.parent_path();
        resolved = fs::canonical(existing, ec);
    }
    // Compares whole path components, not characters: /work is a text prefix of /work2/x, but
    // "work" and "work2" differ, so that path is refused. The workspace must be used up entirely
    // for the target to count as inside; being equal to it is accepted.
    auto inside = std::mismatch(workspace.begin(), workspace.end(), resolved.begin(), resolved.end());
    if (inside.first != workspace.end()) return schema::Error::format("script path '{}' leaves the workspace", rel_path);
    // A dangling link has no canonical form, yet a write through it lands where it points.
    if (!schema::inside_project(workspace, target)) {
        return schema::Error::format("script path '{}' leaves the workspace", rel_path);
    }
    // The joined path is returned, not the resolved one, so links inside the workspace stay in it
    // as written.
    return target;
}

schema::Result<std::string> auth_read_script(const std::string& workspace_dir, const std::string& rel_path) {
    auto path = script_path_in_workspace(workspace_dir, rel_path);
    if (!path) return path.error();
    return read_text_file(*path);
}

schema::Result<void> auth_write_script(const std::string& workspace_dir, const std::string& rel_path,
                                       const std::string& content) {
    auto path = script_path_in_workspace(workspace_dir, rel_path);
    if (!path) return path.error();
    std::error_code ec;
    // The parent folders are made after the path was accepted, so a refused path creates nothing.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return schema::Error(os_error(ec));
    // A file that is there but does not read is never replaced blind, as with any other script.
    schema::FileStamp read_as;
    // The old text itself is not needed: the call serves to fail on an unreadable file and to fill
    // the stamp that write_document receives.
    if (auto replaced = schema::replaced_text(*path, &read_as); !replaced) return std::move(replaced).error();
    return schema::write_document(*path, content, read_as);
}

// The name must be in the list, as the search result is dereferenced unchecked; provider_context
// guarantees this for the name it was given. The reference points into the context and holds while
// the context lives and its list is unchanged.
const schema::AuthProvider& ProviderContext::provider(std::string_view name) const {
    return *std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.name == name; });
}

// The engine gets the full provider list, but the secrets are those named by the one provider the
// context was built for.
engine::SendCtx ProviderContext::sources() const {
    engine::SendCtx ctx;
    ctx.providers = providers;
    ctx.secrets = secrets;
    ctx.workspace = fs::path(workspaceDir);
    return ctx;
}

schema::Result<ProviderContext> provider_context(const std::string& workspace_dir, const std::string& project_id,
                                                 const std::string& provider_name) {
    ProviderContext context;
    context.providers = load_providers(workspace_dir);
    auto found = std::find_if(context.providers.begin(), context.providers.end(),
                              [&](const auto& p) { return p.name == provider_name; });
    if (found == context.providers.end()) {
        return schema::Error::format("auth provider '{}' not found in .morvane/auth", provider_name);
    }
    // A provider without secret references does not touch the secret store at all.
    if (!found->secretRefs.empty()) {
        context.secrets = secrets::read_secrets(secrets::process_store(), project_id, found->secretRefs);
    }
    context.workspaceDir = workspace_dir;
    return context;
}

// Works as an allowlist: a claim outside the names below is left out of the answer. A token that
// reads as a JWT but has none of them gives an empty object, which differs from no value.
std::optional<schema::Json> identity_claims(std::string_view token) {
    static constexpr std::array<std::string_view, 20> names = {
        "sub", "iss", "aud", "exp", "iat", "azp", "org_id", "org_slug", "org_role", "org_permissions",
        "o", "organization", "org_name", "tenant", "tenant_id", "tenantId", "tid", "roles", "realm_access", "scope"};
    const std::optional<schema::Json> read = engine::auth::jwt_claims(token);
    if (!read) return std::nullopt;
    const schema::Json& value = *read;
    schema::Json claims = schema::Json::object();
    for (std::string_view name : names) {
        const std::string key(name);
        if (value.contains(key)) claims[key] = value[key];
    }
    // The nested tenant is lifted to a flat key with a dot in it. The object test comes first,
    // since a token may carry any type under "firebase".
    if (value.contains("firebase") && value["firebase"].is_object() && value["firebase"].contains("tenant")) {
        claims["firebase.tenant"] = value["firebase"]["tenant"];
    }
    return claims;
}

std::string mask(std::string_view value) {
    // Eight characters in clear would leave little of a short secret hidden.
    constexpr std::size_t shown_from = 16;
    const std::size_t length = utf8_length(value);
    // Lengths are in characters, not bytes. Fifteen characters give fifteen bullets, and an empty
    // value gives one, so it still shows as something.
    if (length < shown_from) {
        std::string out;
        for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) out += "•";
        return out;
    }
    const std::size_t head = utf8_offset(value, 4);
    // With at least 16 characters the subtraction cannot wrap and the two ends cannot overlap. For
    // "abcdefghijklmnop" the head ends at offset 4 and the tail starts at 12, giving "abcd…mnop";
    // the single ellipsis does not tell how much is hidden.
    const std::size_t tail = utf8_offset(value, length - 4);
    return fmt::format("{}…{}", value.substr(0, head), value.substr(tail));
}

// Names stay readable. Every value is masked here, "tokenType" included, unlike in
// auth_test_result.
schema::TextMap masked_vars(const schema::TextMap& vars) {
    schema::TextMap out;
    for (const auto& [name, value] : vars) out.emplace(name, mask(value));
    return out;
}

schema::Json auth_test_result(const engine::auth::AuthOutcome& outcome) {
    schema::Json result = schema::Json::object();
    schema::Json vars = schema::Json::object();
    // The token's type ("Bearer") says how the token is sent, not what it is: hiding it helps no one.
    for (const auto& [name, value] : outcome.vars) vars[name] = name == "tokenType" ? value : mask(value);
    result["vars"] = std::move(vars);
    // Claims are read from the unmasked token, since a masked one could not be decoded, and they
    // are shown in clear. Without a token, or with one that is no JWT, the "claims" key is absent.
    if (auto token = outcome.vars.find("token"); token != outcome.vars.end()) {
        if (auto claims = identity_claims(token->second)) result["claims"] = std::move(*claims);
    }
    return result;
}

// The strings are taken by value because a coroutine's frame keeps such parameters across
// suspension, while a reference to a caller's temporary would dangle. The shared engine is a
// reference and must outlive the command.
asio::awaitable<schema::Result<schema::Json>> auth_test(Engine& shared, EngineServicesFactory services,
                                                        std::string workspace_dir, std::string project_id,
                                                        std::string provider_name, schema::TextMap env_variables,
                                                        std::optional<std::string> sender,
                                                        std::optional<std::string> org) {
    auto context = provider_context(workspace_dir, project_id, provider_name);
    if (!context) co_return context.error();
    // Points into the context held in this frame, which therefore has to stay in place until the
    // resolve has finished.
    const schema::AuthProvider& provider = context->provider(provider_name);
    const schema::Environment env = environment("test", std::move(env_variables));
    const engine::SendCtx sources = context->sources();
    // Only OAuth providers see the shared engine, for its sign-ins and refresh tokens; any
    // other kind resolves afresh in an engine of its own that ends with the command.
    std::unique_ptr<Engine> fresh;
    if (provider.kind != schema::AuthProviderKind::Oauth2) {
        // The new engine runs on this coroutine's own executor. The factory is called in this
        // branch alone, so an OAuth test builds no services.
        fresh = std::make_unique<Engine>(co_await asio::this_coro::executor, services());
    }
    Engine& engine = fresh ? *fresh : shared;
    auto outcome = co_await engine.resolve_for(provider, env, sources, std::move(sender), std::move(org));
    if (!outcome) co_return outcome.error().to_error();
    co_return auth_test_result(*outcome);
}

// Unlike auth_test, this resolves every kind of provider in the shared engine. A missing token and
// a token that is no JWT both answer null, not an error.
asio::awaitable<schema::Result<schema::Json>> auth_claims(Engine& engine, std::string workspace_dir,
                                                          std::string project_id, std::string provider_name,
                                                          schema::TextMap env_variables,
                                                          std::optional<std::string> sender,
                                                          std::optional<std::string> org) {
    auto context = provider_context(workspace_dir, project_id, provider_name);
    if (!context) co_return context.error();
    const schema::Environment env = environment("claims", std::move(env_variables));
    const engine::SendCtx sources = context->sources();
    auto outcome = co_await engine.resolve_for(context->provider(provider_name), env, sources, std::move(sender),
                                               std::move(org));
    if (!outcome) co_return outcome.error().to_error();
    auto token = outcome->vars.find("token");
    if (token == outcome->vars.end()) co_return schema::Json(nullptr);
    co_return identity_claims(token->second).value_or(schema::Json(nullptr));
}

// Resolves through resolve_as and takes no organisation, unlike the two commands above. The value
// goes back unmasked.
asio::awaitable<schema::Result<std::string>> auth_token(Engine& engine, std::string workspace_dir,
                                                        std::string project_id, std::string provider_name,
                                                        schema::TextMap env_variables,
                                                        std::optional<std::string> sender) {
    auto context = provider_context(workspace_dir, project_id, provider_name);
    if (!context) co_return context.error();
    const schema::Environment env = environment("copy-token", std::move(env_variables));
    const engine::SendCtx sources = context->sources();
    auto outcome = co_await engine.resolve_as(context->provider(provider_name), env, sources, std::move(sender));
    if (!outcome) co_return outcome.error().to_error();
    const schema::TextMap& vars = outcome->vars;
    if (auto token = vars.find("token"); token != vars.end()) co_return token->second;
    // A sole variable is unambiguous whatever it is called: {"apiKey": "k"} answers "k". With two
    // or more and no "token" there is no telling which is meant, so the command fails.
    if (vars.size() == 1) co_return vars.begin()->second;
    std::string names;
    // Collects the names and leaves out the values, so the error message holds no credential.
    for (const auto& [name, value] : vars) names += (names.empty() ? "" : ", ") + name;
    co_return schema::Error::format("provider produced no 'token' variable (got: {})", names.empty() ? "nothing" : names);
}

// The arguments after each handler stand in the order of its parameters. Several neighbours are
// both strings, such as projectId and providerName, so swapping two of them would still compile
// and pass the wrong values.
void register_commands(CommandTable& table) {
    const auto workspace = key<std::string>("workspaceDir");
    table.sync("auth_list", auth_list, workspace);
    table.sync("auth_write_provider", auth_write_provider, workspace, key<schema::AuthProvider>("provider"),
               state<Engine>, key<std::optional<std::string>>("previousName"), key<std::optional<std::string>>("stamp"));
    table.sync("auth_delete_provider", auth_delete_provider, workspace, key<std::string>("name"), state<Engine>);
    table.sync("auth_read_script", auth_read_script, workspace, key<std::string>("relPath"));
    table.sync("auth_write_script", auth_write_script, workspace, key<std::string>("relPath"),
               key<std::string>("content"));
    // Wrapped in a lambda because auth_test wants a factory for services, while the table supplies
    // the script sandbox. The wrapper is no coroutine itself: it moves its arguments into
    // auth_test's frame and returns the awaitable.
    table.async(
        "auth_test",
        [](Engine& engine, scripts::ScriptSandbox& sandbox, std::string workspace_dir, std::string project_id,
           std::string provider_name, schema::TextMap env_variables, std::optional<std::string> sender,
           std::optional<std::string> org) {
            // Captures its own copy of the sandbox's engine member, not a reference to the sandbox
            // parameter.
            EngineServicesFactory services = [scripts = sandbox.engine] { return engine_services(scripts); };
            return auth_test(engine, std::move(services), std::move(workspace_dir), std::move(project_id),
                             std::move(provider_name), std::move(env_variables), std::move(sender), std::move(org));
        },
        state<Engine>, state<scripts::ScriptSandbox>, workspace, key<std::string>("projectId"),
        key<std::string>("providerName"), key<schema::TextMap>("envVariables"),
        key<std::optional<std::string>>("sender"), key<std::optional<std::string>>("org"));
    table.async("auth_claims", auth_claims, state<Engine>, workspace, key<std::string>("projectId"),
                key<std::string>("providerName"), key<schema::TextMap>("envVariables"),
                key<std::optional<std::string>>("sender"), key<std::optional<std::string>>("org"));
    table.async("auth_discover_oidc", auth_discover_oidc, state<Engine>, key<std::string>("issuer"));
    table.async("auth_begin_authorization", auth_begin_authorization, state<Engine>, workspace,
                key<std::string>("projectId"), key<std::string>("providerName"), key<schema::TextMap>("envVariables"),
                key<std::optional<std::string>>("sender"));
    // The flow id comes before the workspace here, and also in the device variant below, following
    // the handlers' signatures.
    table.async("auth_await_authorization", auth_await_authorization, state<Engine>, key<std::string>("flowId"),
                workspace, key<std::string>("providerName"), key<std::optional<std::string>>("sender"));
    table.async("auth_cancel_authorization", auth_cancel_authorization, state<Engine>, key<std::string>("flowId"),
                key<std::optional<std::string>>("redirectUri"));
    table.async("auth_begin_device_authorization", auth_begin_device_authorization, state<Engine>, workspace,
                key<std::string>("projectId"), key<std::string>("providerName"), key<schema::TextMap>("envVariables"),
                key<std::optional<std::string>>("sender"));
    table.async("auth_await_device_authorization", auth_await_device_authorization, state<Engine>,
                key<std::string>("flowId"), workspace, key<std::string>("providerName"),
                key<std::optional<std::string>>("sender"));
    table.async("auth_list_oidc_senders", auth_list_oidc_senders, state<Engine>, workspace,
                key<std::string>("projectId"), key<std::string>("providerName"), key<schema::TextMap>("envVariables"));
    // The listings reach the services at their built-in addresses, as the shared engine does.
    const auto listing = [](auto list) {
        return [list](std::string workspace_dir, std::string project_id, std::string provider_name) {
            engine::auth::integration::Options options;
            return list(std::move(options), secrets::process_store(), std::move(workspace_dir), std::move(project_id),
                        std::move(provider_name));
        };
    };
    // The braced list needs one type for all its pairs, so a listing added here must have the
    // shared Listing signature.
    for (const auto& [name, list] : {std::pair{"auth_list_firebase_users", &auth_list_firebase_users},
                                     std::pair{"auth_list_supabase_users", &auth_list_supabase_users},
                                     std::pair{"auth_list_auth0_users", &auth_list_auth0_users},
                                     std::pair{"auth_list_clerk_users", &auth_list_clerk_users}}) {
        table.async(name, listing(list), workspace, key<std::string>("projectId"), key<std::string>("providerName"));
    }
    // Registered apart from the listings above because it takes a sender as a fourth argument,
    // which the adapter does not pass on.
    table.async(
        "auth_list_orgs",
        [](std::string workspace_dir, std::string project_id, std::string provider_name, std::string sender) {
            return auth_list_orgs(engine::auth::integration::Options{}, secrets::process_store(),
                                  std::move(workspace_dir), std::move(project_id), std::move(provider_name),
                                  std::move(sender));
        },
        workspace, key<std::string>("projectId"), key<std::string>("providerName"), key<std::string>("sender"));
    table.async("auth_token", auth_token, state<Engine>, workspace, key<std::string>("projectId"),
                key<std::string>("providerName"), key<schema::TextMap>("envVariables"),
                key<std::optional<std::string>>("sender"));
}

}  // namespace morvane::desktop::commands::auth
