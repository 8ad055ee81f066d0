#include "jq_worker/evaluate.hpp"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

extern "C" {
#include <jq.h>
}

namespace morvane::desktop::jq_worker {

namespace {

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
std::size_t offset_of(const std::string& message, std::string_view filter) {
    const auto line_at = message.find(", line ");
    const auto newline = message.find('\n');
    if (line_at == std::string::npos || newline == std::string::npos) return 0;
    const auto line = std::strtoul(message.c_str() + line_at + 7, nullptr, 10);
    std::size_t start = 0;
    for (unsigned long l = 1; l < line && start != std::string_view::npos; ++l) {
        start = filter.find('\n', start);
        if (start != std::string_view::npos) ++start;
    }
    if (start == std::string_view::npos) start = filter.size();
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
std::string load_error(const std::vector<std::string>& messages, std::string_view filter) {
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
    // libjq 1.6 leaves the input and debug callbacks as whatever its allocation held, and
    // `input` or `debug` then calls through them.
    JqState() : jq(jq_init()) {
        if (!jq) return;
        jq_set_input_cb(jq, nullptr, nullptr);
        jq_set_debug_cb(jq, nullptr, nullptr);
    }
    ~JqState() {
        if (jq) jq_teardown(&jq);
    }
    jq_state* jq;
};

FilterResult failed(std::string text) {
    FilterResult out;
    out.error = std::move(text);
    return out;
}

FilterResult run_one(const Value& input, const std::string& filter) {
    // Before the interpreter's own checks, which hold `$__loc__` for bound.
    if (names_location(filter)) return failed("jq: undefined variable `$__loc__`");
    // Before the loader, whose answers tell which files exist anywhere on the machine.
    if (loads_module(filter)) return failed(std::string(module_refusal));
    JqState state;
    if (!state.jq) return failed("jq: the interpreter could not start");
    std::vector<std::string> messages;
    jq_set_error_cb(state.jq, collect, &messages);
    jq_set_attr(state.jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
    if (!jq_compile(state.jq, filter.c_str())) return failed(load_error(messages, filter));
    jq_start(state.jq, input.copy(), 0);
    FilterResult out;
    for (;;) {
        jv next = jq_next(state.jq);
        if (!jv_is_valid(next)) {
            if (jv_invalid_has_msg(jv_copy(next))) {
                jv message = jv_invalid_get_msg(next);
                std::string text = jv_get_kind(message) == JV_KIND_STRING
                                       ? std::string(jv_string_value(message))
                                       : fmt::format("{} (not a string)", dump(jv_copy(message)));
                jv_free(message);
                return failed(fmt::format("jq: {}", text));
            }
            jv_free(next);
            break;  // the end of the stream, or halt
        }
        if (out.outputs.size() == max_outputs) {
            jv_free(next);
            out.truncated = true;
            break;
        }
        out.outputs.push_back(dump(next));
    }
    return out;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A small lexer of the filter's own: strings (with their interpolations) and comments are
// skipped, and `visit` gets each name of the code (with its `::` parts) and the last code
// character before it; a true answer stops the scan and is the result.
template <class Visit>
bool any_code_word(std::string_view filter, Visit visit) {
    // One entry per open string interpolation: the parentheses open inside it.
    std::vector<int> interpolations;
    char previous = 0;  // the last character of code, blanks and comments left out
    std::size_t i = 0;
    const auto skip_string = [&] {
        // From just after an opening quote to just after its closing one, or into an interpolation.
        while (i < filter.size()) {
            const char c = filter[i++];
            if (c == '"') return;
            if (c != '\\' || i >= filter.size()) continue;
            if (filter[i++] == '(') {
                interpolations.push_back(0);
                return;
            }
        }
    };
    while (i < filter.size()) {
        const char c = filter[i];
        if (c == '#') {
            while (i < filter.size() && filter[i] != '\n') ++i;
        } else if (c == '"') {
            ++i;
            skip_string();
            previous = '"';
        } else if (c == '(' || c == ')') {
            ++i;
            if (!interpolations.empty()) {
                if (c == '(') ++interpolations.back();
                else if (interpolations.back()-- == 0) {
                    interpolations.pop_back();
                    skip_string();
                }
            }
            previous = c;
        } else if (name_char(c)) {
            const std::size_t start = i;
            while (i < filter.size() && (name_char(filter[i]) || filter[i] == ':')) ++i;
            if (visit(filter.substr(start, i - start), previous)) return true;
            previous = filter[i - 1];
        } else {
            ++i;
            if (!std::isspace(static_cast<unsigned char>(c))) previous = c;
        }
    }
    return false;
}

}  // namespace

bool names_location(std::string_view filter) {
    return any_code_word(filter,
                         [](std::string_view word, char previous) { return previous == '$' && word == "__loc__"; });
}

bool loads_module(std::string_view filter) {
    // `.import` is a field and `{import: 1}` a key (the colon joins the name); neither loads a file.
    return any_code_word(filter, [](std::string_view word, char previous) {
        return previous != '.' && previous != '$' && (word == "import" || word == "include");
    });
}

BatchResult evaluate(std::string_view input, const std::vector<std::string>& filters) {
    BatchResult out;
    Value parsed(jv_parse_sized(input.data(), static_cast<int>(input.size())));
    if (!jv_is_valid(parsed.get())) {
        std::string message = "invalid JSON";
        if (jv_invalid_has_msg(parsed.copy())) message = take_string(jv_invalid_get_msg(parsed.copy()));
        out.failure = fmt::format("the body is not JSON, so jq cannot run over it ({})", message);
        return out;
    }
    for (const auto& filter : filters) out.filters.push_back(run_one(parsed, filter));
    return out;
}

}  // namespace morvane::desktop::jq_worker
