/*
 * Runs local mock servers built from API documents, at most one registered per provider id, and
 * answers the commands that start, update, inspect and stop them. Starting resolves the document,
 * stops the provider's earlier mock, launches a server and files it in the registry. Later
 * commands find that entry by provider id and change its spec or learned bodies while the server
 * keeps running. The registry's mutex guards the map and the entries in it, and is held only for
 * short steps, not while a server starts or stops.
 */
#include "commands/mock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "lib/command_table.hpp"
#include "morvane/engine/spec/resolve_document.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop {

// Named so, an unreadable value says which form was expected.
template <>
struct ArgReader<commands::mock::MockOptions> {
    static Result<commands::mock::MockOptions> read(const Json& value) { return commands::mock::read_mock_options(value); }
};

}  // namespace morvane::desktop

namespace morvane::desktop::commands::mock {

namespace asio = boost::asio;
using schema::Error;
using schema::Json;
using schema::Result;

namespace {

// A system clock set before 1970 gives a negative count, which the unsigned cast would turn into a
// huge time, so it reads as 0.
std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Error option_error(std::string_view key, std::string_view expected) {
    return Error::format("invalid value for `{}`: expected {}", key, expected);
}

// A parsed non-negative integer is unsigned in nlohmann's value.
Result<std::uint16_t> read_u16(const Json& value, std::string_view key) {
    // Fractions, negatives, strings and null are all refused, even 80.0. The comparison is done on
    // 64 bits, before narrowing: 65536 is rejected here, where a direct cast would have made it 0.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535) return option_error(key, "an integer from 0 to 65535");
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
}

// Reads live values from the entry. For a mock already in the registry the caller must hold the
// registry's mutex, since mock_publish changes `endpoints` under it.
Json status_json(const std::string& provider_id, const RunningMock& mock) {
    Json status = Json::object();
    status["providerId"] = provider_id;
    status["providerName"] = mock.provider_name;
    status["baseUrl"] = mock.server.base_url();
    status["port"] = mock.server.port();
    status["startedAt"] = mock.started_at;
    status["endpoints"] = mock.endpoints;
    status["options"] = to_json(mock.options);
    status["stats"] = engine_mock::to_json(mock.server.stats());
    return status;
}

}  // namespace

// Returns null when nothing was learned for this response. The shared pointer keeps the text alive
// for the caller even if replace() swaps the map out straight afterwards.
std::shared_ptr<const std::string> LearnedBodies::body_for(const engine::spec::ResolvedEndpoint& endpoint,
                                                           std::string_view response_key) const {
    const std::string key = engine_mock::body_key(endpoint, response_key);
    std::shared_lock lock(mutex_);
    const auto found = bodies_.find(key);
    if (found == bodies_.end()) return nullptr;
    return found->second;
}

// The new set takes the place of the old one; nothing is merged, so a key missing from `bodies` is
// forgotten. The strings are built before the lock is taken, which leaves only the swap to hold up
// readers.
void LearnedBodies::replace(std::map<std::string, std::string> bodies) {
    std::map<std::string, std::shared_ptr<const std::string>> shared;
    for (auto& [key, text] : bodies) shared.emplace(key, std::make_shared<const std::string>(std::move(text)));
    std::unique_lock lock(mutex_);
    bodies_.swap(shared);
    // `shared` now holds the old map, which is freed on return, after the lock is released.
    lock.unlock();
}

engine_mock::MockConfig MockOptions::to_config(std::shared_ptr<LearnedBodies> bodies) const {
    engine_mock::MockConfig config;
    config.fault_seed = faultSeed;
    config.fault_statuses = faultStatuses;
    // Out-of-range rates are pulled to the nearest end, 1.7 to 1.0 and -0.2 to 0.0. NaN needs its
    // own case because std::clamp would hand it back unchanged.
    config.fault_rate = std::isnan(faultRate) ? 0.0 : std::clamp(faultRate, 0.0, 1.0);
    // The running entry holds the same object, which is how mock_set_bodies reaches a server that
    // has already started.
    config.bodies = std::move(bodies);
    config.max_body_bytes = engine_mock::default_max_body_bytes;
    config.port = port;
    config.validation_status = validationStatus;
    config.validate = validateRequests;
    config.ip = exposeOnLan ? "0.0.0.0" : "127.0.0.1";
    config.cors = true;
    return config;
}

// Absent keys keep the defaults of MockOptions and unknown keys are ignored. The first bad value
// ends the read with an error naming its key, so no half-read options are returned.
Result<MockOptions> read_mock_options(const Json& value) {
    if (!value.is_object()) return Error::format("invalid type: {}, expected struct MockOptions", value.type_name());
    MockOptions options;
    const auto get = [&](std::string_view key) -> const Json* {
        const auto found = value.find(key);
        return found == value.end() ? nullptr : &*found;
    };
    // An empty result means the key was absent or well formed; only a value of the wrong type
    // gives an error.
    const auto flag = [&](std::string_view key, bool& out) -> std::optional<Error> {
        if (const Json* v = get(key)) {
            if (!v->is_boolean()) return option_error(key, "a boolean");
            out = v->get<bool>();
        }
        return std::nullopt;
    };
    // The pairs carry pointers into `options`, so writing through `out` fills the field itself.
    // Both fields must keep the same type for the list to compile.
    for (auto [key, out] : {std::pair{"port", &options.port}, std::pair{"validationStatus", &options.validationStatus}}) {
        if (const Json* v = get(key)) {
            auto number = read_u16(*v, key);
            if (!number) return number.error();
            *out = *number;
        }
    }
    if (auto failed = flag("validateRequests", options.validateRequests)) return *failed;
    if (auto failed = flag("exposeOnLan", options.exposeOnLan)) return *failed;
    if (const Json* v = get("faultRate")) {
        if (!v->is_number()) return option_error("faultRate", "a number");
        // The range is not checked here but settled in to_config: 1.5 stays 1.5 in the reported
        // options while the server gets 1.0.
        options.faultRate = v->get<double>();
    }
    if (const Json* v = get("faultStatuses")) {
        if (!v->is_array()) return option_error("faultStatuses", "a list of statuses");
        for (const Json& item : *v) {
            auto status = read_u16(item, "faultStatuses");
            if (!status) return status.error();
            options.faultStatuses.push_back(*status);
        }
    }
    // Null counts as absent, because to_json writes an unset seed as null.
    if (const Json* v = get("faultSeed"); v && !v->is_null()) {
        if (!v->is_number_unsigned()) {
            return option_error("faultSeed", "an unsigned integer or null");
        }
        options.faultSeed = v->get<std::uint64_t>();
    }
    return options;
}

// The keys match those read_mock_options reads, so options taken from a status can be sent back to
// mock_start.
Json to_json(const MockOptions& options) {
    Json json = Json::object();
    json["port"] = options.port;
    json["validateRequests"] = options.validateRequests;
    json["validationStatus"] = options.validationStatus;
    json["faultRate"] = options.faultRate;
    json["faultStatuses"] = options.faultStatuses;
    json["faultSeed"] = options.faultSeed ? Json(*options.faultSeed) : Json(nullptr);
    json["exposeOnLan"] = options.exposeOnLan;
    return json;
}

// The mock keeps the document: it checks request bodies against their schemas as written.
Result<engine::spec::ResolvedSpec> resolve_for_mock(Json document) {
    auto spec = engine::spec::resolve_spec_document(std::make_shared<const Json>(std::move(document)));
    if (!spec) return spec.error().to_error();
    return std::move(spec).value();
}

asio::awaitable<Result<Json>> mock_start(MockRegistry& registry, std::string provider_id, std::string provider_name,
                                         Json document, std::optional<MockOptions> received) {
    const MockOptions options = received.value_or(MockOptions{});
    // An interim status alone is not an answer: the client would wait for the real one.
    if (options.validationStatus >= 100 && options.validationStatus <= 199)
        co_return Error("the validation status must be 200 to 999");
    // Resolving comes before stop_entry, so a document that fails to resolve leaves the provider's
    // current mock running.
    auto spec = resolve_for_mock(std::move(document));
    if (!spec) co_return spec.error();
    // Counted now because the spec is moved into `holder` below.
    const std::size_t endpoints = spec->endpoints.size();
    // The earlier server has to go first, or a fixed port would still be taken when the new one
    // starts. If that start then fails, the provider is left without a mock.
    co_await stop_entry(registry, provider_id);

    engine_mock::spec_source::SharedSpec holder(std::move(spec).value());
    auto bodies = std::make_shared<LearnedBodies>();
    const auto executor = co_await asio::this_coro::executor;
    auto server = engine_mock::MockServer::start(executor, options.to_config(bodies),
                                                 std::make_shared<engine_mock::spec_source::SharedSpec>(holder));
    if (!server) co_return server.error().to_error();
    auto entry = std::make_unique<RunningMock>(RunningMock{std::move(server).value(), options, std::move(provider_name),
                                                           holder, std::move(bodies), now_ms(), endpoints});
    // Built while this coroutine still owns the entry; once it is in the registry, another command
    // may remove it.
    Json status = status_json(provider_id, *entry);
    std::unique_ptr<RunningMock> replaced;
    {
        std::lock_guard lock(registry.mutex);
        // operator[] adds a null entry for a new id, so `replaced` is null unless another start
        // got in after stop_entry. It is declared outside the block so that its server is
        // destroyed after the lock is released.
        replaced = std::exchange(registry.mocks[provider_id], std::move(entry));
    }
    // A start for the same provider that raced this one: its server shuts down as it goes.
    replaced.reset();
    co_return status;
}

// Answers the new endpoint count, or null when the provider has no mock. The document is resolved
// before locking, so a slow or failing one neither blocks other commands nor touches the running
// spec.
Result<Json> mock_publish(MockRegistry& registry, const std::string& provider_id, const Json& document) {
    auto spec = resolve_for_mock(document);
    if (!spec) return spec.error();
    const std::size_t endpoints = spec->endpoints.size();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.mocks.find(provider_id);
    if (found == registry.mocks.end()) return Json(nullptr);
    found->second->spec.set(std::move(spec).value());
    // Updated under the same lock as the spec, so mock_status cannot report the new spec with the
    // old count.
    found->second->endpoints = endpoints;
    return Json(endpoints);
}

// Returns false when the provider has no mock. mock_start creates an empty LearnedBodies each
// time, so bodies must be set again after a restart.
bool mock_set_bodies(MockRegistry& registry, const std::string& provider_id, std::map<std::string, std::string> bodies) {
    std::lock_guard lock(registry.mutex);
    const auto found = registry.mocks.find(provider_id);
    if (found == registry.mocks.end()) return false;
    found->second->bodies->replace(std::move(bodies));
    return true;
}

Json mock_status(MockRegistry& registry) {
    std::vector<Json> statuses;
    {
        std::lock_guard lock(registry.mutex);
        for (const auto& [id, mock] : registry.mocks) statuses.push_back(status_json(id, *mock));
    }
    // Sorted after the lock is released, on the copied statuses. Names compare byte by byte, so
    // "Zeta" comes before "alpha".
    std::stable_sort(statuses.begin(), statuses.end(), [](const Json& a, const Json& b) {
        return a["providerName"].get_ref<const std::string&>() < b["providerName"].get_ref<const std::string&>();
    });
    return Json(std::move(statuses));
}

// An unknown id is not an error. The id is taken by value so that it lives in the coroutine's own
// frame.
asio::awaitable<void> stop_entry(MockRegistry& registry, std::string provider_id) {
    std::unique_ptr<RunningMock> entry;
    {
        std::lock_guard lock(registry.mutex);
        const auto found = registry.mocks.find(provider_id);
        if (found == registry.mocks.end()) co_return;
        // Taking the entry out under the lock gives this coroutine sole ownership, so the wait
        // below can run unlocked and a second stop finds nothing.
        entry = std::move(found->second);
        registry.mocks.erase(found);
    }
    co_await entry->server.stop();
}

// Answers null whether or not a mock was running, so stopping twice is harmless.
asio::awaitable<Result<Json>> mock_stop(MockRegistry& registry, std::string provider_id) {
    co_await stop_entry(registry, std::move(provider_id));
    co_return Json(nullptr);
}

void register_commands(CommandTable& table) {
    // Arguments are listed in the order of the handler's parameters. The id and name are both
    // strings, so swapping them would still compile.
    table.async("mock_start", mock_start, state<MockRegistry>, key<std::string>("providerId"),
                key<std::string>("providerName"), key<Json>("document"), key<std::optional<MockOptions>>("options"));
    table.sync("mock_publish", mock_publish, state<MockRegistry>, key<std::string>("providerId"), key<Json>("document"));
    table.sync("mock_set_bodies", mock_set_bodies, state<MockRegistry>, key<std::string>("providerId"),
               key<std::map<std::string, std::string>>("bodies"));
    table.sync("mock_status", mock_status, state<MockRegistry>);
    table.async("mock_stop", mock_stop, state<MockRegistry>, key<std::string>("providerId"));
}

}  // namespace morvane::desktop::commands::mock
