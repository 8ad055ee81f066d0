#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <morvane/schema/json.hpp>

#include "support/scratch.hpp"

namespace morvane::desktop::testing {

// A child process fed lines on its standard input that answers JSON lines on its output.
class LineProcess {
public:
    // `prepare` runs in the child before the program starts (to set its environment).
    LineProcess(const std::vector<std::string>& argv, const std::function<void()>& prepare = {}) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            if (prepare) prepare();
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~LineProcess() {
        if (pid_ <= 0) return;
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
    schema::Json next() {
        while (true) {
            if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
                schema::Json line = schema::Json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd ready{from_, POLLIN, 0};
            if (::poll(&ready, 1, 30'000) <= 0) return nullptr;
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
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
          env_(std::move(env)),
          process_({ipc_tool(), "--session"}, [this] {
              ::setenv("HOME", scratch_.c_str(), 1);
              ::setenv("XDG_DATA_HOME", (scratch_ / "data").c_str(), 1);
              for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
          }) {}

    void send(const std::string& command, const schema::Json& args) {
        process_.write_line(schema::Json{{"cmd", command}, {"args", args}}.dump());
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
    std::filesystem::path scratch_;
    std::vector<std::pair<std::string, std::string>> env_;
    LineProcess process_;
    std::vector<schema::Json> channel_;
};

}  // namespace morvane::desktop::testing
