/*
 * Queues long strings oldest first and hands each out piece by piece. The running total counts
 * unserved bytes: holding adds to it, serving and eviction subtract. A served string keeps its
 * full length while its pages go back to the system, so offsets stay valid until the part is
 * erased.
 */
#include "shell/held_parts.hpp"

#include <algorithm>
#include <charconv>

#include <sys/mman.h>
#include <unistd.h>

#include "mcp/random_id.hpp"

namespace morvane::desktop {
namespace {

// Gives the whole pages of `bytes` before `end` back to the system. The part is never read
// there again, and a large one is most of what the process holds while the page reads it.
void release_pages(const std::string& bytes, std::size_t end, std::uintptr_t& released) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    // Rounded inwards, as edge pages may hold other heap data or unserved bytes. With 4096-byte
    // pages, data at 10000 and end 10000 release 12288 to 16384.
    const std::uintptr_t from = std::max(released, (begin + page - 1) & ~(page - 1));
    const std::uintptr_t to = (begin + end) & ~(page - 1);
    if (to <= from) return;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    released = to;
}

}  // namespace

std::string HeldParts::hold(std::string bytes) {
    std::string name = mcp::random_id();
    if (name.empty()) return {};
    std::string path = std::string(path_prefix) + name;
    total_bytes_ += bytes.size();
    held_.push_back({path, std::move(bytes)});
    // The newest part stays even when it alone exceeds the byte bound.
    while (held_.size() > 1 && (held_.size() > max_parts || total_bytes_ > max_total_bytes)) {
        total_bytes_ -= held_.front().bytes.size() - held_.front().served;
        held_.pop_front();
    }
    return path;
}

std::optional<HeldParts::Piece> HeldParts::next_piece(std::string_view asked) {
    const auto slash = asked.rfind('/');
    // A bare /_held/5 has its last slash at 6, inside the 7-character prefix, so it names no part.
    if (slash == std::string_view::npos || slash < path_prefix.size()) return std::nullopt;
    const std::string_view path = asked.substr(0, slash);
    const std::string_view digits = asked.substr(slash + 1);
    std::size_t offset = 0;
    const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    if (digits.empty() || fault != std::errc() || end != digits.data() + digits.size()) return std::nullopt;

    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.path == path; });
    // A repeated or skipped offset gets nothing: earlier pages may already be gone.
    if (it == held_.end() || offset != it->served) return std::nullopt;
    const std::size_t n = std::min(piece_bytes, it->bytes.size() - offset);
    // A 10 MiB part goes out as 4, 4 and 2 MiB, with rests of 6, 2 and 0.
    Piece piece{it->bytes.substr(offset, n), it->bytes.size() - offset - n};
    it->served += n;
    total_bytes_ -= n;
    if (piece.rest == 0) held_.erase(it);
    else release_pages(it->bytes, it->served, it->released);
    return piece;
}

}  // namespace morvane::desktop
