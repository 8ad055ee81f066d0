/*
 * Holds the spec a mock serves behind a reader-writer lock and builds the text key for an
 * endpoint's response body. A publisher swaps in a whole new immutable spec, while readers take
 * out a reference or get an error if nothing has been set.
 */
#include "morvane/engine/mock/spec.hpp"

#include <mutex>

#include <fmt/format.h>

namespace morvane::engine::mock {

namespace spec_source {

SharedSpec::SharedSpec() : slot_(std::make_shared<Slot>()) {}

SharedSpec::SharedSpec(spec::ResolvedSpec spec) : SharedSpec() { set(std::move(spec)); }

void SharedSpec::set(spec::ResolvedSpec spec) {
    // Built before the lock is taken, so readers wait only for the pointer swap.
    auto published = std::make_shared<const spec::ResolvedSpec>(std::move(spec));
    std::unique_lock lock(slot_->mutex);
    slot_->spec.swap(published);
    // The previous spec goes when `published` leaves, after the lock.
    lock.unlock();
}

EngineResult<SpecRef> SharedSpec::current() const {
    std::shared_lock lock(slot_->mutex);
    if (!slot_->spec) return EngineError(EngineError::Spec{"no spec has been published to this mock yet"});
    return slot_->spec;
}

}  // namespace spec_source

std::string body_key(const spec::ResolvedEndpoint& endpoint, std::string_view response_key) {
    // Method text GET, path /pets and response key 200 give "GET /pets|200".
    return fmt::format("{} {}|{}", schema::to_text(endpoint.request.method), endpoint.path, response_key);
}

}  // namespace morvane::engine::mock
