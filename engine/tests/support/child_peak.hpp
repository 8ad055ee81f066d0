#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace morvane::engine::testing {

// What a child that ran one piece of work left: its exit status and how far its resident
// memory rose above what it had when the work began.
struct ChildPeak {
    bool exited = false;
    int code = -1;
    long rise_kib = -1;
    bool timed_out = false;
};

inline long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

namespace child_detail {

inline constexpr const char* work_variable = "MORVANE_CHILD_WORK";
inline constexpr const char* text_variable = "MORVANE_CHILD_TEXT";
inline constexpr int result_fd = 3;

// The index of this call among the current test's calls, so that the child, which runs the
// test from its start, knows which call is the one it was started for.
inline int next_call_index() {
    static std::string test;
    static int calls = 0;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
    if (name != test) {
        test = std::move(name);
        calls = 0;
    }
    return calls++;
}

// The variables that say which shard or output this process runs for, and which call of it a
// child is for: the child sets its own.
inline bool kept_from_the_child(const char* entry) {
    for (const char* name : {"GTEST_TOTAL_SHARDS=", "GTEST_SHARD_INDEX=", "GTEST_SHARD_STATUS_FILE=",
                             "GTEST_OUTPUT=", "XML_OUTPUT_FILE=", "MORVANE_CHILD_WORK=", "MORVANE_CHILD_TEXT="}) {
        if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
    }
    return false;
}

inline ChildPeak spawn_self(int index, const std::string& parent_text, std::chrono::seconds deadline) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return {};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};

    std::vector<std::string> args{"/proc/self/exe",
                                  std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
    std::vector<std::string> variables{std::string(work_variable) + "=" + std::to_string(index),
                                       std::string(text_variable) + "=" + parent_text};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!kept_from_the_child(*entry)) variables.emplace_back(*entry);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& v : variables) envp.push_back(v.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], result_fd);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return {};
    }

    ChildPeak out;
    std::string text;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            out.timed_out = true;
            ::kill(child, SIGKILL);
            break;
        }
        // Only a ready pipe is read: a read of a child that never writes would outwait the deadline.
        pollfd readable{ends[0], POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[64];
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(ends[0]);
    // The child goes on to the end of the test; it is not waited on past the deadline either.
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            out.timed_out = true;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    // The child writes "code rise" once its work is done; without it, the work did not end.
    int code = 0;
    long rise = 0;
    if (!out.timed_out && std::sscanf(text.c_str(), "%d %ld", &code, &rise) == 2) {
        out.exited = true;
        out.code = code;
        out.rise_kib = rise;
    }
    return out;
}

}  // namespace child_detail

// Runs `work` (returning an exit code) in a child process and reports how far the child's memory
// rose while it ran. The child is a fresh start of this test executable that runs the current
// test with this call's work done for real (a fork of a process with running threads can wait for
// ever on a lock one of them held). Outside the sanitizers the child's heap is also limited to
// `heap_limit_mib`, so an unbounded reader fails quickly instead of taking the machine's memory;
// a child still running at `deadline` is killed.
//
// With `parent_text`, `work` takes it as its argument in the child: the address of a server this
// process runs, since a server the child started for itself would add its own memory to the work's.
template <class Work>
ChildPeak run_in_child(const std::string& parent_text, Work work, long heap_limit_mib = 1024,
                       std::chrono::seconds deadline = std::chrono::seconds(240)) {
    const int index = child_detail::next_call_index();
    const char* wanted = std::getenv(child_detail::work_variable);
    if (wanted == nullptr) return child_detail::spawn_self(index, parent_text, deadline);
    // In the child the other calls only bring the test to the wanted one and past it, so that the
    // test ends as usual and cleans up after itself.
    if (index != std::atoi(wanted)) return {.exited = true, .code = 0, .rise_kib = 0};
    const char* given = std::getenv(child_detail::text_variable);
    const std::string text = given ? given : "";
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit limit{static_cast<rlim_t>(heap_limit_mib) << 20, static_cast<rlim_t>(heap_limit_mib) << 20};
    ::setrlimit(RLIMIT_DATA, &limit);
#else
    (void)heap_limit_mib;  // the sanitizer's shadow memory would not fit under the limit
#endif
    ::fcntl(child_detail::result_fd, F_SETFD, FD_CLOEXEC);  // so that no process it starts holds it open
    // A parent ended from outside (a test runner's time limit) takes the child with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The start-up's own peak is no part of the work's.
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
    const long start = status_kib("VmRSS");
    ChildPeak out{.exited = true, .code = work(text)};
    out.rise_kib = status_kib("VmHWM") - start;
    const std::string result = std::to_string(out.code) + " " + std::to_string(out.rise_kib);
    (void)!::write(child_detail::result_fd, result.data(), result.size());
    ::close(child_detail::result_fd);
    return out;
}

template <class Work>
ChildPeak run_in_child(Work work, long heap_limit_mib = 1024, std::chrono::seconds deadline = std::chrono::seconds(240)) {
    return run_in_child({}, [&](const std::string&) { return work(); }, heap_limit_mib, deadline);
}

// The child ended by itself with its work done (code 0) and its memory rose by less than the bound.
inline void expect_done_within(const ChildPeak& peak, long max_rise_kib, const std::string& name = {}) {
    EXPECT_TRUE(peak.exited) << name;
    EXPECT_EQ(peak.code, 0) << name;
    EXPECT_GE(peak.rise_kib, 0) << name;
    EXPECT_LT(peak.rise_kib, max_rise_kib) << name;
}

}  // namespace morvane::engine::testing
