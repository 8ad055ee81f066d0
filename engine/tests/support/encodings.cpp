/*
 * Builds compressed inputs in memory for tests, either from a given text or as a long run of zero
 * bytes. The text path compresses in one call into a buffer sized by the library's own worst-case
 * bound, then trims it to what was written. The zero paths stream instead: they feed the same
 * block of zeros again and again and collect the output piece by piece, so only the compressed
 * result grows with the requested size.
 */
#include "support/encodings.hpp"

#include <algorithm>
#include <stdexcept>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace morvane::engine::testing {

namespace {

// The window size also picks the wrapper: zlib reads 15 as a 32 KiB window with a zlib header, and
// 15 + 16 as the same window with a gzip header and trailer.
std::string zlib_stream(std::string_view text, int window_bits) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound has to come after deflateInit2, since the bound depends on the stream's
    // settings. With that much room a single Z_FINISH call can complete the stream, so no output
    // loop is needed.
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::string gzip_zeros(std::size_t bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    static const std::string zeros(1 << 20, '\0');
    std::string out;
    std::string block(1 << 16, '\0');
    std::size_t left = bytes;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        const std::size_t n = std::min(left, zeros.size());
        left -= n;
        // The round that uses up the input must carry Z_FINISH, or the trailer is not written. For
        // 2.5 MiB the rounds take 1, 1 and 0.5 MiB and the third finishes; for 0 bytes the first
        // round finishes with no input and gives a valid empty stream.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(n);
        // A completely filled block means deflate may hold more output, so it is called again
        // before next_in is replaced.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(block.data());
            stream.avail_out = static_cast<uInt>(block.size());
            deflate(&stream, flush);
            out.append(block.data(), block.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

std::string zstd_zeros(std::size_t bytes) {
    const std::string zeros(1 << 20, '\0');
    std::string block(ZSTD_CStreamOutSize(), '\0');
    std::string out;
    ZSTD_CCtx* context = ZSTD_createCCtx();
    for (std::size_t left = bytes;;) {
        const std::size_t n = std::min(left, zeros.size());
        left -= n;
        const ZSTD_EndDirective end = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in{zeros.data(), n, 0};
        std::size_t pending = 0;
        // With ZSTD_e_end the return value is the number of bytes still to flush, and the frame is
        // complete only at 0. With ZSTD_e_continue it is enough that the input is consumed, as
        // zstd may keep output back for a later round.
        do {
            ZSTD_outBuffer to{block.data(), block.size(), 0};
            pending = ZSTD_compressStream2(context, &to, &in, end);
            out.append(block.data(), to.pos);
        } while (end == ZSTD_e_end ? pending != 0 : in.pos < in.size);
        if (left == 0) break;
    }
    ZSTD_freeCCtx(context);
    return out;
}

std::string encode(std::string_view coding, std::string_view text) {
    if (coding == "gzip") return zlib_stream(text, 15 + 16);
    if (coding == "deflate") return zlib_stream(text, 15);
    if (coding == "br") {
        // `size` goes in as the capacity of the buffer and comes back as the encoded length, which
        // the resize below relies on.
        std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
        std::string out(size, '\0');
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                              reinterpret_cast<const uint8_t*>(text.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
        out.resize(size);
        return out;
    }
    if (coding == "zstd") {
        std::string out(ZSTD_compressBound(text.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
        return out;
    }
    throw std::invalid_argument("unknown content coding");
}

}  // namespace morvane::engine::testing
