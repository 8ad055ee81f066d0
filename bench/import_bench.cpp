// The importers beside a bare JSON parse of the same text, in one run: import_postman of the
// 92-request Box collection and a generated 10,000-request one (also beside postman-collection's
// `new Collection()` in Node, from tests/peers), import_har of a recorded archive and a generated
// 50 MB one, and import_curl of every shared curl sample. Goals: within 3x the bare parse; 5x
// faster than postman-collection or better. MB/s is printed for each. The generated collection
// also goes the page's way: the import_postman command's answer written as JSON text, read back,
// and its requests saved as a new collection through write_collection's arguments, each stage
// timed apart. A script holding 100,000 distinct unnamed credentials has them moved to secrets
// and read back: naming them grows linearly with their count (goal: 10x the count within 15x
// the time).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "best_ms.hpp"
#include "commands/collections.hpp"
#include "commands/import_postman.hpp"
#include "morvane/engine/import/curl.hpp"
#include "morvane/engine/import/har.hpp"
#include "morvane/engine/import/secrets.hpp"
#include "morvane/schema/collection.hpp"
#include "morvane/schema/json_text.hpp"
#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvane;

// Binary mode keeps the byte count exact for the MB/s figures. A file that cannot be opened reads
// as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ends the process instead of returning, so callers use a result right after the check without
// another branch.
void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// The baseline for the ratios: the text becomes a JSON value and is dropped at once. A text that
// does not parse stops the benchmark, since a time for it would mean nothing.
void bare_parse(const std::string& text) {
    if (!schema::parse_json_text(text, "bench")) fail("bare parse failed");
}

// Folders of 100 requests, each with headers, a JSON body, bearer auth and a test script.
std::string generated_collection(int requests) {
    std::string text = R"({"info":{"name":"Generated","schema":"https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},"item":[)";
    // Whole folders only: 10,000 requests make 100 folders, while 250 would make 2 folders and 200
    // requests.
    for (int folder = 0; folder < requests / 100; ++folder) {
        if (folder > 0) text += ',';
        text += fmt::format(R"({{"name":"Folder {}","item":[)", folder);
        for (int i = 0; i < 100; ++i) {
            if (i > 0) text += ',';
            // fmt turns each doubled brace into one, so four braces around token leave the two
            // that mark a Postman variable. {0} is the folder and {1} the place within it. The
            // strings are raw, so the backslashes before the inner quotes reach the JSON, where
            // they escape the body's own quotes.
            text += fmt::format(
                R"({{"name":"Item {0}-{1}","event":[{{"listen":"test","script":{{"exec":["pm.response.to.have.status(200);",)"
                R"("const j = pm.response.json();","pm.environment.set('id{1}', j.data.items[0].id);","console.log(j);"]}}}}],)"
                R"("request":{{"method":"POST","header":[{{"key":"Content-Type","value":"application/json"}},{{"key":"X-Trace","value":"t{1}"}}],)"
                R"("auth":{{"type":"bearer","bearer":[{{"key":"token","value":"{{{{token}}}}"}}]}},)"
                R"("body":{{"mode":"raw","raw":"{{\"name\":\"item {1}\",\"tags\":[\"a\",\"b\"]}}"}},)"
                R"("url":{{"raw":"{{{{baseUrl}}}}/folders/{0}/items/:id?page=1&size=20","host":["{{{{baseUrl}}}}"],"path":["folders","{0}","items",":id"]}}}}}})",
                folder, i);
        }
        // Closes the folder's item array and the folder; the same two characters after the loop
        // close the outer array and the collection.
        text += "]}";
    }
    return text + "]}";
}

// Recorded-looking entries of about 2 KB each, up to `bytes`.
std::string generated_har(std::size_t bytes) {
    std::string text = R"({"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[)";
    const std::string filler(1200, 'x');
    // The size is checked before an entry is added, so the text passes the limit by less than one
    // entry plus the closing brackets. Every third entry is a POST, and the user number starts
    // over after 5,000 entries while the order number stays distinct.
    for (int i = 0; text.size() < bytes; ++i) {
        if (i > 0) text += ',';
        text += fmt::format(
            R"({{"startedDateTime":"2024-01-01T00:00:00Z","time":12,"request":{{"method":"{0}","url":"https://api.test/v1/users/{1}/orders/{2}?page={3}",)"
            R"("httpVersion":"HTTP/2","headers":[{{"name":":authority","value":"api.test"}},{{"name":"accept","value":"application/json"}},)"
            R"({{"name":"user-agent","value":"bench"}},{{"name":"cookie","value":"session=abc{1}"}}],"queryString":[{{"name":"page","value":"{3}"}}],)"
            R"("postData":{{"mimeType":"application/json","text":"{{\"n\":{1}}}"}}}},"response":{{"status":200,"content":{{"size":1200,"text":"{4}"}}}},"timings":{{"wait":10}}}})",
            i % 3 == 0 ? "POST" : "GET", i % 5000, i, i % 7, filler);
    }
    return text + "]}}";
}

// postman-collection's best of three `new Collection()` over the parsed file, in milliseconds.
double peer_ms(const fs::path& peers, const fs::path& file) {
    const std::string script = R"js(
// Resolved from tests/peers, where the script runs, not from where it is written.
const { Collection } = require(require.resolve("postman-collection", { paths: [process.cwd()] }));
const text = require("fs").readFileSync(process.argv[2], "utf8");
let best = Infinity;
for (let i = 0; i < 3; i++) {
  const start = performance.now();
  new Collection(JSON.parse(text));
  best = Math.min(best, performance.now() - start);
}
console.log(best);
)js";
    // The process id keeps two runs at once from overwriting each other's script.
    const fs::path code = fs::temp_directory_path() / fmt::format("morvane-import-bench-{}.cjs", ::getpid());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before node opens it.
    std::ofstream(code) << script;
    const std::string command =
        fmt::format("cd '{}' && node '{}' '{}' 2>/dev/null", peers.string(), code.string(), file.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[128] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pipe ? ::pclose(pipe) : -1;
    fs::remove(code);
    // -1 stands for no figure: the pipe did not open, node printed nothing, or it left with an
    // error, as when the package is not installed. main tells this apart by testing for a value
    // above 0.
    return read && status == 0 ? std::atof(line) : -1;
}

// MB here is a million bytes, so 50 MB in 250 ms is 200 MB/s. A bare time of 0 or less leaves the
// comparison out, which is how the curl samples are reported.
void report(const std::string& name, std::size_t bytes, std::size_t requests, double ours, double bare) {
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("%-34s %7.2f MB, %6zu requests: %8.1f ms (%6.1f MB/s)", name.c_str(), mb, requests, ours, mb / (ours / 1e3));
    if (bare > 0) std::printf(", bare JSON parse %7.1f ms (%.2fx, goal <= 3x)", bare, ours / bare);
    std::printf("\n");
    std::fflush(stdout);
}

// The collection format the page writes.
constexpr int page_format_version = 2;

// Compact output with non-ASCII characters left as they are. Invalid UTF-8 is replaced; with the
// default handler dump would throw on it.
std::string json_text(const schema::Json& value) { return value.dump(-1, ' ', false, schema::Json::error_handler_t::replace); }

// The collection file a first import into an empty project makes, the way the page asks for it.
void command_path(const fs::path& file, const fs::path& scratch) {
    const fs::path project = scratch / "project";
    std::size_t requests = 0;
    double import_ms = 0, answer_ms = 0, read_ms = 0, args_ms = 0, write_ms = 0;
    // The stages of the fastest round, the one whose whole is printed.
    std::array<double, 5> best_stages{};
    // Larger than any real sum, so the first round always sets best_stages.
    double best_sum = 1e300;
    // Adds to the slot instead of setting it, so the slots must be zeroed at the start of every
    // round; otherwise a later round would carry the earlier ones' times.
    const auto timed = [](double& slot, const auto& stage) {
        const auto start = std::chrono::steady_clock::now();
        stage();
        slot += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    const double whole = best_ms([&] {
        // Each round begins with an empty project, so the save always makes a new file. This
        // clearing belongs to the whole but to none of the five stages, so the stages need not add
        // up to the printed total.
        fs::remove_all(project);
        fs::create_directories(project);
        import_ms = answer_ms = read_ms = args_ms = write_ms = 0;
        schema::Json answer;
        timed(import_ms, [&] {
            auto result = desktop::commands::import::import_postman(file.string(), engine::import::ProjectFiles(project));
            if (!result) fail(result.error().message);
            // Turning the result into JSON counts as part of the import, because the command's
            // answer is what the next stage writes out.
            answer = desktop::commands::import::to_json(*result);
        });
        std::string answer_text;
        timed(answer_ms, [&] { answer_text = json_text(answer); });
        std::string args_text;
        timed(read_ms, [&] {
            schema::Json page = schema::parse_json_or_discarded(answer_text);
            if (page.is_discarded()) fail("the answer does not read back");
            // The count has to be taken before the next statement moves the requests out of page.
            requests = page["requests"].size();
            schema::Json collection = {{"formatVersion", page_format_version}, {"name", "requests"}, {"requests", std::move(page["requests"])}};
            // The folder and file name are here so that the text is as long as the page's. Only
            // the collection is read back from it; write_collection gets the other two directly.
            args_text = json_text(schema::Json{{"workspaceDir", project.string()}, {"name", "requests.yaml"}, {"collection", std::move(collection)}});
        });
        schema::Collection collection;
        timed(args_ms, [&] {
            schema::Json args = schema::parse_json_or_discarded(args_text);
            if (args.is_discarded()) fail("the arguments do not read back");
            auto read = schema::read_json<schema::Collection>(args["collection"]);
            if (!read) fail(read.error().message);
            // Moved to the variable outside the stage, so that the save can use it and its time is
            // kept apart from the conversion.
            collection = std::move(*read);
        });
        timed(write_ms, [&] {
            if (auto written = desktop::commands::collections::write_collection(project.string(), "requests.yaml", collection); !written)
                fail(written.error().message);
        });
        const std::array<double, 5> stages{import_ms, answer_ms, read_ms, args_ms, write_ms};
        // The five times are kept or dropped together, so the printed stages come from one round
        // and are not the best of each.
        if (const double sum = import_ms + answer_ms + read_ms + args_ms + write_ms; sum < best_sum) {
            best_sum = sum;
            best_stages = stages;
        }
    });
    // A third of 1,900 ms prints as a goal of 633 ms.
    std::printf("%-34s %26zu requests: %8.1f ms (goal <= %.0f ms, a third of the 1.9 s before)\n", "import_postman command + save", requests, whole, 1900.0 / 3);
    std::printf("%34s import %.1f, answer text %.1f, page read + args %.1f, args to collection %.1f, write_collection %.1f ms\n", "",
                best_stages[0], best_stages[1], best_stages[2], best_stages[3], best_stages[4]);
    std::fflush(stdout);
}

// A script of `count` calls, each with a distinct credential of a well-known form and no name.
std::string script_with_credentials(int count) {
    std::string script;
    // Padding the number to 36 digits makes every credential 40 characters long and still
    // distinct, so the script grows evenly with the count.
    for (int i = 0; i < count; ++i) script += fmt::format("log(\"ghp_{:036d}\");\n", i);
    return script;
}

void script_credentials(int count) {
    const std::string script = script_with_credentials(count);
    std::size_t moved = 0;
    const double ms = best_ms([&] {
        // A fresh store and an untouched copy of the script for each run: credentials already
        // moved by an earlier run would leave nothing to measure.
        engine::import::ImportSecrets secrets;
        std::string text = script;
        std::vector<std::string> notes;
        const std::vector<std::string> used = engine::import::move_script_credentials(text, "postman", "the script", secrets, notes);
        // Must follow the move, which supplies both the changed text and the names whose reads are
        // put in.
        text = engine::import::script_reads_secrets(text, used);
        moved = used.size();
    }, 1);
    std::printf("%-34s %7.2f MB, %6zu secrets:  %8.1f ms\n", fmt::format("script credentials x{}", count).c_str(),
                static_cast<double>(script.size()) / 1e6, moved, ms);
    std::fflush(stdout);
}

}  // namespace

// `bench_import command` runs only the command stages, for a profiler; `bench_import script N`
// only the script's credentials, N of them.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "script") {
        // Each further argument is a count of its own, run in the order given. This mode returns
        // before the scratch folder is made, so it has nothing to remove.
        for (int i = 2; i < argc; ++i) script_credentials(std::atoi(argv[i]));
        return 0;
    }
    const bool only_command = argc > 1 && std::string(argv[1]) == "command";
    const fs::path source = engine::testing::configured_source_dir();
    const fs::path testdata = source / ".." / "shared" / "testdata";
    const fs::path peers = source / "tests" / "peers";
    const fs::path scratch = fs::temp_directory_path() / fmt::format("morvane-import-bench-{}", ::getpid());
    fs::create_directories(scratch);

    const fs::path box = testdata / "postman" / "transformer-v2.1-box.postman_collection.json";
    const fs::path generated = scratch / "generated.postman_collection.json";
    // Written to disk because both the command and the Node script take a path. The unnamed stream
    // closes here, before either of them opens the file.
    std::ofstream(generated, std::ios::binary) << generated_collection(10000);
    if (only_command) {
        command_path(generated, scratch);
        fs::remove_all(scratch);
        return 0;
    }
    for (const fs::path& file : {box, generated}) {
        // Read once outside the timing, so the disk does not count and both sides parse the same
        // string in memory.
        const std::string text = read_file(file);
        std::size_t requests = 0;
        const double ours = best_ms([&] {
            auto result = desktop::commands::import::import_postman_text(text);
            if (!result) fail(result.error().message);
            requests = result->requests.size();
        });
        const double bare = best_ms([&] { bare_parse(text); });
        report("import_postman " + file.filename().string().substr(0, 20), text.size(), requests, ours, bare);
        const double peer = peer_ms(peers, file);
        // With 500 ms for the peer and 50 ms for ours this prints 10.0x.
        if (peer > 0) std::printf("%34s postman-collection %.1f ms (%.1fx faster, goal >= 5x)\n", "", peer, peer / ours);
        else std::printf("%34s postman-collection unavailable (tests/peers not installed)\n", "");
        // Compares paths, so only the generated collection goes through the command stages, not
        // the Box one.
        if (file == generated) command_path(file, scratch);
    }

    // Both texts are complete before the loop, so neither reading nor generating them is timed.
    const std::vector<std::pair<std::string, std::string>> hars = {
        {"import_har firefox-111.har", read_file(testdata / "har" / "firefox-111.har")},
        {"import_har generated 50 MB", generated_har(50'000'000)},
    };
    for (const auto& [name, text] : hars) {
        std::size_t requests = 0;
        const double ours = best_ms([&] {
            auto result = engine::import::parse_har(text);
            if (!result) fail(result.error().display());
            requests = result->size();
        });
        const double bare = best_ms([&] { bare_parse(text); });
        report(name, text.size(), requests, ours, bare);
    }

    std::vector<std::string> commands;
    std::size_t bytes = 0;
    // The directory gives its entries in no set order, which does not matter because only totals
    // are reported.
    for (const auto& entry : fs::directory_iterator(testdata / "curl")) {
        commands.push_back(read_file(entry.path()));
        bytes += commands.back().size();
    }
    std::size_t requests = 0;
    const double ours = best_ms([&] {
        // Reset in every run, or the count would add up over the repeats that best_ms makes. The
        // samples are short, so one run goes through them 100 times, and the byte count passed to
        // report is multiplied to match. A sample that does not parse adds no requests and does
        // not stop the run.
        requests = 0;
        for (int round = 0; round < 100; ++round)
            for (const auto& text : commands)
                if (auto result = engine::import::parse_curl(text)) requests += result->requests.size();
    });
    report(fmt::format("import_curl {} files x100", commands.size()), bytes * 100, requests, ours, -1);
    // Ten times the count, to show the growth: if the first takes 20 ms, the goal allows the
    // second 300 ms.
    for (int count : {10'000, 100'000}) script_credentials(count);
    fs::remove_all(scratch);
}
