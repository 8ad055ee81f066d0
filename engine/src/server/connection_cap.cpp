/*
 * Limits how many connections hold a place at once. take hands out a Slot, which reports idle or
 * busy as its connection works and frees the place when destroyed. At the limit, take asks a
 * waiting connection to close and gives its place away, or returns an empty Slot if none can go.
 * Slots share ownership of the table, so they may outlive the ConnectionCap.
 */
#include "morvane/engine/server/connection_cap.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <utility>
#include <ctime>

#include <fmt/format.h>

namespace morvane::engine::server {

using Clock = std::chrono::steady_clock;

enum class Doing { first_head, idle, busy };

struct ConnectionCap::Place {
    std::function<void()> close;
    std::atomic<Doing> doing = Doing::first_head;
    std::atomic<Clock::rep> since = Clock::now().time_since_epoch().count();
    bool given_up = false;  // its close was asked for and its place handed on; under the table's mutex
    std::list<Place>::iterator self;
};

struct ConnectionCap::Table {
    explicit Table(std::size_t maximum_) : maximum(maximum_) {}
    const std::size_t maximum;
    std::mutex mutex;
    std::list<Place> places;
    std::size_t open = 0;  // places not given up
};

ConnectionCap::Slot& ConnectionCap::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // The old place moves into dropped and is released at the end of this block, once the new
        // one is held.
        Slot dropped(std::move(*this));
        table_ = std::move(other.table_);
        place_ = std::exchange(other.place_, nullptr);
    }
    return *this;
}

ConnectionCap::Slot::~Slot() {
    if (!table_) return;
    // Declared before the lock so that it is destroyed after the lock is released.
    std::function<void()> close;
    const std::lock_guard lock(table_->mutex);
    // A given-up place was already passed on in the count, so subtracting it here would count it
    // twice.
    if (!place_->given_up) --table_->open;
    // Let go after the lock, as whatever it holds may take locks of its own as it goes.
    close = std::move(place_->close);
    table_->places.erase(place_->self);
}

void ConnectionCap::Slot::idle() {
    if (!table_) return;
    // Written before doing, and take reads them in the opposite order, so a place seen as idle
    // comes with its new waiting time.
    place_->since = Clock::now().time_since_epoch().count();
    place_->doing = Doing::idle;
}

void ConnectionCap::Slot::busy() {
    if (table_) place_->doing = Doing::busy;
}

bool ConnectionCap::Slot::full() const {
    if (!table_) return false;
    const std::lock_guard lock(table_->mutex);
    return table_->open >= table_->maximum;
}

ConnectionCap::ConnectionCap(std::size_t maximum) : maximum_(maximum), table_(std::make_shared<Table>(maximum)) {}

std::size_t ConnectionCap::open() const {
    const std::lock_guard lock(table_->mutex);
    return table_->open;
}

ConnectionCap::Slot ConnectionCap::take(std::function<void()> close) {
    std::function<void()> close_victim;
    Place* place = nullptr;
    {
        const std::lock_guard lock(table_->mutex);
        if (table_->open >= maximum_) {
            // Idle connections go before first heads, and within each the one waiting longest.
            Place* victim = nullptr;
            std::pair<int, Clock::rep> victim_rank{};
            for (auto& candidate : table_->places) {
                const Doing doing = candidate.doing;
                if (candidate.given_up || !candidate.close || doing == Doing::busy) continue;
                // The lowest rank loses its place: idle since 500 ranks {0, 500} and goes before a
                // first head since 100, ranked {1, 100}.
                const std::pair<int, Clock::rep> rank{doing == Doing::idle ? 0 : 1, candidate.since};
                if (!victim || rank < victim_rank) {
                    victim = &candidate;
                    victim_rank = rank;
                }
            }
            if (!victim) return Slot();
            // open stays the same here, as the newcomer takes over the victim's count. The
            // victim's entry remains listed until its Slot is destroyed.
            victim->given_up = true;
            close_victim = std::move(victim->close);
            victim->close = nullptr;
        } else {
            ++table_->open;
        }
        // List elements never move, so the Slot's pointer and self stay valid while other places
        // come and go.
        place = &table_->places.emplace_back();
        place->self = std::prev(table_->places.end());
        place->close = std::move(close);
    }
    // Runs outside the lock, since a close that destroys its Slot would need the same mutex.
    if (close_victim) close_victim();
    return Slot(table_, place);
}

// Makes one attempt that neither blocks nor raises SIGPIPE, and ignores the result. extra_headers
// must be empty or whole header lines, each ending in \r\n. The socket is left open for the
// caller.
void refuse_over_cap(int native_socket, std::string_view content_type, std::string_view body,
                     std::string_view extra_headers) {
    const std::string answer = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nDate: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nRetry-After: 1\r\n"
        "{}Connection: close\r\n\r\n{}",
        http_date(), content_type, body.size(), extra_headers, body);
    (void)!::send(native_socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The text is formatted at most once per second on each thread. The view points into that thread's
// buffer, which a later call there may overwrite, so copy it to keep it.
std::string_view http_date() {
    thread_local std::time_t formatted_at = -1;
    thread_local std::array<char, 40> text{};
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != formatted_at) {
        std::tm parts{};
        gmtime_r(&now, &parts);
        length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
        formatted_at = now;
    }
    return {text.data(), length};
}

}  // namespace morvane::engine::server
