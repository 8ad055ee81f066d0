#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <morvane/engine/auth/oauth.hpp>

#include "auth/auth_error.hpp"
#include "auth/oauth/http.hpp"

namespace morvane::engine::auth::oauth {

class RedirectListener;

// The single outcome of a pending sign-in: a code, or why there is none.
struct FlowOutcome {
    enum class Kind { Code, Refused, Ended };
    Kind kind = Kind::Ended;
    std::string text;  // the code, or the refusal
};

// The one-slot channel a flow's outcome travels on; the first outcome sent wins.
using OutcomeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, FlowOutcome)>;

// What a cancel tells an await that holds its flow.
inline constexpr std::string_view cancelled_text = "access_denied: Cancelled in Morvane";

struct CodeFlow {
    Resolved resolved;
    std::string redirect_uri;
    std::optional<std::string> sender;
    std::optional<std::string> code_verifier;
    std::shared_ptr<RedirectListener> listener;
};

struct DeviceFlow {
    Resolved resolved;
    std::string device_code;
    std::optional<std::string> sender;
    std::chrono::seconds interval{5};
    Clock::time_point expiry;
};

struct Flow {
    std::variant<CodeFlow, DeviceFlow> kind;
    Clock::time_point deadline;  // past it the table drops the flow
    std::shared_ptr<OutcomeChannel> outcome;
    bool awaited = false;
};

struct OAuthAuthResolver::Impl {
    explicit Impl(OAuthOptions o) : options(std::move(o)), http(options.ca_file, options.timeout) {}

    OAuthOptions options;
    OAuthHttp http;
    std::mutex endpoints_mutex;
    std::map<std::string, Endpoints> endpoints;
    // A refresh token with the scope its grant reported, when the reply named one: a refresh
    // asks for no more than was granted.
    struct StoredRefresh {
        std::string token;
        std::optional<std::string> granted_scope;
    };
    std::mutex refresh_mutex;
    std::map<std::string, StoredRefresh> refresh_tokens;
    std::mutex flows_mutex;
    std::map<std::string, Flow> flows;

    // Ends a flow taken out of the table: its listener closes and an await holding it wakes.
    static void end_flow(Flow& flow, FlowOutcome why);
    // Drops the flows whose deadline has passed; the caller holds `flows_mutex`.
    void drop_expired_locked(Clock::time_point now);
};

// A member of a JSON object when it is a string; none for any other value or a non-object.
std::optional<std::string> json_string(const schema::Json& value, const char* key);
// A member of a JSON object when it is an integer of 0 or more.
std::optional<std::uint64_t> json_count(const schema::Json& value, const char* key);

}  // namespace morvane::engine::auth::oauth
