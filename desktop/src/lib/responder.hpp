#pragma once

#include <functional>
#include <string>

#include "lib/json.hpp"

namespace morvane::desktop {

// What goes back to the page for one call: the result as JSON, or the error text.
struct Reply {
    bool ok = true;
    Json value;
    std::string error;

    static Reply result(Json value) { return {true, std::move(value), {}}; }
    static Reply failure(std::string text) { return {false, nullptr, std::move(text)}; }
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
