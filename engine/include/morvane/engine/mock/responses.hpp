#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/engine/mock/context.hpp"
#include "morvane/engine/mock/validate.hpp"

// Every answer a mock sends is built here: complete, in memory, with headers that cannot fail.
namespace morvane::engine::mock {

// The bytes of one answer, shared rather than copied: a declared example is the spec's own text,
// so a thousand clients fetching a large example hold it once.
class ResponseBody {
public:
    ResponseBody() = default;
    ResponseBody(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    ResponseBody(const char* text) : ResponseBody(std::string(text)) {}
    explicit ResponseBody(std::shared_ptr<const std::string> shared) : text_(std::move(shared)) {}

    std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
    bool empty() const { return view().empty(); }
    std::size_t size() const { return view().size(); }
    const std::shared_ptr<const std::string>& shared() const { return text_; }

    friend bool operator==(const ResponseBody& body, std::string_view text) { return body.view() == text; }
    friend std::ostream& operator<<(std::ostream& out, const ResponseBody& body) { return out << body.view(); }

private:
    std::shared_ptr<const std::string> text_;
};

struct MockResponse {
    std::uint16_t status = 200;
    HeaderList headers;  // lower-case names in the order set; a name may repeat
    ResponseBody body;
};

inline constexpr std::size_t max_header_value_chars = 512;
inline constexpr std::size_t max_violation_headers = 10;

// At most 512 characters, each outside printable ASCII replaced by a space.
std::string header_safe(std::string_view text);
// Replaces every value of `name`; an invalid header name sets nothing.
void insert_header(HeaderList& headers, std::string_view name, std::string_view value);
void cors_headers(bool on, HeaderList& headers);

// {"error":…,"problems":[…],"source":"morvane-mock"}, compact; a 204 has no body.
MockResponse problem(const Ctx& ctx, std::uint16_t status, std::string_view error, const std::vector<std::string>& problems);
// A declared example is shared with the spec that holds it, never copied.
MockResponse serve_declared(const Ctx& ctx, const spec::ResolvedSpec& spec, const spec::ResolvedEndpoint& endpoint,
                            const spec::ResponseDoc& response, std::string_view operation);
MockResponse violation_response(const Ctx& ctx, const spec::ResolvedSpec& spec, const spec::ResolvedEndpoint& endpoint,
                                std::string_view operation, const std::vector<std::string>& problems);
MockResponse preflight(const Ctx& ctx);
void record_violation(const Ctx& ctx, std::string_view method, std::string_view path, std::string_view operation,
                      const std::vector<std::string>& problems);

}  // namespace morvane::engine::mock
