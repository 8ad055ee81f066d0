// resolve_spec of large real descriptions and a generated 10 MB multi-file one, beside a bare
// parse of the same texts (libyaml for YAML; the JSON reader for JSON, which libyaml refuses for
// its escaped surrogate pairs) and beside swagger-parser's dereference (tests/peers), in one run.
// Time is each side's best of three in its own process. Memory is the peak of a process that
// resolves once, less the peak of the same process on a one-path description: what resolving
// the document adds, beside what the dereference adds to node's own. Goals: at most swagger-
// parser's time and twice the memory it adds; within 2x the bare parse.
//   bench_spec [--resolve-once LOCATION]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// swagger-parser reads a location as the peer tests do: a referenced file that is no
// description (a code sample, a URL inside an example) reads as empty text.
constexpr std::string_view peer_options = R"js(
import SwaggerParser from "@apidevtools/swagger-parser";
const options = { resolve: { http: { safeUrlResolver: false },
  samples: { order: 0, canRead: (file) => !/\.(ya?ml|json)$/i.test(file.url), read: () => "" } } };
)js";

// Runs a script in tests/peers with `location` as its argument; its first line of output.
std::optional<std::string> run_peer(const fs::path& peers, std::string_view body, const std::string& location) {
    const fs::path file = peers / fmt::format(".spec-bench-{}.mjs", ::getpid());
    // The parser may leave a timer behind, which would hold the process a minute.
    write_file(file, fmt::format("{}{}\nprocess.exit(0);\n", peer_options, body));
    const std::string command = fmt::format("cd '{}' && node '{}' '{}' 2>/dev/null", peers.string(), file.string(), location);
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[128] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pipe ? ::pclose(pipe) : -1;
    fs::remove(file);
    if (!read || status != 0) return std::nullopt;
    return std::string(line);
}

// swagger-parser's best of three dereferences in one process, in milliseconds, or a negative value.
double peer_ms(const fs::path& peers, const std::string& location) {
    const auto line = run_peer(peers, R"js(
let best = Infinity;
for (let i = 0; i < 3; i++) {
  const start = performance.now();
  await SwaggerParser.dereference(process.argv[2], options);
  best = Math.min(best, performance.now() - start);
}
console.log(best);
)js", location);
    return line ? std::atof(line->c_str()) : -1;
}

// Peaks are each process's own high-water mark of resident memory (VmHWM): getrusage's maximum
// also counts the memory of the process that started it.
constexpr std::string_view peer_peak = R"js(
const status = (await import("node:fs")).readFileSync("/proc/self/status", "utf8");
console.log(Number(/VmHWM:\s*(\d+)/.exec(status)[1]));
)js";

// Peak resident memory of a node process that dereferences once, in MiB, or a negative value.
double peer_peak_mib(const fs::path& peers, const std::string& location) {
    const auto line =
        run_peer(peers, fmt::format("await SwaggerParser.dereference(process.argv[2], options);\n{}", peer_peak), location);
    return line ? std::atof(line->c_str()) / 1024 : -1;
}

long own_high_water_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Peak resident memory of this program resolving `location` once in a process of its own, in MiB.
double own_peak_mib(const std::string& location) {
    const std::string command = fmt::format("'/proc/{}/exe' --resolve-once '{}'", ::getpid(), location);
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[64] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pipe ? ::pclose(pipe) : -1;
    return read && status == 0 ? std::atof(line) / 1024 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--resolve-once") {
        resolve(argv[2]);
        std::printf("%ld\n", own_high_water_kib());
        return 0;
    }
    const fs::path source = engine::testing::configured_source_dir();
    const fs::path testdata = source / ".." / "shared" / "testdata" / "openapi";
    const fs::path peers = source / "tests" / "peers";
    const fs::path scratch = fs::temp_directory_path() / fmt::format("morvane-spec-bench-{}", ::getpid());
    const fs::path generated = generate_multi_file(scratch / "multi");
    const fs::path one_path = scratch / "one-path.json";
    write_file(one_path, R"({"openapi":"3.0.3","info":{"title":"one","version":"1"},)"
                         R"("paths":{"/one":{"get":{"responses":{"200":{"description":"ok"}}}}}})");

    struct Case {
        std::string name;
        fs::path root;
        std::vector<fs::path> files;  // every text the description is made of
        bool json;
    };
    auto single = [&](const char* file, bool json) { return Case{file, testdata / file, {testdata / file}, json}; };
    std::vector<Case> cases = {
        single("stripe-spec3-2022-04.json", true),
        single("octokit-api.github.com-2022-07.json", true),
        single("openai-openapi.yaml", false),
        single("twilio_api_v2010.json", true),
        {"generated multi-file", generated, {}, false},
    };
    for (const auto& entry : fs::recursive_directory_iterator(scratch / "multi")) {
        if (entry.is_regular_file()) cases.back().files.push_back(entry.path());
    }

    const double own_floor = own_peak_mib(one_path.string());
    const double peer_floor = peer_peak_mib(peers, one_path.string());
    std::printf("floors (one-path description): resolve_spec %.0f MiB, node with swagger-parser %.0f MiB\n", own_floor,
                peer_floor);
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
        const double own_added = own_peak_mib(c.root.string()) - own_floor;
        std::printf("%-36s %4.1f MB, %4zu endpoints: resolve_spec %5.0f ms, %4.0f MiB added; bare parse %5.0f ms "
                    "(%.2fx, goal <= 2x)",
                    c.name.c_str(), static_cast<double>(bytes) / 1e6, endpoints, ours, own_added, bare, ours / bare);
        const double peer = peer_ms(peers, c.root.string());
        const double peer_added = peer_peak_mib(peers, c.root.string()) - peer_floor;
        if (peer > 0 && peer_floor > 0) {
            std::printf("; swagger-parser %5.0f ms, %4.0f MiB added: time %.2fx (goal <= 1x), memory %.2fx (goal <= 2x)\n",
                        peer, peer_added, ours / peer, own_added / peer_added);
        } else {
            std::printf("; swagger-parser unavailable (tests/peers not installed)\n");
        }
        std::fflush(stdout);
    }
    fs::remove_all(scratch);
}
