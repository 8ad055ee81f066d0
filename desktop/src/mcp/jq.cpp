#include "mcp/jq.hpp"

#include <memory>
#include <thread>

#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

extern "C" {
#include <jq.h>
}

#include "lib/command_table.hpp"
#include "morvane/schema/json_text.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::mcp::jq {

namespace asio = boost::asio;
using schema::Error;

std::atomic<std::size_t> ABANDONED{0};

namespace {

enum class BatchState : unsigned char { running = 0, finished = 1, abandoned = 2 };
using Batch = Result<std::vector<JqOutcome>>;

// What the waiter and the worker share. Nothing of the runtime: an abandoned worker may
// outlive it.
struct Shared {
    std::atomic<BatchState> state = BatchState::running;
    std::promise<Batch> result;
};

// Owns one jv and frees it.
class Value {
public:
    explicit Value(jv v) : v_(v) {}
    ~Value() { jv_free(v_); }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    jv copy() const { return jv_copy(v_); }
    jv get() const { return v_; }

private:
    jv v_;
};

std::string take_string(jv text) {
    std::string out = jv_get_kind(text) == JV_KIND_STRING ? jv_string_value(text) : "";
    jv_free(text);
    return out;
}

std::string dump(jv value) { return take_string(jv_dump_string(value, 0)); }

// The interpreter reports "{what} at <top-level>, line N:\n{line}{padding}", the padding as
// wide as the column of the place. The offset counts from the start of the filter text.
std::size_t offset_of(const std::string& message, const std::string& filter) {
    const auto line_at = message.find(", line ");
    const auto newline = message.find('\n');
    if (line_at == std::string::npos || newline == std::string::npos) return 0;
    const auto line = std::strtoul(message.c_str() + line_at + 7, nullptr, 10);
    std::size_t start = 0;
    for (unsigned long l = 1; l < line && start != std::string::npos; ++l) {
        start = filter.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) start = filter.size();
    const auto tail = message.substr(newline + 1);
    const auto text_end = tail.find_last_not_of(' ');
    const std::size_t column = text_end == std::string::npos ? tail.size() : tail.size() - text_end - 1;
    return start + column;
}

std::string head_of(const std::string& message) {
    std::string head = message.substr(0, message.find('\n'));
    if (head.starts_with("jq: error: ")) head = head.substr(11);
    if (const auto at = head.rfind(" at <top-level>"); at != std::string::npos) head = head.substr(0, at);
    return head;
}

// "syntax error, unexpected X, expecting Y (Unix shell quoting issues?)" names what was expected.
std::string expected_of(std::string head) {
    if (const auto hint = head.find(" (Unix shell quoting issues?)"); hint != std::string::npos) head.erase(hint);
    if (const auto expecting = head.find("expecting "); expecting != std::string::npos) return head.substr(expecting + 10);
    const auto unexpected = head.find("unexpected ");
    if (unexpected == std::string::npos) return head;
    const std::string token = head.substr(unexpected + 11, head.find(',', unexpected) - unexpected - 11);
    return token == "$end" ? "more of the filter" : fmt::format("something other than {}", token);
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// The loader's and compiler's problems in the fixed frames the page tells apart.
std::string load_error(const std::vector<std::string>& messages, const std::string& filter) {
    std::vector<std::string> syntax, undefined, other;
    for (const auto& message : messages) {
        const std::string head = head_of(message);
        if (head.starts_with("jq: ") && head.find("compile error") != std::string::npos) continue;
        if (head.starts_with("syntax error")) {
            syntax.push_back(fmt::format("expected {} at character {}", expected_of(head), offset_of(message, filter)));
        } else if (head.ends_with(" is not defined")) {
            std::string name = head.substr(0, head.size() - 15);
            if (name.starts_with("$*label-")) undefined.push_back(fmt::format("undefined label `{}`", name.substr(8)));
            else if (name.starts_with("$")) undefined.push_back(fmt::format("undefined variable `{}`", name));
            else undefined.push_back(fmt::format("undefined filter `{}`", name.substr(0, name.rfind('/'))));
        } else if (head.starts_with("module not found: ")) {
            undefined.push_back(fmt::format("undefined module `{}`", head.substr(18)));
        } else {
            other.push_back(head);
        }
    }
    if (!syntax.empty()) return fmt::format("jq syntax error: {}", join(syntax));
    for (auto& o : other) undefined.push_back(std::move(o));
    return fmt::format("jq: {}", join(undefined));
}

void collect(void* data, jv message) {
    auto* messages = static_cast<std::vector<std::string>*>(data);
    if (jv_get_kind(message) == JV_KIND_STRING) messages->push_back(jv_string_value(message));
    else messages->push_back(dump(jv_copy(message)));
    jv_free(message);
}

struct JqState {
    JqState() : jq(jq_init()) {}
    ~JqState() {
        if (jq) jq_teardown(&jq);
    }
    jq_state* jq;
};

JqOutcome run_one(const Value& input, const std::string& filter) {
    JqState state;
    if (!state.jq) return JqOutcome{std::nullopt, false, "jq: the interpreter could not start"};
    std::vector<std::string> messages;
    jq_set_error_cb(state.jq, collect, &messages);
    jq_set_attr(state.jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
    if (!jq_compile(state.jq, filter.c_str())) return JqOutcome{std::nullopt, false, load_error(messages, filter)};
    jq_start(state.jq, input.copy(), 0);
    std::vector<Json> outputs;
    bool truncated = false;
    for (;;) {
        jv next = jq_next(state.jq);
        if (!jv_is_valid(next)) {
            if (jv_invalid_has_msg(jv_copy(next))) {
                jv message = jv_invalid_get_msg(next);
                std::string text = jv_get_kind(message) == JV_KIND_STRING
                                       ? std::string(jv_string_value(message))
                                       : fmt::format("{} (not a string)", dump(jv_copy(message)));
                jv_free(message);
                return JqOutcome{std::nullopt, false, fmt::format("jq: {}", text)};
            }
            jv_free(next);
            break;  // the end of the stream, or halt
        }
        if (outputs.size() == max_outputs) {
            jv_free(next);
            truncated = true;
            break;
        }
        const Json value = schema::parse_json_or_discarded(dump(next));
        outputs.push_back(value.is_discarded() ? Json(nullptr) : value);
    }
    return JqOutcome{std::move(outputs), truncated, std::nullopt};
}

}  // namespace

Json to_json(const JqOutcome& outcome) {
    Json out = Json::object();
    if (outcome.outputs) out["outputs"] = *outcome.outputs;
    if (outcome.truncated) out["truncated"] = true;
    if (outcome.error) out["error"] = *outcome.error;
    return out;
}

Result<std::vector<JqOutcome>> run_batch(const std::string& input, const std::vector<std::string>& filters) {
    Value parsed(jv_parse_sized(input.data(), static_cast<int>(input.size())));
    if (!jv_is_valid(parsed.get())) {
        std::string message = "invalid JSON";
        if (jv_invalid_has_msg(parsed.copy())) message = take_string(jv_invalid_get_msg(parsed.copy()));
        return Error::format("the body is not JSON, so jq cannot run over it ({})", message);
    }
    std::vector<JqOutcome> outcomes;
    for (const auto& filter : filters) outcomes.push_back(run_one(parsed, filter));
    return outcomes;
}

asio::awaitable<Result<std::vector<JqOutcome>>> eval_many(std::string input, std::vector<std::string> filters) {
    if (input.size() > max_input_bytes)
        co_return Error::format("the body is {} bytes; jq runs over at most {}", input.size(), max_input_bytes);
    if (ABANDONED.load() >= max_abandoned)
        co_return Error("too many earlier jq filters timed out and are still running; use a simpler filter");
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Shared>();
    auto future = shared->result.get_future();
    try {
        std::thread([input = std::move(input), filters = std::move(filters), shared]() mutable {
            Batch result = run_batch(input, filters);
            if (shared->state.exchange(BatchState::finished) == BatchState::abandoned) ABANDONED.fetch_sub(1);
            shared->result.set_value(std::move(result));
        }).detach();
    } catch (const std::system_error& e) {
        co_return Error::format("jq: could not start a thread for the filters: {}", e.what());
    }
    // The wait polls, in growing steps: no worker ever touches the runtime.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
    asio::steady_timer tick(executor);
    auto step = std::chrono::microseconds(100);
    bool late = false;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (!late && std::chrono::steady_clock::now() >= deadline) {
            auto expected = BatchState::running;
            if (shared->state.compare_exchange_strong(expected, BatchState::abandoned)) {
                ABANDONED.fetch_add(1);
                co_return Error::format("timeout: the jq filter did not finish within {} s", deadline_seconds);
            }
            late = true;  // finished just as the deadline passed: its result is on the way and still counts
        }
        tick.expires_after(step);
        co_await tick.async_wait(asio::use_awaitable);
        step = std::min(step * 2, std::chrono::microseconds(2000));
    }
    co_return future.get();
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
