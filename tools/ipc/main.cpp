// morvane-ipc: runs IPC commands headless through the application's own router, with the
// same shared state as the application and no window.
//
//   morvane-ipc COMMAND [ARGS-JSON|-]    one call; "-" reads the arguments from standard input
//   morvane-ipc --session                one call per input line: {"cmd": NAME, "args": {...}}
//
// Output, one JSON object per line: {"channel": MESSAGE} per message on the call's channel,
// {"event": NAME, "payload": VALUE} per application event, then {"result": VALUE} or
// {"error": TEXT}. Exit status: 0 result, 1 error, 2 usage fault.
#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <morvane/schema/json_text.hpp>

#include "commands/ai.hpp"
#include "commands/sync/client.hpp"
#include "commands/tunnel/tunnel.hpp"
#include "lib/app.hpp"

namespace morvane::desktop {
namespace {

constexpr const char* usage = "usage: morvane-ipc COMMAND [ARGS-JSON|-]\n       morvane-ipc --session\n";

// Gathers the serializer's text into chunks for standard output: one write per line, and a
// reply with a large body is never held a second time as one JSON string.
class StdoutAdapter final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    StdoutAdapter() { chunk_.reserve(chunk_bytes); }
    void write_character(char c) override {
        chunk_.push_back(c);
        if (chunk_.size() >= chunk_bytes) flush();
    }
    void write_characters(const char* s, std::size_t length) override {
        chunk_.append(s, length);
        if (chunk_.size() >= chunk_bytes) flush();
    }
    void flush() {
        std::fwrite(chunk_.data(), 1, chunk_.size(), stdout);
        chunk_.clear();
    }

private:
    static constexpr std::size_t chunk_bytes = 64 * 1024;
    std::string chunk_;
};

class Output {
public:
    void line(const Json& object) { wrapped_line({}, object, {}); }

    // {"channel": MESSAGE}, written around the message rather than copied into an object: a
    // streamed answer writes one per piece.
    void channel_line(const Json& message) { wrapped_line(R"({"channel":)", message, "}"); }

    // {"result": VALUE} of a written result, handed to standard output as it is written: the
    // text of a large answer is never held whole.
    void written_line(const WrittenResult& result) {
        std::lock_guard lock(mutex_);
        schema::JsonWriter out([this](std::string_view piece) { adapter_->write_characters(piece.data(), piece.size()); });
        out.begin_object().key("result");
        result.write(out);
        out.end_object();
        out.flush();
        adapter_->write_character('\n');
        adapter_->flush();
        std::fflush(stdout);
    }

private:
    void wrapped_line(std::string_view before, const Json& object, std::string_view after) {
        std::lock_guard lock(mutex_);
        adapter_->write_characters(before.data(), before.size());
        serializer_.dump(object, false, false, 0);
        adapter_->write_characters(after.data(), after.size());
        adapter_->write_character('\n');
        adapter_->flush();
        std::fflush(stdout);
    }

    std::mutex mutex_;
    std::shared_ptr<StdoutAdapter> adapter_ = std::make_shared<StdoutAdapter>();
    nlohmann::detail::serializer<Json> serializer_{adapter_, ' ', Json::error_handler_t::replace};
};

// Windows cannot exist here: the commands that need one answer the shell's own error.
class HeadlessApp final : public AppHandle {
public:
    HeadlessApp(Output& out, std::string identifier) : out_(out), identifier_(std::move(identifier)) {}

    Result<void> create_window(const WindowSpec& spec) override {
        return Error::format("cannot open the window {}: there is no display", spec.label);
    }
    bool has_window(const std::string&) const override { return false; }
    bool focus_window(const std::string&) override { return false; }
    bool request_attention(const std::string&, bool) override { return false; }
    Result<void> request_close(const std::string& label) override { return no_window(label); }
    Result<void> destroy_window(const std::string& label) override { return no_window(label); }
    std::string window_title(const std::string&) const override { return {}; }

    Result<void> emit(const std::string& event, const Json& payload) override {
        Json line = Json::object();
        line["event"] = event;
        line["payload"] = payload;
        out_.line(line);
        return {};
    }
    Result<void> emit_to(const std::string&, const std::string& event, const Json& payload) override {
        return emit(event, payload);
    }
    Result<Channel> open_channel(const Call&, std::string_view) override {
        return Channel([this](const Json& message) {
            out_.channel_line(message);
            return true;
        });
    }
    std::optional<std::filesystem::path> app_data_dir() const override { return platform_app_data_dir(identifier_); }
    std::optional<std::filesystem::path> home_dir() const override { return platform_home_dir(); }

    Result<std::vector<std::string>> file_dialog(const FileDialogOptions&) override { return needs_display(); }
    Result<bool> message_dialog(const std::string&, const std::string&, bool) override { return needs_display(); }
    Result<std::optional<std::string>> clipboard_text() override { return needs_display(); }
    // Against a test's cloud stand-in, what a browser would open is told as an event, so the
    // test can play the browser; otherwise there is nothing to open it with.
    Result<void> open_uri(const std::string& uri) override {
        if (commands::sync::test_cloud_url_applied()) return emit("open-uri", uri);
        return Error::format("cannot open {}: there is no display", uri);
    }
    void exit(int) override {}
    void restart() override {}

private:
    static Error no_window(const std::string& label) { return Error::format("there is no window {}", label); }
    static Error needs_display() { return Error("this needs a display, and morvane-ipc runs without one"); }

    Output& out_;
    std::string identifier_;
};

struct Session {
    Output out;
    std::unique_ptr<App> app;
    std::unique_ptr<HeadlessApp> handle;
    std::optional<IpcRouter> router;

    // Answers one call as if the main window made it; true for a result. The answer is written
    // on the thread that makes it, so the caller has it without waiting for this one to wake.
    bool call(std::string command, Json args) {
        std::promise<bool> answered;
        auto done = answered.get_future();
        Responder responder(command, [this, &answered](Reply reply) {
            const bool ok = reply.ok;
            if (ok && reply.written.write) {
                out.written_line(reply.written);
                return answered.set_value(ok);
            }
            Json line = Json::object();
            if (ok) line["result"] = std::move(reply.value);
            else line["error"] = reply.error_json();
            out.line(line);
            answered.set_value(ok);
        });
        router->route(Call{std::move(command), std::move(args), "main", std::move(responder)}, true);
        return done.get();
    }
};

// One command runs here at a time: two runtime workers are plenty, and a small footprint lets
// the tool run where memory is scarce.
constexpr unsigned runtime_workers = 2;

// Arguments nested past the cap every outside JSON text has are a fault of the call, not of
// its usage; any other failure is text that is not JSON.
std::optional<std::string> too_deep(const std::string& text) {
    const auto parsed = schema::parse_json_text(text, "");
    if (parsed || parsed.error().message.find(schema::json_too_deep) == std::string::npos) return std::nullopt;
    return fmt::format("the arguments nest deeper than {} levels, the most a JSON text may nest here",
                       schema::max_json_nesting);
}

int fail_usage(const std::string& why) {
    std::fprintf(stderr, "morvane-ipc: %s\n%s", why.c_str(), usage);
    return 2;
}

int run_session(Session& s) {
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        Json line = schema::parse_json_or_discarded(text);
        if (line.is_discarded()) {
            if (auto deep = too_deep(text)) {
                s.out.line(Json::object({{"error", *deep}}));
                continue;
            }
        }
        if (!line.is_object() || !line.contains("cmd") || !line["cmd"].is_string()) {
            s.out.line(Json::object({{"error", "a session line is {\"cmd\": NAME, \"args\": {...}}"}}));
            continue;
        }
        Json args = Json::object();
        if (auto it = line.find("args"); it != line.end() && !it->is_null()) args = std::move(*it);
        s.call(line["cmd"].get<std::string>(), std::move(args));
    }
    return 0;
}

int main_impl(int argc, char** argv) {
    // Standard input is read by C++ alone; unsynchronised, a line is taken from a buffer
    // instead of a character at a time through C's.
    std::ios::sync_with_stdio(false);
    std::cin.tie(nullptr);
    std::vector<std::string> params(argv + 1, argv + argc);
    bool session = !params.empty() && params[0] == "--session";
    if (session ? params.size() != 1 : (params.empty() || params.size() > 2 || params[0].starts_with("-")))
        return fail_usage(params.empty() ? "no command given" : "unexpected arguments");

    Json args = Json::object();
    if (!session && params.size() == 2) {
        std::string text = params[1];
        if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), {});
        args = schema::parse_json_or_discarded(text);
        if (args.is_discarded()) {
            if (auto deep = too_deep(text)) {
                Output out;
                out.line(Json::object({{"error", *deep}}));
                return 1;
            }
            return fail_usage("the arguments are not JSON");
        }
        if (!args.is_object()) return fail_usage("the arguments are not a JSON object");
    }

    morvane::desktop::commands::ai::apply_test_endpoint();
    morvane::desktop::commands::sync::apply_test_cloud_url();
    morvane::desktop::commands::tunnel::apply_test_tunnel_url();
    Session s;
    auto app = App::assemble(embedded_assets(), {}, runtime_workers);
    if (!app) {
        s.out.line(Json::object({{"error", app.error().message}}));
        return 1;
    }
    s.app = std::move(*app);
    s.handle = std::make_unique<HeadlessApp>(s.out, s.app->context().identifier);
    s.router.emplace(s.app->router(*s.handle));
    (void)s.app->setup_hook(*s.handle);

    int status = session ? run_session(s) : (s.call(params[0], std::move(args)) ? 0 : 1);
    s.app->runtime().stop();
    return status;
}

}  // namespace
}  // namespace morvane::desktop

int main(int argc, char** argv) { return morvane::desktop::main_impl(argc, argv); }
