#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <morvane/engine/auth/request_signer.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::auth::aws {

using Credentials = AwsCredentials;
using auth::SigningPlan;
using SystemTime = std::chrono::system_clock::time_point;

// Percent-encodes every byte but ASCII letters, digits and "-._~" ("/" too when asked).
std::string uri_encode(std::string_view text, bool encode_slash);

// What a request URL becomes once signed: the canonical query, and the URL to send, whose
// query is that canonical query and which has no fragment.
struct CanonicalTarget {
    std::string canonical_query;
    std::string url;
};

// From the request's URL text and query map; fails when the URL does not parse.
EngineResult<CanonicalTarget> canonical_target(std::string_view url, const schema::TextMap& query);

// Adds x-amz-date (and x-amz-content-sha256 for s3, x-amz-security-token for temporary
// credentials) to `headers` and answers the Authorization value; `url` carries no query.
EngineResult<std::string> sign_parts(std::string_view method, std::string_view url, std::string_view canonical_query,
                                     schema::TextMap& headers, std::string_view payload, const SigningPlan& plan,
                                     SystemTime time);

// Signs in place: the URL is rewritten to carry the canonical query, the query map emptied
// and the signature headers added.
std::optional<EngineError> sign_request_at(schema::Request& request, const SigningPlan& plan, SystemTime time);
std::optional<EngineError> sign_request(schema::Request& request, const SigningPlan& plan);

// The engine's signer service.
std::shared_ptr<const RequestSigner> sigv4_signer();

}  // namespace morvane::engine::auth::aws
