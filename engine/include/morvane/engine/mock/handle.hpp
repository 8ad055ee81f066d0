#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "morvane/engine/mock/responses.hpp"

// What a mock does with one request: a fixed order of gates, the first refusal answers.
// Never fails; every outcome is an HTTP answer. The body is read between the gates that route
// and the gates that look at it, so the server splits the pipeline there.
namespace morvane::engine::mock {

struct RequestHead {
    std::string method;  // as received, case-sensitive
    std::string target;
    HeaderList headers;
};

// A request that passed preflight, the spec, the method and the router.
struct Routed {
    SpecRef spec;  // kept until the answer is built, whatever is published meanwhile
    const spec::ResolvedEndpoint* endpoint = nullptr;
    std::string operation;  // "GET /pets/{petId}"
    std::string path;
    std::string query;
};

struct BodyBytes { std::string bytes; };
struct BodyUnreadable { std::string error; };
struct BodyTooLong { std::uint64_t length; };
using BodyOutcome = std::variant<BodyBytes, BodyUnreadable, BodyTooLong>;

std::variant<MockResponse, Routed> route_request(const Ctx& ctx, const RequestHead& head);
MockResponse answer_request(const Ctx& ctx, const RequestHead& head, const Routed& routed, BodyOutcome body);

// The whole pipeline for a request whose body is already in memory.
MockResponse handle(const Ctx& ctx, const RequestHead& head, std::string body);

}  // namespace morvane::engine::mock
