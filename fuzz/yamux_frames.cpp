// The tunnel's yamux frame reader, fed the edge's bytes cut where the input says.
#include "tunnel/frames.hpp"

#include "readers.hpp"

namespace morvane::fuzz::yamux_frames_target {

MORVANE_FUZZ_TARGET(yamux_frames) {
    if (size == 0) return 0;
    const std::string_view text = morvane::fuzz::text_of(data + 1, size - 1);
    // The first byte is the piece size, 1 to 255. A step of 0 would never advance, so 0 stands for
    // the whole text in one piece.
    const std::size_t cut = data[0] == 0 ? text.size() + 1 : data[0];
    morvane::desktop::tunnel::transport::FrameReader reader(1 << 16);
    for (std::size_t at = 0; at < text.size(); at += cut) {
        reader.feed(text.substr(at, cut));
        while (true) {
            auto next = reader.next();
            if (!next || !*next) break;
            const auto& frame = **next;
            if (morvane::desktop::tunnel::transport::encode_header(frame.header).size() != 12) __builtin_trap();
            // In yamux the length field counts payload bytes only in data frames; a window update,
            // for one, carries its increment there.
            if (frame.header.type == morvane::desktop::tunnel::transport::FrameType::data &&
                frame.payload.size() != frame.header.length)
                __builtin_trap();
        }
        // The loop above ends alike on an error and on a frame still incomplete. Asking again
        // tells them apart: an error stops the feeding.
        if (!reader.next()) break;
    }
    return 0;
}

}  // namespace morvane::fuzz::yamux_frames_target
