/*
 * Computes the keyed 64-bit SipHash of a message: siphash mixes the key into four state words,
 * absorbs the message eight bytes at a time, and folds the state into one number after the closing
 * rounds. Bytes are assembled by shifts, so the digest is the same on every host.
 */
#include "commands/sync/siphash.hpp"

#include <bit>
#include <cstddef>

namespace morvane::desktop::commands::sync {

namespace {

// Takes at most 8 bytes; a count of 0 gives 0.
std::uint64_t little_endian(const unsigned char* bytes, std::size_t count) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < count; ++i) out |= std::uint64_t{bytes[i]} << (8 * i);
    return out;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t word, int rounds) {
        v3 ^= word;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= word;
    }
};

}  // namespace

std::uint64_t siphash(std::string_view message, const std::array<std::uint8_t, 16>& key, int c, int d) {
    const std::uint64_t k0 = little_endian(key.data(), 8);
    const std::uint64_t k1 = little_endian(key.data() + 8, 8);
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    const std::size_t whole = message.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) s.absorb(little_endian(bytes + at, 8), c);
    // The last word holds the leftover bytes and, on top, the length modulo 256. For 19 bytes, 16
    // go in as two words, 3 fill the low bits and 19 the top byte; at most 7 are left over, so
    // they never collide.
    const std::uint64_t last =
        little_endian(bytes + whole, message.size() - whole) | (std::uint64_t{message.size() & 0xff} << 56);
    s.absorb(last, c);
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace morvane::desktop::commands::sync
