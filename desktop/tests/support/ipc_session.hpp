#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <morvane/schema/json.hpp>
#include <morvane/schema/json_text.hpp>

#include "support/scratch.hpp"

namespace morvane::desktop::testing {

// A child process fed lines on its standard input that answers JSON lines on its output.
// Started with posix_spawn, so that nothing of this threaded process runs in the child.
class LineProcess {
public:
    // `env` sets variables of the child's environment over this process's own.
    explicit LineProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto set_here = [&](const auto& pair) { return text.starts_with(pair.first + "="); };
            if (std::none_of(env.begin(), env.end(), set_here)) variables.emplace_back(text);
        }
        for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
        std::vector<char*> args, envp;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        for (std::string& variable : variables) envp.push_back(variable.data());
        args.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~LineProcess() {
        if (pid_ <= 0) {
            if (to_ >= 0) ::close(to_);
            if (from_ >= 0) ::close(from_);
            return;
        }
        ::close(to_);
        int status = 0;
        // Ending the input ends the program.
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50'000);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        ::close(from_);
    }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    void write_line(const std::string& text) {
        const std::string line = text + "\n";
        (void)!::write(to_, line.data(), line.size());
    }

    // The next output line, or null after 30 s without one (a sanitized build on a busy machine is slow).
    // A reply can be tens of megabytes: only what came since the last look is searched for its end,
    // and the line is read by the app's own reader, the values nlohmann's gives, without its copies.
    schema::Json next() {
        while (true) {
            if (const std::size_t end = buffer_.find('\n', searched_); end != std::string::npos) {
                auto parsed = schema::parse_json_text(std::string_view(buffer_).substr(0, end), "", unbounded);
                schema::Json line = parsed ? std::move(parsed).value() : schema::Json(schema::Json::value_t::discarded);
                buffer_.erase(0, end + 1);
                searched_ = 0;
                return line;
            }
            searched_ = buffer_.size();
            pollfd ready{from_, POLLIN, 0};
            if (::poll(&ready, 1, 30'000) <= 0) return nullptr;
            char chunk[65536];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid() const { return pid_; }

private:
    // Deeper than any line a test sends: nlohmann's own reader keeps no bound.
    static constexpr unsigned unbounded = 1u << 20;

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
    std::size_t searched_ = 0;  // of `buffer_`, holding no line end
};

inline std::string ipc_tool() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "morvane-ipc").string();
}

// `morvane-ipc --session` driven line by line, so a later call can use what an earlier answered.
class IpcSession {
public:
    // `env` adds variables of the test's own (a stand-in's origin).
    explicit IpcSession(const std::string& scratch_name = "ipc",
                        std::vector<std::pair<std::string, std::string>> env = {})
        : scratch_(scratch_dir(scratch_name)),
          process_({ipc_tool(), "--session"}, session_env(scratch_, std::move(env))) {}

    void send(const std::string& command, const schema::Json& args) {
        // The text of {"cmd": command, "args": args}, without a copy of a large document's tree.
        process_.write_line(R"({"cmd":)" + schema::Json(command).dump() + R"(,"args":)" + args.dump() + "}");
    }

    schema::Json next() { return process_.next(); }

    // The answer of one call; channel lines met on the way are kept for `channel`.
    schema::Json call(const std::string& command, const schema::Json& args) {
        send(command, args);
        while (true) {
            schema::Json line = next();
            if (line.is_null() || line.contains("result") || line.contains("error")) return line;
            if (line.contains("channel")) channel_.push_back(line["channel"]);
        }
    }

    // The next channel message.
    schema::Json channel() {
        if (!channel_.empty()) {
            schema::Json first = channel_.front();
            channel_.erase(channel_.begin());
            return first;
        }
        schema::Json line = next();
        return line.contains("channel") ? line["channel"] : line;
    }

    pid_t pid() const { return process_.pid(); }

    const std::filesystem::path& scratch() const { return scratch_; }

private:
    static std::vector<std::pair<std::string, std::string>> session_env(
        const std::filesystem::path& scratch, std::vector<std::pair<std::string, std::string>> env) {
        // The test's own variables win over the scratch home.
        const auto unset = [&](std::string_view name) {
            return std::none_of(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
        };
        if (unset("HOME")) env.emplace_back("HOME", scratch.string());
        if (unset("XDG_DATA_HOME")) env.emplace_back("XDG_DATA_HOME", (scratch / "data").string());
        return env;
    }

    std::filesystem::path scratch_;
    LineProcess process_;
    std::vector<schema::Json> channel_;
};

}  // namespace morvane::desktop::testing
