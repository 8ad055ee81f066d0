#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/outcome.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/auth_provider.hpp>
#include <morvane/schema/project_file.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::protocol {
class ProtocolHandler;
}
namespace morvane::engine::protocol::http {
class HttpProtocol;
}

namespace morvane::engine::auth {

// The resolver of "request" providers: sends the provider's own request, its placeholders
// filled, and takes the token from a 2xx reply. Its HTTP handler keeps a client cache and a
// cookie jar of its own, shared by every request provider and apart from the engine's.
class RequestAuthResolver final : public AuthResolver {
public:
    // Without a gRPC handler it makes one of its own. `picked` tells which files outside the
    // project the user chose; without it, the provider's request sends none.
    explicit RequestAuthResolver(boost::asio::any_io_executor executor,
                                 std::shared_ptr<protocol::ProtocolHandler> grpc = nullptr,
                                 schema::PickedFile picked = {});
    ~RequestAuthResolver() override;

    boost::asio::awaitable<EngineResult<AuthOutcome>> resolve(const schema::AuthProvider& provider,
                                                              const ResolveContext& context) override;

private:
    std::shared_ptr<protocol::http::HttpProtocol> http_;
    std::shared_ptr<protocol::ProtocolHandler> grpc_;
    schema::PickedFile picked_;
};

namespace request {

// Replaces "{{name}}" by each variable's value, one variable at a time in ascending name order,
// so a value may fill in the placeholder of a later name. Other placeholders stay as written.
std::string substitute(std::string_view text, const schema::TextMap& variables);

// The variables a request provider's placeholders are filled from.
schema::TextMap substitution_variables(const schema::AuthProvider& provider, const ResolveContext& context);

// A copy of the provider's request with its url, query and header values, body content and
// gRPC message filled; the files it names are left as written.
schema::Request filled_request(schema::Request request, const schema::TextMap& variables);

// Seconds a token stays usable: its JWT "exp" less the 30-second margin (at least 1 second),
// else 3570.
std::uint64_t token_lifetime(std::string_view token, std::int64_t unix_now);

}  // namespace request

}  // namespace morvane::engine::auth
