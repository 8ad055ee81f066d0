#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/jq.hpp"
#include "support/scratch.hpp"
#include "support/spawn.hpp"

namespace morvane::desktop::mcp::jq {
namespace {

namespace asio = boost::asio;

// The Debian jq command line over the same input: one compact value per line.
std::vector<Json> cli_outputs(const std::filesystem::path& input, const std::string& filter) {
    const auto filter_file = input.parent_path() / "filter.jq";
    std::ofstream(filter_file) << filter;
    const std::string command = "jq -c --from-file '" + filter_file.string() + "' '" + input.string() + "' 2>/dev/null";
    std::vector<Json> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::string text;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    ::pclose(pipe);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        out.push_back(Json::parse(text.substr(at, end - at)));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

struct JqTest : ::testing::Test {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~JqTest() override {
        work.reset();
        io.stop();
        thread.join();
    }
    // A fresh worker under the sanitizers on a loaded machine can take longer than the agents'
    // deadline; only the test of runaway filters runs with it.
    Result<std::vector<JqOutcome>> eval(std::string input, std::vector<std::string> filters,
                                        std::chrono::seconds deadline = std::chrono::seconds(60)) {
        return testing::spawn(io.get_executor(), eval_many(std::move(input), std::move(filters), deadline)).get();
    }
};

TEST_F(JqTest, OutputsEqualTheJqCommandLine) {
    const std::string input = R"({"data":[{"id":1,"name":"a","tags":["x","y"],"price":9.5},{"id":2,"name":"b","tags":[],"price":1e3}],
        "meta":{"total":2,"next":null,"zeta":true,"alpha":"é"}})";
    const auto dir = testing::scratch_dir("jq");
    const auto file = dir / "input.json";
    std::ofstream(file) << input;
    const std::vector<std::string> filters = {
        ".",
        ".data[] | {id, name}",
        "[.data[].price] | add",
        ".meta | keys",
        ".meta | to_entries | map(.key)",
        ".data | map(select(.tags | length > 0)) | length",
        ".data[0].tags | join(\",\")",
        "[paths] | length",
        ".data | sort_by(-.id) | .[0].name",
        "[.data[] | .name | ascii_upcase]",
        ".meta.alpha | test(\"é\")",
        "[limit(3; range(10))]",
        ".data[1].price / 3",
        "{b: 1, a: 2} | tojson",
        ".missing.deeper",
        "[.data[] | .id] | @csv",
        "reduce .data[] as $d (0; . + $d.id)",
        "[splits(\"a\")]? // \"none\"",
    };
    const auto outcomes = eval(input, filters);
    ASSERT_TRUE(outcomes) << outcomes.error().message;
    ASSERT_EQ(outcomes->size(), filters.size());
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const auto& o = (*outcomes)[i];
        ASSERT_TRUE(o.outputs) << filters[i] << ": " << o.error.value_or("");
        EXPECT_EQ(Json(*o.outputs), Json(cli_outputs(file, filters[i]))) << filters[i];
    }
}

TEST_F(JqTest, FailuresUseTheFixedFrames) {
    const auto outcomes = eval(R"({"a":1})", {".a", ".a | [", "foo | $x", "1, 2, error(\"boom\")", ".a | .b", "label $f | break $g"});
    ASSERT_TRUE(outcomes);
    const auto& o = *outcomes;
    EXPECT_EQ(to_json(o[0]).dump(), R"({"outputs":[1]})");
    EXPECT_TRUE(o[1].error->starts_with("jq syntax error: expected ")) << *o[1].error;
    EXPECT_NE(o[1].error->find(" at character "), std::string::npos);
    EXPECT_EQ(*o[2].error, "jq: undefined filter `foo`; undefined variable `$x`");
    EXPECT_EQ(to_json(o[3]).dump(), R"({"error":"jq: boom"})");
    EXPECT_TRUE(o[4].error->starts_with("jq: Cannot index number")) << *o[4].error;
    EXPECT_EQ(*o[5].error, "jq: undefined label `g`");
}

TEST_F(JqTest, TheWholeBatchFailsOnItsInput) {
    const std::string limit(max_input_bytes, ' ');
    EXPECT_EQ(eval(limit + "1", {}).error().message, "the body is 33554433 bytes; jq runs over at most 33554432");
    std::string exact = limit;
    exact[0] = '1';
    const auto at_limit = eval(exact, {"."});
    EXPECT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_TRUE(eval("{}", {}).value().empty());
    for (const char* not_json : {"abc", "1 2", ""})
        EXPECT_TRUE(eval(not_json, {}).error().message.starts_with("the body is not JSON, so jq cannot run over it (")) << not_json;
}

TEST_F(JqTest, LongStreamsStopAtOneThousand) {
    const auto outcomes = eval("null", {"range(1000)", "range(1001)", "repeat(1)"});
    ASSERT_TRUE(outcomes);
    EXPECT_EQ((*outcomes)[0].outputs->size(), 1000u);
    EXPECT_FALSE((*outcomes)[0].truncated);
    for (int i : {1, 2}) {
        EXPECT_EQ((*outcomes)[i].outputs->size(), 1000u);
        EXPECT_TRUE((*outcomes)[i].truncated);
    }
    EXPECT_EQ(to_json((*outcomes)[1]).dump().substr(0, 20), R"({"outputs":[0,1,2,3,)");
}

constexpr const char* timed_out = "timeout: the jq filter did not finish within 2 s";
constexpr const char* stopped =
    "the jq filter was stopped: it needed more than 512 MiB of memory or nested its values too deeply";

// A filter that never ends, one that allocates without end and one that nests a value a million
// deep (whose writing and freeing recurse past any stack) each end in the batch's error, in
// their worker; the next batch runs in a fresh one.
TEST_F(JqTest, RunawayFiltersEndInAnErrorAndTheNextBatchRuns) {
    const struct {
        const char* filter;
        std::vector<std::string> errors;
    } cases[] = {
        {"last(repeat(1))", {timed_out}},
        {"[range(1e10)] | length", {timed_out, stopped}},
        // A build under the sanitizers may take longer than the deadline.
        {"reduce range(1000000) as $i (0; [.])", {stopped, timed_out}},
    };
    for (const auto& c : cases) {
        const auto outcome = eval("null", {c.filter}, std::chrono::seconds(deadline_seconds));
        ASSERT_FALSE(outcome) << c.filter;
        EXPECT_THAT(c.errors, ::testing::Contains(outcome.error().message)) << c.filter;
        const auto next = eval("[1,2]", {".[1]"});
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(to_json(next->front()).dump(), R"({"outputs":[2]})");
    }
}

// The jq workers this process has started.
std::vector<pid_t> workers() {
    std::vector<pid_t> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            std::ifstream comm(fmt::format("/proc/{}/comm", child));
            std::string name;
            if (std::getline(comm, name) && std::string_view("morvane-jq-worker").starts_with(name)) out.push_back(child);
        }
    }
    return out;
}

// A waiting worker that something else ended (the kernel's memory killer, a user) costs the next
// batch nothing: it runs in a fresh one, whether the killed worker has ended by then or is still
// ending while the batch is handed to it.
TEST_F(JqTest, AWaitingWorkerThatWasKilledIsReplaced) {
    for (const bool wait_for_the_end : {true, false}) {
        ASSERT_TRUE(eval("null", {"."}));
        const auto waiting = workers();
        ASSERT_FALSE(waiting.empty());
        for (const pid_t pid : waiting) {
            ::kill(pid, SIGKILL);
            // Until its parent, this process, could reap it, though none has yet. A zombie state
            // alone is not enough: a worker with threads of its own (the sanitizer's) shows it
            // while they are still ending.
            for (siginfo_t ended{}; wait_for_the_end && ended.si_pid != pid;
                 std::this_thread::sleep_for(std::chrono::milliseconds(1)))
                ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
        }
        const auto outcome = eval("[1,2]", {"add"});
        ASSERT_TRUE(outcome) << (wait_for_the_end ? "ended: " : "ending: ") << outcome.error().message;
        EXPECT_EQ(to_json(outcome->front()).dump(), R"({"outputs":[3]})");
    }
}

// Batches at once each get a worker of their own.
TEST_F(JqTest, BatchesRunSideBySide) {
    std::vector<std::future<Result<std::vector<JqOutcome>>>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(testing::spawn(io.get_executor(), eval_many("null", {fmt::format("{} + 1", i)}, std::chrono::seconds(60))));
    for (int i = 0; i < 4; ++i) {
        const auto outcome = runs[static_cast<std::size_t>(i)].get();
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->front().outputs->front(), i + 1);
    }
}

}  // namespace
}  // namespace morvane::desktop::mcp::jq
