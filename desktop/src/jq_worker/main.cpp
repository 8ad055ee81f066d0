// morvane-jq-worker: runs jq filters for the app in a process of their own, so that a filter
// that loops, allocates without end or nests a value past any stack can be killed or die
// without taking the app with it. Reads one request after another on standard input and
// answers each on standard output; ends at the end of its input.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "jq_worker/evaluate.hpp"
#include "jq_worker/protocol.hpp"

namespace morvane::desktop::jq_worker {
namespace {

void limit(int resource, rlim_t value) {
    const rlimit r{value, value};
    ::setrlimit(resource, &r);
}

// Address-space limits cannot hold under AddressSanitizer, which reserves terabytes of shadow.
void limit_resources() {
#if !defined(__SANITIZE_ADDRESS__)
    limit(RLIMIT_AS, memory_limit_bytes);
    limit(RLIMIT_DATA, memory_limit_bytes);
#endif
    limit(RLIMIT_STACK, stack_limit_bytes);
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_NOFILE, 8);
}

// The batch's processor time, counted from what the worker has used so far. The hard limit
// stays open so that the next batch can move the soft one on.
void limit_cpu_for_next_batch() {
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    const rlimit r{static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec + cpu_seconds_per_batch), RLIM_INFINITY};
    ::setrlimit(RLIMIT_CPU, &r);
}

// Filters may read nothing but their input: modules, data files, the clock's zone file and
// every other path stay shut, as do sockets and new programs. The calls fail with EACCES,
// which the interpreter reports as a module it cannot find.
void deny_outside_access() {
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
    return;
#endif
    const unsigned denied[] = {
#ifdef __NR_open
        __NR_open,
#endif
#ifdef __NR_creat
        __NR_creat,
#endif
#ifdef __NR_fork
        __NR_fork,
#endif
#ifdef __NR_vfork
        __NR_vfork,
#endif
        __NR_openat, __NR_openat2, __NR_open_by_handle_at, __NR_socket, __NR_socketpair, __NR_connect,
        __NR_execve, __NR_execveat, __NR_ptrace, __NR_process_vm_readv, __NR_process_vm_writev, __NR_kill,
    };
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
    // The x32 numbers would pass every check below.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
#endif
    for (const unsigned nr : denied) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog);
}

bool read_exactly(char* at, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(0, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(const std::string& bytes) {
    const char* at = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::write(1, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_number(std::uint64_t& n) {
    char bytes[8];
    if (!read_exactly(bytes, 8)) return false;
    n = number_at(bytes);
    return true;
}

bool read_text(std::string& text) {
    std::uint64_t size = 0;
    if (!read_number(size) || size > memory_limit_bytes) return false;
    text.resize(size);
    return read_exactly(text.data(), size);
}

std::string reply_of(const BatchResult& result) {
    std::string body;
    if (result.failure) {
        body.push_back(batch_failed);
        put_text(body, *result.failure);
    } else {
        body.push_back(batch_done);
        put_number(body, result.filters.size());
        for (const auto& filter : result.filters) {
            if (filter.error) {
                body.push_back(filter_error);
                put_text(body, *filter.error);
                continue;
            }
            body.push_back(filter_outputs);
            put_number(body, filter.truncated ? 1 : 0);
            put_number(body, filter.outputs.size());
            for (const auto& output : filter.outputs) put_text(body, output);
        }
    }
    std::string reply;
    reply.reserve(body.size() + 8);
    put_number(reply, body.size());
    reply += body;
    return reply;
}

int serve() {
    // The app's descriptors that reached this process stay out of every filter's reach.
    ::close_range(3, ~0u, 0);
    limit_resources();
    deny_outside_access();
    std::string input;
    std::vector<std::string> filters;
    for (;;) {
        std::uint64_t count = 0;
        if (!read_text(input) || !read_number(count)) return 0;
        filters.assign(count, {});
        for (auto& filter : filters)
            if (!read_text(filter)) return 1;
        if (!write_all(std::string(1, request_taken))) return 1;
        limit_cpu_for_next_batch();
        if (!write_all(reply_of(evaluate(input, filters)))) return 1;
    }
}

}  // namespace
}  // namespace morvane::desktop::jq_worker

#if defined(__SANITIZE_ADDRESS__)
// In place of the address-space limit, the sanitizer's own watch on resident memory.
extern "C" const char* __asan_default_options() { return "hard_rss_limit_mb=512"; }
#endif

int main() {
    // An app that has gone away closes its end of the socket: the write fails instead of killing.
    std::signal(SIGPIPE, SIG_IGN);
    return morvane::desktop::jq_worker::serve();
}
