// Reading and writing a large document through the YAML text and tree forms, as ratios to
// libyaml's bare event parse of the same text measured in the same run.
#include <map>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml.h>

#include "support/fixture_records.hpp"

using namespace fixture;
using namespace morvane::schema;

namespace {

constexpr int record_count = 5000;

const Doc& document() {
    static const Doc doc = [] {
        Doc d;
        for (int i = 0; i < record_count; ++i) {
            Item item;
            item.name = fmt::format("request {}", i);
            item.method = i % 2 ? HttpMethod::Post : HttpMethod::Get;
            item.tags = {"alpha", "beta", fmt::format("t{}", i % 7)};
            item.note = i % 3 ? std::optional<std::string>("a note\nover two lines") : std::nullopt;
            item.transport = Transport{1048576, std::nullopt, Compression::Gzip, std::nullopt};
            item.retries = static_cast<std::uint32_t>(i);
            item.envs = {{"dev", {{"host", "localhost"}, {"port", "8080"}, {"token", "{{secret}}"}}}, {"prod", {}}};
            d.requests.push_back(std::move(item));
        }
        return d;
    }();
    return doc;
}

const std::string& text() {
    static const std::string t = write_yaml_text(document());
    return t;
}

void EventParse(benchmark::State& state) {
    for (auto _ : state) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text().data()), text().size());
        yaml_event_t event;
        bool done = false;
        while (!done && yaml_parser_parse(&parser, &event)) {
            done = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
        }
        yaml_parser_delete(&parser);
    }
}

void ReadText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_yaml_text<Doc>(text()));
}

void ReadTree(benchmark::State& state) {
    for (auto _ : state) {
        auto tree = parse_yaml_tree(text());
        benchmark::DoNotOptimize(read_yaml_tree<Doc>(*tree));
    }
}

void WriteText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(write_yaml_text(document()));
}

void WriteTree(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(write_yaml_tree(document()));
}

BENCHMARK(EventParse)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadTree)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteText)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteTree)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double base = seconds_["EventParse"];
        fmt::print("\n{} records, {:.1f} MiB of YAML; time as a multiple of libyaml's bare event parse:\n", record_count,
                   text().size() / 1048576.0);
        for (const char* name : {"ReadText", "ReadTree", "WriteText", "WriteTree"})
            fmt::print("  {:<10} {:6.2f}x\n", name, seconds_[name] / base);
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
