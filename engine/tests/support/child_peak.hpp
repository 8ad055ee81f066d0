#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace morvane::engine::testing {

// What a child that ran one piece of work left: its exit status and how far its resident
// memory rose above what it started with (the parent's pages it shares count from the start).
struct ChildPeak {
    bool exited = false;
    int code = -1;
    long rise_kib = -1;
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

// Runs `work` (returning an exit code) in a forked child. Outside the sanitizers the child's
// heap is also limited to `heap_limit_mib`, so an unbounded reader fails quickly instead of
// taking the machine's memory.
template <class Work>
ChildPeak run_in_child(Work work, long heap_limit_mib = 1024) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
#if !defined(__SANITIZE_ADDRESS__)
        const rlimit limit{static_cast<rlim_t>(heap_limit_mib) << 20, static_cast<rlim_t>(heap_limit_mib) << 20};
        ::setrlimit(RLIMIT_DATA, &limit);
#else
        (void)heap_limit_mib;  // the sanitizer's shadow memory would not fit under the limit
#endif
        const long start = status_kib("VmRSS");
        const int code = work();
        const std::string rise = std::to_string(status_kib("VmHWM") - start);
        (void)!::write(pipe_ends[1], rise.data(), rise.size());
        ::_exit(code);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ChildPeak out;
    out.exited = WIFEXITED(status);
    out.code = out.exited ? WEXITSTATUS(status) : -1;
    if (!text.empty()) out.rise_kib = std::stol(text);
    return out;
}

}  // namespace morvane::engine::testing
