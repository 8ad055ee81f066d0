// Reading and writing a large document through the YAML text and tree forms, and loading and
// saving a whole collection file, as ratios to libyaml's bare event parse of the same text
// measured in the same run.
#include <map>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml.h>

#include "morvane/schema/collection_file.hpp"
#include "morvane/schema/json_text.hpp"
#include "morvane/schema/text_map.hpp"
#include "support/fixture_records.hpp"

using namespace fixture;
using namespace morvane::schema;

namespace {

// Both the document and the collection below are built with this many entries, so one constant
// scales the two texts together.
constexpr int record_count = 5000;

// Built by the lambda on the first call and returned by reference from then on, so the write
// benchmarks share one input and don't copy it.
const Doc& document() {
    static const Doc doc = [] {
        Doc d;
        for (int i = 0; i < record_count; ++i) {
            Item item;
            item.name = fmt::format("request {}", i);
            item.method = i % 2 ? HttpMethod::Post : HttpMethod::Get;
            // The remainder gives seven different last tags: request 0 and request 7 both carry
            // t0, request 8 carries t1.
            item.tags = {"alpha", "beta", fmt::format("t{}", i % 7)};
            // Two requests in three have a note; 0, 3, 6 and so on leave the optional empty. The
            // line break inside the note makes the writer and the readers handle a multi-line
            // string as well.
            item.note = i % 3 ? std::optional<std::string>("a note\nover two lines") : std::nullopt;
            item.transport = Transport{1048576, std::nullopt, Compression::Gzip, std::nullopt};
            item.retries = static_cast<std::uint32_t>(i);
            // These are plain literals, not format strings, so the token keeps both pairs of
            // braces. The prod entry is there to cover an environment without values.
            item.envs = {{"dev", {{"host", "localhost"}, {"port", "8080"}, {"token", "{{secret}}"}}}, {"prod", {}}};
            d.requests.push_back(std::move(item));
        }
        return d;
    }();
    return doc;
}

// The text comes from the writer under test, so the readers and the event parse they are compared
// with get exactly the same bytes. It is kept after the first call, like the document.
const std::string& text() {
    static const std::string t = *write_yaml_text(document());
    return t;
}

// A collection of every protocol, with tests, settings and auth on some requests.
const Collection& collection() {
    static const Collection c = [] {
        Collection out;
        out.formatVersion = current_collection_version;
        out.name = "generated";
        out.environments = {Environment{"local", {{"baseUrl", "http://localhost:8080"}, {"token", "t"}}}};
        // The remainders below overlap to mix the features. Request 0 meets every condition: POST
        // with a body, gRPC, auth and settings. Request 1 meets none, and the full mix returns
        // only at 420, the least common multiple of 3, 4, 5 and 7.
        for (int i = 0; i < record_count; ++i) {
            Request r;
            r.name = fmt::format("request {}", i);
            r.method = i % 3 ? HttpMethod::Get : HttpMethod::Post;
            // In a format string a doubled brace stands for one, so four are needed to leave two:
            // request 7 gets {{baseUrl}}/items/7.
            r.url = fmt::format("{{{{baseUrl}}}}/items/{}", i);
            r.headers = {{"Accept", "application/json"}, {"X-Trace", fmt::format("{}", i)}};
            if (i % 3 == 0) r.body = Body::text("application/json", fmt::format("{{\"id\": {}}}", i));
            // This replaces only the protocol and adds the call; the HTTP method, headers and body
            // set above stay, so request 15 has both a JSON body and a gRPC call.
            if (i % 5 == 0) {
                r.protocol = Protocol::Grpc;
                r.grpc = GrpcCall{GrpcDescriptorSource::Reflection, {}, {}, "items.v1.Items", "Get", "{}", {}};
            }
            if (i % 4 == 0) r.auth = AuthRef{"oauth", "alice", {}, {}, {}};
            r.tests = std::vector<Assertion>{{AssertSource::Status, {}, AssertOp::Eq, "200"},
                                             {AssertSource::Body, "$.id", AssertOp::Exists, {}}};
            if (i % 7 == 0) r.settings = SendSettings{5000, {}, true, 3, {}, HttpVersion::Http2, {}, {}, {}};
            out.requests.push_back(std::move(r));
        }
        return out;
    }();
    return c;
}

// Serialised once from the collection, so that loading and its reference parse read the same text
// and neither pays for writing it.
const std::string& collection_text() {
    static const std::string t = *to_yaml(collection());
    return t;
}

// The parser keeps a pointer to the caller's bytes, so the string must outlive the loop. A syntax
// error makes yaml_parser_parse return 0 and ends the loop too.
void parse_events(const std::string& yaml) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
    yaml_event_t event;
    bool done = false;
    while (!done && yaml_parser_parse(&parser, &event)) {
        // After the stream's end libyaml goes on returning success with an empty event, so without
        // this flag the loop would never finish.
        done = event.type == YAML_STREAM_END_EVENT;
        // Each event owns its strings; it has to be released before the next parse overwrites the
        // struct.
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
}

void EventParse(benchmark::State& state) {
    for (auto _ : state) parse_events(text());
}

void CollectionEventParse(benchmark::State& state) {
    for (auto _ : state) parse_events(collection_text());
}

void CollectionLoad(benchmark::State& state) {
    // The result is a temporary that dies at the end of the statement, so the time covers freeing
    // the loaded collection as well as building it.
    for (auto _ : state) benchmark::DoNotOptimize(from_yaml(collection_text()));
}

void CollectionSave(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(to_yaml(collection()));
}

void ReadText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_yaml_text<Doc>(text()));
}

// Times both stages, text to tree and tree to Doc, along with destroying the tree, so that the
// figure compares directly with ReadText.
void ReadTree(benchmark::State& state) {
    for (auto _ : state) {
        auto tree = parse_yaml_tree(text());
        benchmark::DoNotOptimize(read_yaml_tree<Doc>(*tree));
    }
}

void WriteText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(*write_yaml_text(document()));
}

void WriteTree(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(write_yaml_tree(document()));
}

// One object as wide as a large HAR's, and as many headers: read and written, beside nlohmann's
// own reader and an object of its unordered kind built from the same map.
constexpr int wide_count = 200000;

const TextMap& wide_map() {
    static const TextMap m = [] {
        TextMap out;
        // The number makes every key different, so emplace drops nothing and the map ends with
        // exactly wide_count entries.
        for (int i = 0; i < wide_count; ++i) out.emplace(fmt::format("x-header-{}", i), fmt::format("value {}", i));
        return out;
    }();
    return m;
}

const std::string& wide_text() {
    // nlohmann::json sorts an object's keys, so the text lists x-header-10 before x-header-2,
    // whatever order the map itself holds.
    static const std::string t = nlohmann::json(wide_map()).dump();
    return t;
}

void WideReference(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(wide_text()));
}

void WideRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse_json_text(wide_text(), "wide"));
}

// Stops at the built object and never dumps it, so the write ratio is taken against construction
// alone.
void WideWriteReference(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json(wide_map()));
}

void WideWrite(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(write_json(wide_map()));
}

// Finalize looks the times up by these function names. A rename has to be made there too, and
// arguments would add a suffix to the name. The unit must stay the same within each pair, as the
// reporter divides the raw figures.
BENCHMARK(WideReference)->Unit(benchmark::kMillisecond);
BENCHMARK(WideRead)->Unit(benchmark::kMillisecond);
BENCHMARK(WideWriteReference)->Unit(benchmark::kMillisecond);
BENCHMARK(WideWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(EventParse)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadTree)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteText)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteTree)->Unit(benchmark::kMillisecond);
BENCHMARK(CollectionEventParse)->Unit(benchmark::kMillisecond);
BENCHMARK(CollectionLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(CollectionSave)->Unit(benchmark::kMillisecond);

// Leaves the usual console table as it is and collects the times on the side, to print the ratios
// once every benchmark has run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Time per iteration in the benchmark's own unit. If a benchmark is repeated, the last run
        // under the name replaces the earlier ones.
        for (const auto& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Indexing the map yields 0 for a name that did not run, so a filtered run needs the
        // matching reference benchmark as well for its ratio to mean anything.
        const double base = seconds_["EventParse"];
        fmt::print("\n{} records, {:.1f} MiB of YAML; time as a multiple of libyaml's bare event parse:\n", record_count,
                   text().size() / 1048576.0);
        for (const char* name : {"ReadText", "ReadTree", "WriteText", "WriteTree"})
            fmt::print("  {:<10} {:6.2f}x\n", name, seconds_[name] / base);
        const double collection_base = seconds_["CollectionEventParse"];
        fmt::print("\na collection of {} requests, {:.1f} MiB of YAML; as a multiple of libyaml's bare event parse:\n",
                   record_count, collection_text().size() / 1048576.0);
        for (const char* name : {"CollectionLoad", "CollectionSave"})
            fmt::print("  {:<14} {:6.2f}x\n", name, seconds_[name] / collection_base);
        fmt::print("\none object of {} keys; as a multiple of nlohmann's reader into its unordered object, and of\n"
                   "building that object from the same map:\n",
                   wide_count);
        // Reading and writing have separate references: parsing the same text for one, building
        // the object from the same map for the other.
        fmt::print("  {:<10} {:6.2f}x\n", "WideRead", seconds_["WideRead"] / seconds_["WideReference"]);
        fmt::print("  {:<10} {:6.2f}x\n", "WideWrite", seconds_["WideWrite"] / seconds_["WideWriteReference"]);
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so it has to come before the run that obeys them.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
