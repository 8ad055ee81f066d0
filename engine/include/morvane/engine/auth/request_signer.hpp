#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/request.hpp>

namespace morvane::engine::auth {

struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;

    bool operator==(const AwsCredentials&) const = default;
};

// How a request is signed once it is final.
struct SigningPlan {
    AwsCredentials credentials;
    std::string region;
    std::string service;

    bool operator==(const SigningPlan&) const = default;
};

// Signs the final request in place over exactly what will be sent; on failure the request is
// left part-rewritten and must not be sent.
class RequestSigner {
public:
    virtual ~RequestSigner() = default;
    virtual std::optional<EngineError> sign(schema::Request& request, const SigningPlan& plan,
                                            std::chrono::system_clock::time_point now) const = 0;
};

// Refuses every signature: no signer is built in yet.
std::shared_ptr<const RequestSigner> unavailable_signer();

}  // namespace morvane::engine::auth
