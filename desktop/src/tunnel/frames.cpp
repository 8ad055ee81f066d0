/*
 * Converts yamux frame headers to and from their wire bytes and cuts a received byte stream into
 * frames. The session feeds each chunk it reads, then calls next until it gets an empty optional
 * or an error. FrameReader keeps the bytes in one buffer with a read position, so taking a frame
 * only moves an index and the next feed does the clean-up.
 */
#include "tunnel/frames.hpp"

#include <fmt/format.h>

namespace morvane::desktop::tunnel::transport {

namespace {

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

std::uint32_t get32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Where char is signed, a byte such as 0xff would sign-extend without the cast and overwrite
    // the higher bytes already shifted in.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

}  // namespace

std::string encode_header(const FrameHeader& header) {
    std::string out;
    out.reserve(header_size);
    out += static_cast<char>(header.version);
    out += static_cast<char>(header.type);
    out += static_cast<char>(header.flags >> 8);
    out += static_cast<char>(header.flags & 0xff);
    put32(out, header.stream_id);
    put32(out, header.length);
    return out;
}

Result<FrameHeader> decode_header(std::string_view bytes) {
    if (bytes.size() != header_size) return Error::format("yamux: a frame header is {} bytes, not {}", header_size, bytes.size());
    FrameHeader header;
    header.version = static_cast<std::uint8_t>(bytes[0]);
    if (header.version != 0) return Error::format("yamux: unsupported protocol version {}", header.version);
    const auto type = static_cast<std::uint8_t>(bytes[1]);
    if (type > 3) return Error::format("yamux: unknown frame type {}", type);
    header.type = static_cast<FrameType>(type);
    header.flags = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]));
    header.stream_id = get32(bytes, 4);
    header.length = get32(bytes, 8);
    return header;
}

void FrameReader::feed(std::string_view bytes) {
    if (position_ > 0 && position_ == buffer_.size()) {
        buffer_.clear();
        position_ = 0;
    } else if (position_ > (std::size_t{1} << 20)) {
        // Erasing moves the unread tail to the front, so it waits until more than 1 MiB has been
        // read past.
        buffer_.erase(0, position_);
        position_ = 0;
    }
    buffer_.append(bytes);
}

Result<std::optional<Frame>> FrameReader::next() {
    const std::string_view rest = std::string_view(buffer_).substr(position_);
    if (rest.size() < header_size) return std::optional<Frame>{};
    auto header = decode_header(rest.substr(0, header_size));
    if (!header) return header.error();
    std::size_t payload = 0;
    // Only a data frame's length counts bytes that follow; a window update of 262144 still
    // occupies 12 bytes.
    if (header->type == FrameType::data) {
        if (header->length > max_payload_)
            return Error::format("yamux: a data frame of {} bytes is larger than the receive window", header->length);
        payload = header->length;
    }
    // Nothing is consumed here: position_ stays, and the same header is decoded again once more
    // bytes are fed.
    if (rest.size() < header_size + payload) return std::optional<Frame>{};
    Frame out{*header, std::string(rest.substr(header_size, payload))};
    position_ += header_size + payload;
    return std::optional<Frame>(std::move(out));
}

}  // namespace morvane::desktop::tunnel::transport
