#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/schema/result.hpp"

// The yamux frame: a 12-byte header (version, type, flags, stream id, length, big-endian) and,
// for data frames, `length` bytes of payload.
namespace morvane::desktop::tunnel::transport {

using schema::Error;
using schema::Result;

inline constexpr std::size_t header_size = 12;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flags {
inline constexpr std::uint16_t syn = 1;
inline constexpr std::uint16_t ack = 2;
inline constexpr std::uint16_t fin = 4;
inline constexpr std::uint16_t rst = 8;
}  // namespace flags

struct FrameHeader {
    std::uint8_t version = 0;
    FrameType type = FrameType::data;
    std::uint16_t flags = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;  // the payload's size for data, else the frame's value
    bool operator==(const FrameHeader&) const = default;
};

std::string encode_header(const FrameHeader& header);
// Exactly `header_size` bytes; a version other than 0 or an unknown type is an error.
Result<FrameHeader> decode_header(std::string_view bytes);

struct Frame {
    FrameHeader header;
    std::string payload;  // data frames only
};

// Frames out of a byte stream cut anywhere. A data frame larger than `max_payload` is an error
// before its payload is buffered.
class FrameReader {
public:
    explicit FrameReader(std::size_t max_payload) : max_payload_(max_payload) {}
    void feed(std::string_view bytes);
    // The next whole frame, none while one is incomplete.
    Result<std::optional<Frame>> next();
    // What is held: bytes fed and not yet taken as frames.
    std::size_t buffered() const { return buffer_.size() - position_; }

private:
    std::size_t max_payload_;
    std::string buffer_;
    std::size_t position_ = 0;
};

}  // namespace morvane::desktop::tunnel::transport
