#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/build_paths.hpp"

namespace {

struct ChildRun {
    std::string output;
    long peak_kib = 0;
    int status = -1;
};

ChildRun run_child(const std::string& program, const std::string& argument) {
    ChildRun run;
    int out[2];
    if (pipe(out) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    rusage usage{};
    if (pid > 0 && wait4(pid, &run.status, 0, &usage) == pid) run.peak_kib = usage.ru_maxrss;
    return run;
}

// Three body checks on one 50 MB XML response parse it once, into a tree laid out as spans of
// the body: the whole process peaks at no more than four times the body.
TEST(XmlMemory, ThreeBodyChecksOnA50MegabyteBodyPeakBelowFourTimesTheBody) {
    const ChildRun run = run_child(morvane::engine::testing::xml_peak_program(), std::to_string(50u << 20));
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    std::size_t passed = 0, body = 0;
    ASSERT_EQ(std::sscanf(run.output.c_str(), "%zu %zu", &passed, &body), 2) << run.output;
    EXPECT_EQ(passed, 3u);
    ASSERT_GE(body, 50u << 20);
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own memory makes the peak no measure of the tree";
#endif
    EXPECT_LE(static_cast<std::size_t>(run.peak_kib) * 1024, 4 * body) << run.peak_kib << " KiB";
}

}  // namespace
