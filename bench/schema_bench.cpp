// In one run: the normalised schema of the largest real description beside its resolution alone,
// and diff_schemas through the application's router on two snapshots of another large one beside
// a bare parse of the two snapshot texts. Goals: the schema adds at most 30% to resolution; the
// diff, snapshot reading included, within 2x the bare parse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include <morvane/engine/contract/schema.hpp>
#include <morvane/engine/spec/document_text.hpp>
#include <morvane/engine/spec/resolve_document.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/json_text.hpp>

#include "lib/app.hpp"
#include "lib/assets.hpp"
#include "support/fake_app.hpp"

#include "best_ms.hpp"
#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvane;
using schema::Json;

// Reads the whole file and parses it before anything is timed. A parse failure becomes an
// exception carrying the parser's message; a file that can't be opened reaches the parser as an
// empty text.
Json document_at(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = engine::spec::parse_spec_text(text.str());
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return std::move(parsed).value();
}

// Runs the application's command router inside this process. The members' order matters: they are
// destroyed in reverse, so the router goes first, then the application, and last the handle the
// router was made with.
class Router {
public:
    Router() {
        auto app = desktop::App::assemble(desktop::embedded_assets());
        if (!app) throw std::runtime_error(app.error().message);
        app_ = std::move(*app);
        router_.emplace(app_->router(handle_));
    }
    // The runtime is stopped while the application and the router still exist, since members are
    // destroyed only after this body.
    ~Router() { app_->runtime().stop(); }

    // Turns the callback interface into a blocking call: the responder fulfils the promise and get
    // waits for it. The callback holds a reference to the local promise, so this must not return
    // before the answer; a command that never answers blocks here.
    desktop::Reply call(const std::string& command, Json args) {
        std::promise<desktop::Reply> answer;
        auto done = answer.get_future();
        desktop::Responder responder(command, [&answer](desktop::Reply r) { answer.set_value(std::move(r)); });
        router_->route(desktop::Call{command, std::move(args), "main", std::move(responder)}, true);
        return done.get();
    }

private:
    desktop::testing::FakeApp handle_;
    std::unique_ptr<desktop::App> app_;
    std::optional<desktop::IpcRouter> router_;
};

// Used inside the timed code too, so that a step which fails early isn't reported as a fast one.
// Nothing in main catches the exception, so the run ends there.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

int main() {
    const fs::path data = fs::path(engine::testing::configured_source_dir()) / "../shared/testdata/openapi";

    const Json openai = document_at(data / "openai-openapi.yaml");
    const double resolve_ms = best_ms([&] { check(engine::spec::resolve_spec_document(openai).ok(), "resolve"); }, 15);
    // Resolves again within the measurement, so the gap to resolve_ms is what the schema adds: 100
    // ms and 125 ms would print +25%.
    const double schema_ms = best_ms([&] {
        auto resolved = engine::spec::resolve_spec_document(openai);
        check(resolved.ok(), "resolve");
        auto schema = engine::contract::ResolvedSchema::from_openapi(resolved.value(), "openai");
        check(!schema.operations.empty(), "schema");
    }, 15);
    std::printf("openai-openapi.yaml: resolve_spec_document %.1f ms, with the schema %.1f ms: +%.0f%% (goal <= 30%%)\n",
                resolve_ms, schema_ms, (schema_ms / resolve_ms - 1) * 100);

    // Two versions of twilio: the second loses every tenth path and gains a required parameter on
    // every GET left.
    const Json twilio = document_at(data / "twilio_api_v2010.json");
    // A full copy, because the untouched document is still needed as the first version.
    Json changed = twilio;
    int index = 0;
    for (auto it = changed["paths"].begin(); it != changed["paths"].end();) {
        // The index counts erased paths too, so positions 0, 10, 20 and so on go: of 25 paths, 22
        // stay. Since erase returns the next element, the loop must skip its own increment here.
        if (index++ % 10 == 0) {
            it = changed["paths"].erase(it);
            continue;
        }
        // Where a GET has no parameters yet, indexing creates a null and push_back turns it into
        // an array.
        if (it->contains("get")) {
            (*it)["get"]["parameters"].push_back(
                {{"name", "Added"}, {"in", "query"}, {"required", true}, {"schema", {{"type", "string"}}}});
        }
        ++it;
    }
    Router router;
    desktop::Reply before = router.call("schema_of_document", {{"document", twilio}, {"source", "v1"}});
    desktop::Reply after = router.call("schema_of_document", {{"document", changed}, {"source", "v2"}});
    check(before.ok && after.ok, "schema_of_document");
    // Building the snapshots and dumping them stays outside the timings; both measurements below
    // start from these texts.
    const std::string before_text = before.value.dump();
    const std::string after_text = after.value.dump();

    const double parse_ms = best_ms([&] {
        check(schema::parse_json_text(before_text, "").ok() && schema::parse_json_text(after_text, "").ok(), "parse");
    });
    std::size_t changes = 0;
    // Parses both texts anew each time, because the values are moved into the call. The parse is
    // thus part of the figure: a diff that cost nothing would show 1.00x, and 2x leaves it as much
    // time as the parse takes.
    const double diff_ms = best_ms([&] {
        auto b = schema::parse_json_text(before_text, "");
        auto a = schema::parse_json_text(after_text, "");
        desktop::Reply diff = router.call("diff_schemas", {{"before", std::move(b).value()}, {"after", std::move(a).value()}});
        check(diff.ok, "diff_schemas");
        // Overwritten on each pass, not summed, so the printed count belongs to a single diff.
        changes = diff.value["changes"].size();
    });
    std::printf("twilio snapshots (%zu + %zu bytes, %zu changes): bare parse %.1f ms, diff_schemas %.1f ms: %.2fx "
                "(goal <= 2x)\n",
                before_text.size(), after_text.size(), changes, parse_ms, diff_ms, diff_ms / parse_ms);
    return 0;
}
