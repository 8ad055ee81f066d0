// resolve_spec of two large real descriptions and a generated 10 MB multi-file one, beside a bare
// parse of the same texts (libyaml for YAML; the JSON reader for JSON, which libyaml refuses for
// its escaped surrogate pairs) and beside an independent parser's dereference (tests/peers), in
// one run. Goals: within 2x the bare parse, 5x faster than the independent parser; peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <morvane/engine/spec/load.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/yaml.hpp>

#include "best_ms.hpp"
#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace morvane;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A root with one path file per path, each naming a schema file of its own: about 10 MB in 241
// files, within the bundler's 256 referenced documents.
fs::path generate_multi_file(const fs::path& dir) {
    std::string root = "openapi: 3.0.3\ninfo: {title: Generated, version: '1'}\npaths:\n";
    for (int i = 0; i < 120; ++i) {
        root += fmt::format("  /items{0}/{{id}}:\n    $ref: paths/item{0}.yaml\n", i);
        std::string path = "parameters:\n  - {name: id, in: path, required: true, schema: {type: string}}\n";
        for (const char* method : {"get", "put", "delete"}) {
            path += fmt::format("{0}:\n  operationId: {0}Item{1}\n  summary: {0} item {1}\n  description: |\n", method, i);
            for (int line = 0; line < 220; ++line) path += "    Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n";
            path += fmt::format("  responses:\n    '200':\n      description: ok\n      content:\n        application/json:\n"
                                "          schema: {{$ref: '../schemas/Item{0}.yaml'}}\n",
                                i);
        }
        write_file(dir / "paths" / fmt::format("item{}.yaml", i), path);
        std::string schema = "type: object\nproperties:\n";
        for (int p = 0; p < 560; ++p) {
            schema += fmt::format("  field{0}: {{type: string, description: field {0} of item {1}, example: v{0}}}\n", p, i);
        }
        write_file(dir / "schemas" / fmt::format("Item{}.yaml", i), schema);
    }
    write_file(dir / "openapi.yaml", root);
    return dir / "openapi.yaml";
}

std::size_t resolve(const std::string& location) {
    asio::io_context io;
    std::size_t endpoints = 0;
    auto run = [&]() -> asio::awaitable<void> {
        auto resolved = co_await engine::spec::resolve_spec(location);
        if (!resolved) {
            std::fprintf(stderr, "%s\n", resolved.error().display().c_str());
            std::exit(1);
        }
        endpoints = resolved->spec.endpoints.size();
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    return endpoints;
}

void bare_parse(const std::string& text, bool json) {
    if (json) {
        const auto parsed = schema::Json::parse(text);
        if (parsed.is_null()) std::exit(1);
    } else if (!schema::parse_yaml_tree(text)) {
        std::exit(1);
    }
}

// The independent parser's best of three dereferences, in milliseconds, or a negative value.
double peer_ms(const fs::path& peers, const std::string& location) {
    const std::string script = R"js(
import SwaggerParser from "@apidevtools/swagger-parser";
let best = Infinity;
for (let i = 0; i < 3; i++) {
  const start = performance.now();
  await SwaggerParser.dereference(process.argv[1], { resolve: { http: { safeUrlResolver: false } } });
  best = Math.min(best, performance.now() - start);
}
console.log(best);
)js";
    const fs::path file = fs::temp_directory_path() / "morvane-spec-bench-peer.mjs";
    write_file(file, script);
    const std::string command = fmt::format("cd '{}' && node --input-type=module -e \"$(cat '{}')\" '{}' 2>/dev/null",
                                            peers.string(), file.string(), location);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = ::pclose(pipe);
    fs::remove(file);
    return read && status == 0 ? std::atof(line) : -1;
}

long peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace

int main() {
    const fs::path source = engine::testing::configured_source_dir();
    const fs::path testdata = source / ".." / "shared" / "testdata" / "openapi";
    const fs::path peers = source / "tests" / "peers";
    const fs::path scratch = fs::temp_directory_path() / fmt::format("morvane-spec-bench-{}", ::getpid());
    const fs::path generated = generate_multi_file(scratch);

    struct Case {
        std::string name;
        fs::path root;
        std::vector<fs::path> files;  // every text the description is made of
        bool json;
    };
    std::vector<Case> cases = {
        {"openai-openapi.yaml", testdata / "openai-openapi.yaml", {testdata / "openai-openapi.yaml"}, false},
        {"twilio_api_v2010.json", testdata / "twilio_api_v2010.json", {testdata / "twilio_api_v2010.json"}, true},
        {"generated multi-file", generated, {}, false},
    };
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
        if (entry.is_regular_file()) cases.back().files.push_back(entry.path());
    }

    for (const Case& c : cases) {
        std::vector<std::string> texts;
        std::size_t bytes = 0;
        for (const auto& file : c.files) {
            texts.push_back(read_file(file));
            bytes += texts.back().size();
        }
        std::size_t endpoints = 0;
        const double ours = best_ms([&] { endpoints = resolve(c.root.string()); });
        const double bare = best_ms([&] {
            for (const auto& text : texts) bare_parse(text, c.json);
        });
        const double peer = peer_ms(peers, c.root.string());
        std::printf("%-22s %5.1f MB, %4zu endpoints: resolve_spec %6.0f ms, bare parse %6.0f ms (%.2fx, goal <= 2x)",
                    c.name.c_str(), static_cast<double>(bytes) / 1e6, endpoints, ours, bare, ours / bare);
        if (peer > 0) {
            std::printf(", independent dereference %6.0f ms (%.1fx faster, goal >= 5x)\n", peer, peer / ours);
        } else {
            std::printf(", independent dereference unavailable (tests/peers not installed)\n");
        }
        std::fflush(stdout);
    }
    std::printf("peak memory: %ld MiB\n", peak_mib());
    fs::remove_all(scratch);
}
