#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/json.hpp"
#include "morvane/schema/json_writer.hpp"

namespace morvane::desktop {

// A result that writes its own JSON text instead of being built as a tree: an answer of tens of
// megabytes (a resolved description with its document) is then written once, straight into
// what carries it (the page's message, the tool's output line), and never held as a tree too.
// It runs where the answer is framed, on the answering thread, and may run more than once.
struct WrittenResult {
    std::function<void(schema::JsonWriter&)> write;
};

// What goes back to the page for one call: the result as JSON (a tree, or a written one), or
// the error: a text, or for the one command whose failures carry a record, a JSON value.
struct Reply {
    bool ok = true;
    Json value;
    std::string error;
    Json error_value;  // null unless the error is structured
    WrittenResult written;  // in place of `value` when it has a writer
    // Where strings of `value` lie (each a path of keys and indices) that their command already
    // found to be valid UTF-8, so that the hand-over to the page does not scan them again.
    std::vector<Json> utf8_paths;

    static Reply result(Json value) { return {true, std::move(value), {}, nullptr, {}, {}}; }
    static Reply result(WrittenResult written) { return {true, nullptr, {}, nullptr, std::move(written), {}}; }
    static Reply failure(std::string text) { return {false, nullptr, std::move(text), nullptr, {}, {}}; }
    static Reply failure_value(Json value) { return {false, nullptr, {}, std::move(value), {}, {}}; }

    // The error as the caller receives it.
    Json error_json() const { return error_value.is_null() ? Json(error) : error_value; }
};

// The one-shot channel back to the caller. Every call gets exactly one answer: a responder
// that is dropped unanswered (a handler that returned early or threw) answers with an error.
class Responder {
public:
    using Sink = std::function<void(Reply)>;

    Responder() = default;
    Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
    Responder(Responder&& other) noexcept { *this = std::move(other); }
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void answer(Reply reply);
    bool answered() const { return !sink_; }

private:
    std::string command_;
    Sink sink_;
};

}  // namespace morvane::desktop
