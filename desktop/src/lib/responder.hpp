#pragma once

#include <functional>
#include <string>

#include "lib/json.hpp"

namespace morvane::desktop {

// What goes back to the page for one call: the result as JSON, or the error: a text, or for
// the one command whose failures carry a record, a JSON value.
struct Reply {
    bool ok = true;
    Json value;
    std::string error;
    Json error_value;  // null unless the error is structured

    static Reply result(Json value) { return {true, std::move(value), {}, nullptr}; }
    static Reply failure(std::string text) { return {false, nullptr, std::move(text), nullptr}; }
    static Reply failure_value(Json value) { return {false, nullptr, {}, std::move(value)}; }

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
