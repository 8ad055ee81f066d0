/*
 * Checks the tunnel's yamux framing and two time helpers on plain values, with no connection
 * involved. Headers are encoded and decoded against fixed bytes, and malformed ones must give
 * exact error texts. A `FrameReader` is fed pieces of a stream and drained after each piece until
 * it reports that no whole frame is left. The remaining tests cover how `next_backoff` grows a
 * pause and which time formats `parse_time` takes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/mod.hpp"
#include "tunnel/transport.hpp"

namespace morvane::desktop::tunnel::transport {
namespace {

// Takes ints so that values such as 0xff can be listed without a narrowing error, and appends one
// by one so that zero bytes are kept.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

TEST(YamuxFrames, HeadersEncodeAndDecodeAsTheWireGivesThem) {
    struct Case {
        const char* name;
        FrameHeader header;
        std::string wire;
    };
    // The wire has one byte of version, one of type, two of flags, four of stream id and four of
    // length, high byte first. For example 262144 is 0x00040000 and goes out as 0, 4, 0, 0.
    const std::vector<Case> cases = {
        {"data", {0, FrameType::data, 0, 2, 5}, bytes({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 5})},
        {"window update with SYN", {0, FrameType::window_update, flags::syn, 4, 262144},
         bytes({0, 1, 0, 1, 0, 0, 0, 4, 0, 4, 0, 0})},
        {"ACK", {0, FrameType::window_update, flags::ack, 0xfffffffe, 0}, bytes({0, 1, 0, 2, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0})},
        {"FIN", {0, FrameType::window_update, flags::fin, 6, 0}, bytes({0, 1, 0, 4, 0, 0, 0, 6, 0, 0, 0, 0})},
        {"RST", {0, FrameType::window_update, flags::rst, 6, 0}, bytes({0, 1, 0, 8, 0, 0, 0, 6, 0, 0, 0, 0})},
        {"ping ACK with its opaque value", {0, FrameType::ping, flags::ack, 0, 0x01020304},
         bytes({0, 2, 0, 2, 0, 0, 0, 0, 1, 2, 3, 4})},
        {"go away with an error code", {0, FrameType::go_away, 0, 0, 2}, bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})},
        {"every flag", {0, FrameType::data, 0x0f, 1, 0}, bytes({0, 0, 0, 0x0f, 0, 0, 0, 1, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        // Both directions are held against the fixed bytes, since a round trip alone would hide a
        // mistake made the same way in each.
        EXPECT_EQ(encode_header(c.header), c.wire) << c.name;
        const auto decoded = decode_header(c.wire);
        ASSERT_TRUE(decoded.ok()) << c.name;
        EXPECT_EQ(*decoded, c.header) << c.name;
    }
}

TEST(YamuxFrames, BadHeadersAreRefused) {
    // One fault per header: version 1 instead of 0, type 4 where go away is the highest at 3, and
    // 3 bytes where 12 are needed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "yamux: unsupported protocol version 1"},
        {bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "yamux: unknown frame type 4"},
        {bytes({0, 0, 0}), "yamux: a frame header is 12 bytes, not 3"},
    };
    for (const auto& [wire, text] : cases) {
        const auto decoded = decode_header(wire);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().message, text);
    }
}

// Frames cut at every byte come out whole, in order, with the data frames' payloads.
TEST(YamuxFrames, TheReaderJoinsFramesCutAnywhere) {
    // The stream is 51 bytes: four headers and "abc". The ping's 7 is an opaque value, not a
    // payload size; a reader that waited for 7 bytes would eat into the next header.
    const std::string stream = encode_header({0, FrameType::window_update, flags::syn, 2, 0}) +
                               encode_header({0, FrameType::data, 0, 2, 3}) + "abc" +
                               encode_header({0, FrameType::ping, flags::syn, 0, 7}) +
                               encode_header({0, FrameType::data, flags::fin, 2, 0});
    // A cut of 12 fits the first two headers, then falls out of step: the third piece holds "abc"
    // and only 9 bytes of the ping header.
    for (std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{12}, std::size_t{13}, stream.size()}) {
        FrameReader reader(16);
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            reader.feed(std::string_view(stream).substr(at, cut));
            // One piece can complete several frames, as when the whole stream is fed at once, so
            // the reader is drained each time. An empty result means more bytes are needed and is
            // not an error.
            while (true) {
                auto next = reader.next();
                ASSERT_TRUE(next.ok());
                if (!*next) break;
                frames.push_back(std::move(**next));
            }
        }
        ASSERT_EQ(frames.size(), 4u) << cut;
        EXPECT_EQ(frames[1].payload, "abc");
        EXPECT_EQ(frames[2].header.type, FrameType::ping);
        EXPECT_EQ(frames[2].payload, "");
        EXPECT_EQ(frames[3].header.flags, flags::fin);
    }
}

TEST(YamuxFrames, ADataFrameBeyondTheLimitIsAnErrorBeforeItsPayload) {
    FrameReader reader(16);
    // Only the header is fed, announcing one byte more than the limit of 16, so the error has to
    // come from the length alone.
    reader.feed(encode_header({0, FrameType::data, 0, 2, 17}));
    const auto next = reader.next();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().message, "yamux: a data frame of 17 bytes is larger than the receive window");
}

TEST(TunnelTimes, BackoffDoublesFromTwoToSixtySeconds) {
    std::vector<long> seen;
    std::chrono::seconds pause{2};
    for (int i = 0; i < 7; ++i) {
        // Recorded before the step, so the first pause is the starting 2. Doubling 32 would give
        // 64, which is capped at 60 and stays there.
        seen.push_back(pause.count());
        pause = next_backoff(pause);
    }
    EXPECT_EQ(seen, (std::vector<long>{2, 4, 8, 16, 32, 60, 60}));
}

TEST(TunnelTimes, ExpiryTimesReadAsRfc3339) {
    using std::chrono::system_clock;
    const auto z = parse_time("2026-01-02T03:04:05Z");
    ASSERT_TRUE(z);
    EXPECT_EQ(system_clock::to_time_t(*z), 1767323045);
    // A fraction of a second is accepted but dropped, as the result equals the whole second.
    EXPECT_EQ(parse_time("2026-01-02T03:04:05.123Z"), z);
    EXPECT_EQ(parse_time("2026-01-02T05:04:05+02:00"), z);
    // Five hours behind UTC, so 22:04:05 is 03:04:05 on the next day.
    EXPECT_EQ(parse_time("2026-01-01T22:04:05-05:00"), z);
    // A time without a zone is refused, and so is an offset written without its colon.
    for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "soon", "2026-01-02T03:04:05+0200"})
        EXPECT_FALSE(parse_time(bad)) << bad;
}

}  // namespace
}  // namespace morvane::desktop::tunnel::transport
