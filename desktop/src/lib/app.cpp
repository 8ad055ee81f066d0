/*
 * Puts the application together without its windows and takes it down again. App::assemble
 * registers plugins, starts the runtime, fills the state store through register_shared_state,
 * builds the context and then lets the plugins read it. A step that fails returns its error, and
 * the partly built App is destroyed on the way out. router and setup_hook work on the finished
 * App, while one ScriptEngine is shared by the engine's services and the script sandbox.
 */
#include "lib/app.hpp"

#include "lib/commands.hpp"

#include <morvane/engine/auth/aws/credentials.hpp>
#include <morvane/engine/auth/aws/sigv4.hpp>
#include <morvane/engine/auth/caching_authenticator.hpp>
#include <morvane/engine/auth/integration/integration.hpp>
#include <morvane/engine/auth/js_resolver.hpp>
#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/auth/request_resolver.hpp>
#include <morvane/engine/route/route_rewriter.hpp>
#include <morvane/engine/scripting/script_engine.hpp>

#include "ai/anthropic.hpp"
#include "commands/scripts.hpp"

#include "secrets/data_dir.hpp"
#include "lib/picked_files.hpp"
#include "lib/trusted_projects.hpp"
#include "lib/shared_state.hpp"
#include "plugins/plugins.hpp"
#include "plugins/sql.hpp"

namespace morvane::desktop {

namespace {

// Registers default-constructed state objects in the order of the type list, and returns the first
// error.
template <class... T>
Result<void> manage_in_order(StateStore& store) {
    Result<void> done;
    ((done = store.manage<T>(), done.ok()) && ...);  // stops at the first failure
    return done;
}

}  // namespace

// `scripts` must not be null: its executor is read here. The pointer is copied into the script
// resolver first and moved into the services only afterwards, so new uses of it belong above that
// move.
engine::EngineServices engine_services(std::shared_ptr<engine::scripting::ScriptEngine> scripts) {
    engine::EngineServices services;
    engine::auth::AuthResolvers resolvers;
    resolvers.oauth = std::make_shared<engine::auth::oauth::OAuthAuthResolver>();
    resolvers.aws = engine::auth::aws::sts_credential_resolver();
    resolvers.integration = std::make_shared<engine::auth::integration::IntegrationAuthResolver>();
    resolvers.script = std::make_shared<engine::auth::JsAuthResolver>(scripts);
    resolvers.request =
        std::make_shared<engine::auth::RequestAuthResolver>(scripts->runtime_executor(), nullptr, process_picks());
    // The resolvers are moved away here, so each one has to be set before this line.
    services.authenticator = std::make_shared<engine::auth::CachingAuthenticator>(std::move(resolvers));
    services.signer = engine::auth::aws::sigv4_signer();
    services.routes = engine::route::gateway_route_rewriter();
    services.scripts = std::move(scripts);
    // The same picks object that the request resolver received above, so both see the same picked
    // files.
    services.picked_files = process_picks();
    services.project_trust = process_trust();
    return services;
}

Result<void> register_shared_state(StateStore& store, Runtime& runtime) {
    auto scripts = std::make_shared<engine::scripting::ScriptEngine>(runtime.executor(), runtime.blocking());
    // The engine gets a copy of the pointer and the sandbox below takes the last one by move.
    // Swapping the two calls without changing the move would hand engine_services a null pointer.
    if (auto done = store.manage<Engine>(runtime.transport(), engine_services(scripts)); !done) return done;
    if (auto done = store.manage<commands::scripts::ScriptSandbox>(std::move(scripts)); !done) return done;
    if (auto done = store.manage<TunnelManager>(); !done) return done;
    if (auto done = store.manage<ai::anthropic::Transfers>(); !done) return done;
    if (auto done = store.manage<DuplexRegistry>(runtime.executor()); !done) return done;
    return manage_in_order<SendRegistry, MockRegistry, ResponseBodyStore, McpState,
                           Bridge, Published>(store);
}

// The order matters: state objects need the running runtime, and plugins are initialised only once
// the context is complete and adjusted.
Result<std::unique_ptr<App>> App::assemble(AssetProvider assets, const std::function<void(AppContext&)>& adjust,
                                           unsigned workers) {
    std::unique_ptr<App> app(new App());
    for (auto make : {plugins::make_opener, plugins::make_clipboard, plugins::make_dialog, plugins::make_updater,
                      plugins::make_process, plugins::make_notification, plugins::make_store})
        app->plugins_.add(make());
    // Shared by the SQL plugin and, further down, the OpenDatabases state object, so both work on
    // the same set of databases.
    auto databases = std::make_shared<plugins::SqlDatabases>();
    app->plugins_.add(plugins::make_sql(databases));
    auto runtime = Runtime::start(workers, Runtime::default_blocking_threads);
    if (!runtime) return std::move(runtime).error();
    app->runtime_ = std::move(*runtime);
    if (auto done = register_shared_state(app->state_, *app->runtime_); !done) return done.error();
    if (auto done = app->state_.manage<plugins::OpenDatabases>(std::move(databases)); !done) return done.error();
    register_application_commands(app->commands_);

    // Capturing `assets` by reference is sound because build_on_large_stack joins its thread
    // before it returns. The provider is moved out, so `assets` must not be used after this.
    auto context = build_on_large_stack([&assets] { return build_context(std::move(assets)); });
    if (!context) return std::move(context).error();
    app->context_ = std::move(*context);
    if (adjust) adjust(app->context_);

    // The shell's own core plugins come after the application's.
    for (auto make : {plugins::make_app, plugins::make_event, plugins::make_window, plugins::make_path})
        app->plugins_.add(make());
    app->plugins_.initialise(app->context_);
    return app;
}

// The state objects hold timers and sockets of the runtime's context: they go while the
// stopped context still exists, and the context goes last.
App::~App() {
    // The runtime is null when assemble failed before or while starting it. Members are destroyed
    // only after this body, runtime_ first as it is declared last, so state_ has to be cleared
    // here to go before it.
    if (runtime_) runtime_->stop();
    state_.clear();
}

// Needs an App that assemble has returned: runtime_ and the context's permissions pointer are both
// dereferenced here.
IpcRouter App::router(AppHandle& handle) {
    return IpcRouter(commands_, plugins_, *context_.permissions, DispatchEnv{state_, handle, *runtime_});
}

// The callback registered below keeps a reference to `handle`, so the handle must outlive the last
// trust question. A failed emit is dropped, as the callback has no one to report it to.
Result<void> App::setup_hook(AppHandle& handle) {
    // No folder is no failure: the secrets store then reports it on its first write.
    if (auto dir = handle.app_data_dir()) commands::secrets::DATA_DIR.set(*dir);
    // The page asks the user about the folder the first time the gate holds its code.
    on_trust_asked([&handle](const std::filesystem::path& project, const std::string& held) {
        (void)handle.emit(std::string(trust_asked_event), Json{{"workspaceDir", project.string()}, {"held", held}});
    });
    return {};
}

}  // namespace morvane::desktop
