/*
 * Passes one reply to the sink and treats a set sink as "still unanswered"; destruction and move
 * assignment answer a pending call with an error.
 */
#include "lib/responder.hpp"

#include <fmt/format.h>

namespace morvane::desktop {

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (sink_) answer(Reply::failure(fmt::format("command {} ended without an answer", command_)));
        command_ = std::move(other.command_);
        sink_ = std::move(other.sink_);
        // A moved-from std::function may still hold a target, so it is cleared explicitly;
        // otherwise `other` could answer again.
        other.sink_ = nullptr;
    }
    return *this;
}

Responder::~Responder() {
    if (sink_) answer(Reply::failure(fmt::format("command {} ended without an answer", command_)));
}

void Responder::answer(Reply reply) {
    if (!sink_) return;
    // Emptied before the sink runs, so a nested `answer` does nothing.
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(reply));
}

}  // namespace morvane::desktop
