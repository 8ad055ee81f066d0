#pragma once

// What the app and its jq worker say to each other over the worker's standard input and output.
// A request is the input text, the filter count and each filter; the worker answers a whole
// request it has read with one byte, then the reply: a byte count and then either a batch
// failure or one result per filter. Every field is a little-endian 64-bit length
// (or number) and, for a text, its bytes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::desktop::jq_worker {

// Limits of the worker process, set on itself before it reads any request.
inline constexpr std::uint64_t memory_limit_bytes = 512ull << 20;
inline constexpr std::uint64_t stack_limit_bytes = 8ull << 20;
// Processor time one batch may take before the kernel ends the worker. The app kills it at its
// own 2 s deadline; this is what ends a worker whose app is gone.
inline constexpr unsigned cpu_seconds_per_batch = 5;

// The byte that says a request was read whole: a worker that ends before it took the request
// (killed while it waited) is told apart from one that ended while it ran the filters.
inline constexpr char request_taken = 't';
// A reply's first byte after its length.
inline constexpr char batch_failed = 'b';
inline constexpr char batch_done = 'd';
// Each filter's result starts with one of these.
inline constexpr char filter_outputs = 'o';
inline constexpr char filter_error = 'e';

inline void put_number(std::string& out, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

inline void put_text(std::string& out, std::string_view text) {
    put_number(out, text.size());
    out.append(text);
}

inline std::uint64_t number_at(const char* p) {
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return n;
}

// Reads fields off a whole message; any field past its end makes the message malformed.
class Fields {
public:
    explicit Fields(std::string_view message) : rest_(message) {}

    std::optional<std::uint64_t> number() {
        if (rest_.size() < 8) return std::nullopt;
        const auto n = number_at(rest_.data());
        rest_.remove_prefix(8);
        return n;
    }
    std::optional<std::string_view> text() {
        const auto size = number();
        if (!size || *size > rest_.size()) return std::nullopt;
        const auto out = rest_.substr(0, *size);
        rest_.remove_prefix(*size);
        return out;
    }
    std::optional<char> tag() {
        if (rest_.empty()) return std::nullopt;
        const char c = rest_.front();
        rest_.remove_prefix(1);
        return c;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace morvane::desktop::jq_worker
