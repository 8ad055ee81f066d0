#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "morvane/engine/engine_error.hpp"
#include "morvane/engine/spec/resolved_spec.hpp"

namespace morvane::engine::mock {

using SpecRef = std::shared_ptr<const spec::ResolvedSpec>;

// Where each request of a mock fetches the spec to answer from. A request keeps what it
// fetched while a newer spec is published.
class MockSpecSource {
public:
    virtual ~MockSpecSource() = default;
    // Only copies a reference under a lock, so a request never waits long on it.
    virtual EngineResult<SpecRef> current() const = 0;
    virtual bool is_stale() const { return false; }
};

namespace spec_source {

// A swappable slot: every copy of the handle sees the same spec.
class SharedSpec final : public MockSpecSource {
public:
    // Published at once, so a holder made this way is never empty.
    explicit SharedSpec(spec::ResolvedSpec spec);
    // An empty holder, for a mock whose spec is yet to come.
    SharedSpec();

    void set(spec::ResolvedSpec spec);
    EngineResult<SpecRef> current() const override;

private:
    struct Slot {
        mutable std::shared_mutex mutex;
        SpecRef spec;
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace spec_source

// Bodies learned from real traffic, looked up by endpoint and declared response key; none when
// nothing was learned. Shared, not copied: every answer in flight holds the one text.
class MockBodySource {
public:
    virtual ~MockBodySource() = default;
    virtual std::shared_ptr<const std::string> body_for(const spec::ResolvedEndpoint& endpoint,
                                                        std::string_view response_key) const = 0;
};

// "GET /pets/{petId}|200": the method as spelled upper case, the path as declared, the key as declared.
std::string body_key(const spec::ResolvedEndpoint& endpoint, std::string_view response_key);

}  // namespace morvane::engine::mock
