// resolve_spec of large real descriptions and a generated 10 MB multi-file one, beside a bare
// parse of the same texts (libyaml for YAML; the JSON reader for JSON, which libyaml refuses for
// its escaped surrogate pairs) and beside swagger-parser's dereference (tests/peers), in one run.
// Time is each side's best of three in its own process. Memory is the peak of a process that
// resolves once, less the peak of the same process on a one-path description: what resolving
// the document adds, beside what the dereference adds to node's own. Goals: at most swagger-
// parser's time and the memory it adds; within 2x the bare parse.
//
// Then the command as the page runs it, for Stripe's and GitHub's descriptions: `morvane-ipc
// resolve_spec` writing its whole answer, beside a node process that dereferences the same file,
// each a process of its own, best of three. Time is the whole process and what it takes beyond
// the same process on the one-path description; memory is the peak beyond that one's.
//   bench_spec [--resolve-once LOCATION | --run-measured SHELL-COMMAND]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

engine::spec::ResolvedSpecWithDocument resolved_at(const std::string& location) {
    asio::io_context io;
    std::optional<engine::spec::ResolvedSpecWithDocument> out;
    auto run = [&]() -> asio::awaitable<void> {
        auto resolved = co_await engine::spec::resolve_spec(location);
        if (!resolved) {
            std::fprintf(stderr, "%s\n", resolved.error().display().c_str());
            std::exit(1);
        }
        out = std::move(resolved).value();
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    return std::move(out).value();
}

std::size_t resolve(const std::string& location) { return resolved_at(location).spec.endpoints.size(); }

void bare_parse(const std::string& text, bool json) {
    if (json) {
        const auto parsed = schema::Json::parse(text);
        if (parsed.is_null()) std::exit(1);
    } else if (!schema::parse_yaml_tree(text)) {
        std::exit(1);
    }
}

// swagger-parser reads a location as the peer tests do: a referenced file that is no
// description (a code sample, a URL inside an example) reads as empty text. It goes on past a
// reference that leads nowhere (Cloudflare's description has three) and reports them at the end,
// as resolve_spec does with its warnings.
constexpr std::string_view peer_options = R"js(
import SwaggerParser from "@apidevtools/swagger-parser";
const options = { continueOnError: true, resolve: { http: { safeUrlResolver: false },
  samples: { order: 0, canRead: (file) => !/\.(ya?ml|json)$/i.test(file.url), read: () => "" } } };
const dereference = (location) => SwaggerParser.dereference(location, options).catch((error) => {
  if (!Array.isArray(error.errors)) throw error;
});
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
  await dereference(process.argv[2]);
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
        run_peer(peers, fmt::format("await dereference(process.argv[2]);\n{}", peer_peak), location);
    return line ? std::atof(line->c_str()) / 1024 : -1;
}

struct ProcessRun {
    double ms = -1;
    double peak_mib = -1;
};

// Runs a shell command in a child, its output dropped, and prints its time in milliseconds and
// its peak resident memory in KiB. It runs in a process of its own (`--run-measured`), started
// fresh and small: a child's peak also counts what its parent held when it forked.
int run_measured(const char* command) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%f %ld\n", ms, usage.ru_maxrss);  // the maximum over the child and what it waited for
    return 0;
}

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The best of three runs of a shell command, each measured by `run_measured`.
ProcessRun best_process_run(const std::string& command) {
    ProcessRun best;
    for (int round = 0; round < 3; ++round) {
        const std::string measured = fmt::format("'/proc/{}/exe' --run-measured {}", ::getpid(), shell_quoted(command));
        FILE* pipe = ::popen(measured.c_str(), "r");
        double ms = -1;
        long peak_kib = -1;
        const bool read = pipe && std::fscanf(pipe, "%lf %ld", &ms, &peak_kib) == 2;
        const int status = pipe ? ::pclose(pipe) : -1;
        if (!read || status != 0) return {};
        best.ms = best.ms < 0 ? ms : std::min(best.ms, ms);
        const double peak_mib = static_cast<double>(peak_kib) / 1024;
        best.peak_mib = best.peak_mib < 0 ? peak_mib : std::min(best.peak_mib, peak_mib);
    }
    return best;
}

// `morvane-ipc resolve_spec` on a file inside `project`, with a home of its own.
std::string command_resolve(const fs::path& project, const std::string& file, const fs::path& home) {
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "morvane-ipc";
    const std::string args = fmt::format(R"({{"location":"{}","workspaceDir":"{}"}})", file, project.string());
    return fmt::format("env HOME='{0}' XDG_DATA_HOME='{0}/data' XDG_CONFIG_HOME='{0}/config' '{1}' resolve_spec '{2}'",
                       home.string(), tool.string(), args);
}

// The command against a node process that dereferences the same file.
void command_beside_peer(const fs::path& testdata, const fs::path& peers, const fs::path& one_path,
                         const fs::path& scratch) {
    const fs::path home = scratch / "home";
    fs::create_directories(home);
    const fs::path script = peers / fmt::format(".spec-bench-command-{}.mjs", ::getpid());
    write_file(script, fmt::format("{}await dereference(process.argv[2]);\nprocess.exit(0);\n",
                                   peer_options));
    auto peer = [&](const fs::path& file) {
        return best_process_run(fmt::format("node '{}' '{}'", script.string(), file.string()));
    };
    for (const char* file : {"stripe-spec3-2022-04.json", "octokit-api.github.com-2022-07.json"}) {
        const auto resolved = resolved_at((testdata / file).string());
        std::size_t bytes = 0;
        const double written = best_ms([&] {
            schema::JsonWriter out;
            engine::spec::write_json(out, resolved);
            bytes = out.text().size();
        });
        // The tree takes the document over, as the command's did: each round's copy is made untimed.
        double dumped = 1e300;
        for (int round = 0; round < 3; ++round) {
            auto copy = resolved;
            const auto start = std::chrono::steady_clock::now();
            (void)engine::spec::to_json(std::move(copy)).dump(-1, ' ', false, schema::Json::error_handler_t::replace);
            dumped = std::min(dumped, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf("%-36s answer of %.1f MB: written %4.0f ms; built as a tree and dumped %4.0f ms (%.2fx)\n", file,
                    static_cast<double>(bytes) / 1e6, written, dumped, written / dumped);
    }
    const ProcessRun own_floor = best_process_run(command_resolve(one_path.parent_path(), one_path.filename().string(), home));
    const ProcessRun peer_floor = peer(one_path);
    std::printf("command floors (one-path description): morvane-ipc resolve_spec %.0f ms, %.0f MiB; "
                "node with swagger-parser %.0f ms, %.0f MiB\n",
                own_floor.ms, own_floor.peak_mib, peer_floor.ms, peer_floor.peak_mib);
    for (const char* file : {"stripe-spec3-2022-04.json", "octokit-api.github.com-2022-07.json"}) {
        const ProcessRun own = best_process_run(command_resolve(testdata, file, home));
        const ProcessRun other = peer(testdata / file);
        if (own.ms < 0 || other.ms < 0 || own_floor.ms < 0 || peer_floor.ms < 0) {
            std::printf("%-36s command: a run failed (is tests/peers installed?)\n", file);
            continue;
        }
        const double own_added = own.peak_mib - own_floor.peak_mib;
        const double peer_added = other.peak_mib - peer_floor.peak_mib;
        std::printf("%-36s command %5.0f ms (%4.0f beyond floor), %4.0f MiB added; node %5.0f ms (%4.0f beyond floor), "
                    "%4.0f MiB added: time %.2fx (beyond floors %.2fx; goal <= 1x), memory %.2fx (goal <= 2x)\n",
                    file, own.ms, own.ms - own_floor.ms, own_added, other.ms, other.ms - peer_floor.ms, peer_added,
                    own.ms / other.ms, (own.ms - own_floor.ms) / (other.ms - peer_floor.ms), own_added / peer_added);
        std::fflush(stdout);
    }
    fs::remove(script);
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
    if (argc == 3 && std::string_view(argv[1]) == "--run-measured") return run_measured(argv[2]);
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
        single("cloudflare-api-schemas-2023-08.yaml", false),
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
            std::printf("; swagger-parser %5.0f ms, %4.0f MiB added: time %.2fx (goal <= 1x), memory %.2fx (goal <= 1x)\n",
                        peer, peer_added, ours / peer, own_added / peer_added);
        } else {
            std::printf("; swagger-parser unavailable (tests/peers not installed)\n");
        }
        std::fflush(stdout);
    }
    command_beside_peer(testdata, peers, one_path, scratch);
    fs::remove_all(scratch);
}
