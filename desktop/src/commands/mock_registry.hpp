#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "morvane/engine/mock/server.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop::commands::mock {

namespace engine_mock = engine::mock;

// Bodies learned from real sends, keyed "GET /pets/{petId}|200"; replaced whole, never per key.
class LearnedBodies final : public engine_mock::MockBodySource {
public:
    std::shared_ptr<const std::string> body_for(const engine::spec::ResolvedEndpoint& endpoint,
                                                std::string_view response_key) const override;
    void replace(std::map<std::string, std::string> bodies);

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::shared_ptr<const std::string>> bodies_;
};

struct MockOptions {
    std::uint16_t port = 0;
    bool validateRequests = true;
    std::uint16_t validationStatus = 400;
    double faultRate = 0;
    std::vector<std::uint16_t> faultStatuses;
    std::optional<std::uint64_t> faultSeed;
    bool exposeOnLan = false;

    engine_mock::MockConfig to_config(std::shared_ptr<LearnedBodies> bodies) const;
};

// Any subset of the keys; unknown keys are ignored.
schema::Result<MockOptions> read_mock_options(const schema::Json& value);
schema::Json to_json(const MockOptions& options);

struct RunningMock {
    engine_mock::MockServer server;
    MockOptions options;  // as received, unclamped
    std::string provider_name;
    engine_mock::spec_source::SharedSpec spec;
    std::shared_ptr<LearnedBodies> bodies;
    std::uint64_t started_at = 0;
    std::size_t endpoints = 0;
};

// At most one running mock per API provider. The lock guards the map only: it is never held
// while a server starts or stops, and a mock's own locks are taken only inside it.
class MockRegistry {
public:
    MockRegistry() = default;
    MockRegistry(const MockRegistry&) = delete;
    MockRegistry& operator=(const MockRegistry&) = delete;

    std::mutex mutex;
    std::map<std::string, std::unique_ptr<RunningMock>> mocks;
};

}  // namespace morvane::desktop::commands::mock
