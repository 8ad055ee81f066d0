#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ipc_session.hpp"

namespace morvane::desktop {
namespace {

using schema::Json;

long status_kib(const std::filesystem::path& status, const std::string& field) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The processes a process has started and not yet reaped, over all its threads.
std::vector<std::string> children_of(pid_t pid) {
    std::vector<std::string> out;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream in(task.path() / "children");
        for (std::string child; in >> child;) out.push_back(child);
    }
    return out;
}

// One filter reaches the worker's memory limit within the deadline, the other allocates until
// the deadline ends it: either way the app's own memory stays where it was, and no worker is
// left holding any.
TEST(JqWorker, AllocatingFiltersNeverGrowTheApp) {
    testing::IpcSession ipc("jq-memory");
    const auto status = std::filesystem::path("/proc") / std::to_string(ipc.pid()) / "status";
    for (const char* filter : {"reduce range(40) as $i (\"x\"; . + .) | length", "[range(1e10)] | length"}) {
        const Json answer = ipc.call("jq_eval", {{"input", "null"}, {"filters", {filter}}});
        ASSERT_TRUE(answer.contains("error")) << filter << ": " << answer.dump();
        EXPECT_THAT(answer["error"].get<std::string>(),
                    ::testing::AnyOf(::testing::HasSubstr("did not finish within 2 s"), ::testing::HasSubstr("512 MiB")));
#if !defined(__SANITIZE_ADDRESS__)
        // Under the address sanitizer freed memory stays quarantined, so the peak is no measure.
        EXPECT_LT(status_kib(status, "VmHWM"), 150 * 1024) << filter;
#endif
        for (const auto& child : children_of(ipc.pid()))
            EXPECT_LT(status_kib(std::filesystem::path("/proc") / child / "status", "VmRSS"), 32 * 1024) << child;
        EXPECT_EQ(ipc.call("jq_eval", {{"input", "3"}, {"filters", {". * 2"}}})["result"].dump(), R"([{"outputs":[6]}])");
    }
}

// A variable of the app's environment and a file beside the project never reach a filter,
// whatever builtin it reaches for; a module is refused before any file is looked for.
TEST(JqWorker, FiltersReadNothingButTheirInput) {
    const std::string marker = "marker-5b1f0c9e";
    testing::IpcSession ipc("jq-env", {{"MORVANE_JQ_TEST_MARKER", marker}});
    std::ofstream(ipc.scratch() / "outside.json") << R"({"secret":")" << marker << R"("})";
    std::ofstream(ipc.scratch() / "outside.jq") << "def secret: \"" << marker << "\";";
    const std::string search = ipc.scratch().string();
    const std::string refused =
        R"({"error":"jq: `import` and `include` are not available — a filter reads only the value it is given"})";
    struct Case {
        std::string filter;
        std::string expected;  // the outcome, or "" for any error
    };
    const Case cases[] = {
        {"$ENV", R"({"outputs":[{}]})"},
        {"env", R"({"outputs":[{}]})"},
        {"$ENV.MORVANE_JQ_TEST_MARKER", R"({"outputs":[null]})"},
        {"$__loc__", R"({"error":"jq: undefined variable `$__loc__`"})"},
        {"\"\\($__loc__)\"", R"({"error":"jq: undefined variable `$__loc__`"})"},
        {"$ __loc__", R"({"error":"jq: undefined variable `$__loc__`"})"},
        {"{__loc__: 1}", R"({"outputs":[{"__loc__":1}]})"},
        {"\"$__loc__\" # $__loc__", R"({"outputs":["$__loc__"]})"},
        {"input_filename", R"({"outputs":[null]})"},
        {"get_jq_origin", R"({"outputs":[]})"},
        {"get_prog_origin", R"({"outputs":[]})"},
        {"[inputs]", R"({"outputs":[[]]})"},
        {"input", ""},
        {"input_line_number", ""},
        {"debug", R"({"outputs":[{}]})"},
        // A module that exists and one that does not answer alike, so neither tells of a file.
        {"import \"outside\" as $o {search: \"" + search + "\"}; $o", refused},
        {"include \"outside\" {search: \"" + search + "\"}; secret", refused},
        {"import \"absent\" as $o {search: \"" + search + "\"}; $o", refused},
        {"include \"absent\"; 1", refused},
        {"{import: 1, include: 2} | .import + .include", R"({"outputs":[3]})"},
        {"\"import \\(1)\" # include", R"({"outputs":["import 1"]})"},
        {"\"outside\" | modulemeta", ""},
    };
    // A few filters a batch: each compiles jq's builtins anew, and a batch of them all came near
    // the batch's time limit on a loaded machine.
    constexpr std::size_t batch = 6;
    for (std::size_t from = 0; from < std::size(cases); from += batch) {
        const std::size_t to = std::min(std::size(cases), from + batch);
        std::vector<std::string> filters;
        for (std::size_t i = from; i < to; ++i) filters.push_back(cases[i].filter);
        const Json answer = ipc.call("jq_eval", {{"input", "{}"}, {"filters", filters}});
        ASSERT_TRUE(answer.contains("result")) << answer.dump();
        EXPECT_EQ(answer.dump().find(marker), std::string::npos) << answer.dump();
        for (std::size_t i = from; i < to; ++i) {
            const Json& outcome = answer["result"][i - from];
            if (cases[i].expected.empty()) EXPECT_TRUE(outcome.contains("error")) << cases[i].filter << ": " << outcome.dump();
            else EXPECT_EQ(outcome.dump(), cases[i].expected) << cases[i].filter;
        }
    }
}

}  // namespace
}  // namespace morvane::desktop
