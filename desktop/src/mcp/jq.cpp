#include "mcp/jq.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "jq_worker/protocol.hpp"
#include "lib/command_table.hpp"
#include "morvane/schema/json_text.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::mcp::jq {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using schema::Error;

namespace {

constexpr const char* worker_name = "morvane-jq-worker";

// One worker process and the app's end of the socket it reads and answers on. Dropping it ends
// the process.
class Worker {
public:
    Worker(pid_t pid, int channel) : pid_(pid), channel_(channel) {}
    ~Worker() {
        ::close(channel_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    int channel() const { return channel_; }

    // False once the process has ended, which it may have while it waited for a batch.
    bool alive() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

    // After its output ended: how the process ended. A process that closes its output is
    // ending already, and the signal changes no status it has; it only makes the wait certain.
    int reap() {
        int status = 0;
        if (pid_ <= 0) return status;
        ::kill(pid_, SIGKILL);
        if (::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
    int channel_;
};

std::filesystem::path worker_path() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path() : self.parent_path()) / worker_name;
}

// Started with posix_spawn, which never copies this threaded process: the worker has its own
// image, no environment, and only a socket (its input and output) and a null error output. A
// socket rather than pipes: the app's writes to a worker that has died fail instead of raising
// SIGPIPE, which would end the app.
Result<std::unique_ptr<Worker>> start_worker() {
    const auto path = worker_path();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return Error::format("jq cannot run: no socket for its worker ({})", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = path.string();
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (failed != 0) {
        ::close(ends[0]);
        return Error::format("jq cannot run: its worker {} did not start ({})", program, std::strerror(failed));
    }
    return std::make_unique<Worker>(pid, ends[0]);
}

// Workers waiting for the next batch: one is started ahead, so a filter never waits for a start.
class Pool {
public:
    Result<std::unique_ptr<Worker>> take() {
        {
            std::lock_guard lock(mutex_);
            while (!idle_.empty()) {
                auto worker = std::move(idle_.back());
                idle_.pop_back();
                if (worker->alive()) return worker;
            }
        }
        return start_worker();
    }
    void give_back(std::unique_ptr<Worker> worker) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < max_idle_workers) idle_.push_back(std::move(worker));
    }
    // After a worker was killed or died, its replacement starts now rather than on the next call.
    void warm_up() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) return;
        }
        if (auto worker = start_worker()) give_back(std::move(*worker));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> idle_;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

std::string request_of(const std::string& input, const std::vector<std::string>& filters) {
    std::string out;
    out.reserve(input.size() + 16 + filters.size() * 16);
    jq_worker::put_text(out, input);
    jq_worker::put_number(out, filters.size());
    for (const auto& filter : filters) jq_worker::put_text(out, filter);
    return out;
}

// `refused`: the worker was gone, or went, before it took the request; it says when it has read
// one whole, before it runs a filter. `gone`: it ended while it ran the batch.
enum class Ending { answered, too_large, refused, gone };

struct Exchange {
    Ending ending = Ending::gone;
    std::uint64_t reply_bytes = 0;
    std::string reply;
};

asio::awaitable<Exchange> talk(Worker& worker, const std::string& request) {
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket channel(executor);
    channel.assign(asio::local::stream_protocol(), worker.channel());
    // The descriptor stays the worker's.
    struct Release {
        asio::local::stream_protocol::socket& socket;
        ~Release() { socket.release(); }
    } release{channel};
    Exchange out;
    auto [written, sent] = co_await asio::async_write(channel, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    char taken = 0;
    if (!written) {
        auto [unread, taken_read] = co_await asio::async_read(channel, asio::buffer(&taken, 1), asio::as_tuple(asio::use_awaitable));
        if (unread) taken = 0;
    }
    if (taken != jq_worker::request_taken) {
        out.ending = Ending::refused;
        co_return out;
    }
    char header[8];
    auto [header_failed, header_read] = co_await asio::async_read(channel, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (header_failed) co_return out;
    out.reply_bytes = jq_worker::number_at(header);
    if (out.reply_bytes > max_reply_bytes) {
        out.ending = Ending::too_large;
        co_return out;
    }
    out.reply.resize(out.reply_bytes);
    auto [body_failed, body_read] = co_await asio::async_read(channel, asio::buffer(out.reply), asio::as_tuple(asio::use_awaitable));
    if (!body_failed) out.ending = Ending::answered;
    co_return out;
}

Result<std::vector<JqOutcome>> outcomes_of(std::string_view reply) {
    const Error unreadable("the jq worker gave an answer that cannot be read");
    jq_worker::Fields fields(reply);
    const auto kind = fields.tag();
    if (kind == jq_worker::batch_failed) {
        const auto text = fields.text();
        if (!text) return unreadable;
        return Error(std::string(*text));
    }
    const auto count = fields.number();
    if (kind != jq_worker::batch_done || !count) return unreadable;
    std::vector<JqOutcome> outcomes;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto tag = fields.tag();
        if (tag == jq_worker::filter_error) {
            const auto text = fields.text();
            if (!text) return unreadable;
            outcomes.push_back(JqOutcome{std::nullopt, false, std::string(*text)});
            continue;
        }
        const auto truncated = fields.number();
        const auto size = fields.number();
        if (tag != jq_worker::filter_outputs || !truncated || !size || *size > max_outputs) return unreadable;
        std::vector<Json> values;
        for (std::uint64_t j = 0; j < *size; ++j) {
            const auto text = fields.text();
            if (!text) return unreadable;
            // Written by the interpreter and read back by the capped reader: a value nested past
            // its cap reads as null.
            Json value = schema::parse_json_or_discarded(*text);
            values.push_back(value.is_discarded() ? Json(nullptr) : std::move(value));
        }
        outcomes.push_back(JqOutcome{std::move(values), *truncated != 0, std::nullopt});
    }
    if (!fields.done()) return unreadable;
    return outcomes;
}

}  // namespace

Json to_json(const JqOutcome& outcome) {
    Json out = Json::object();
    if (outcome.outputs) out["outputs"] = *outcome.outputs;
    if (outcome.truncated) out["truncated"] = true;
    if (outcome.error) out["error"] = *outcome.error;
    return out;
}

asio::awaitable<Result<std::vector<JqOutcome>>> eval_many(std::string input, std::vector<std::string> filters,
                                                          std::chrono::seconds limit) {
    if (input.size() > max_input_bytes)
        co_return Error::format("the body is {} bytes; jq runs over at most {}", input.size(), max_input_bytes);
    auto taken = pool().take();
    if (!taken) co_return std::move(taken).error();
    std::unique_ptr<Worker> worker = std::move(*taken);
    const std::string request = request_of(input, filters);
    input = {};

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, limit);
    Exchange exchange;
    // A waiting worker that something else ended is replaced once, within the same deadline.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto ended = co_await (talk(*worker, request) || deadline.async_wait(asio::use_awaitable));
        if (ended.index() == 1) {
            worker.reset();  // killed, with whatever it was building
            pool().warm_up();
            co_return Error::format("timeout: the jq filter did not finish within {} s", limit.count());
        }
        exchange = std::move(std::get<0>(ended));
        if (exchange.ending != Ending::refused || attempt > 0) break;
        worker.reset();
        auto fresh = start_worker();
        if (!fresh) co_return std::move(fresh).error();
        worker = std::move(*fresh);
    }
    if (exchange.ending == Ending::answered) {
        pool().give_back(std::move(worker));
        co_return outcomes_of(exchange.reply);
    }
    if (exchange.ending == Ending::too_large) {
        worker.reset();
        pool().warm_up();
        co_return Error::format("the jq filters wrote {} bytes of output; jq answers with at most {}", exchange.reply_bytes,
                                max_reply_bytes);
    }
    // The worker's output ended before its answer: it ended itself or the kernel ended it, at one
    // of its limits.
    const int status = worker->reap();
    worker.reset();
    pool().warm_up();
    if (exchange.ending == Ending::refused) co_return Error("jq cannot run: its worker ends as soon as it starts");
    if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
        co_return Error::format(
            "the jq filter was stopped: it needed more than {} MiB of memory or nested its values too deeply",
            jq_worker::memory_limit_bytes >> 20);
    co_return Error("the jq worker ended before it answered");
}

asio::awaitable<Result<Json>> jq_eval(std::string input, std::vector<std::string> filters) {
    auto outcomes = co_await eval_many(std::move(input), std::move(filters));
    if (!outcomes) co_return std::move(outcomes).error();
    Json out = Json::array();
    for (const auto& outcome : *outcomes) out.push_back(to_json(outcome));
    co_return out;
}

void register_commands(CommandTable& table) {
    table.async("jq_eval", jq_eval, key<std::string>("input"), key<std::vector<std::string>>("filters"));
}

}  // namespace morvane::desktop::mcp::jq
