/*
 * Keeps port tunnels registered, connected and forwarding. begin enters a tunnel in the
 * mutex-guarded map and spawns run on a new strand; run connects, hands each accepted stream to
 * its own pipe on that strand, and reconnects after growing pauses. The map can be reached from
 * several threads and is used under its lock, while the session, its streams and the wake-up timer
 * belong to the strand. A stop erases the map entry and then cancels the token; a lasting failure
 * leaves through fail, whose answer decides whether the retire hook runs.
 */
#include "tunnel/mod.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::tunnel {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A hanging edge gives up the attempt after this long, so "connecting" cannot last forever.
constexpr std::chrono::seconds attempt_limit{20};
constexpr std::chrono::seconds first_backoff{2};
constexpr std::chrono::seconds last_backoff{60};
// Each pipe holds two buffers of this size, one per direction, for as long as both directions run.
constexpr std::size_t forward_buffer = 8 * 1024;

// Stable, so tunnels on the same port keep the map's order by id and the page's list does not jump
// about.
void sort_by_port(std::vector<TunnelEntry>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const TunnelEntry& a, const TunnelEntry& b) { return a.info.localPort < b.info.localPort; });
}

// The task's one wake-up: the session, the connection attempt and the cancellation all ring it.
struct Wake {
    // Cancelling the timer ends a wait early, and as_tuple makes that a plain return instead of an
    // exception. A ring while nobody waits is lost, so callers test their condition before each
    // wait and again after it. Both sides must run on the strand, or a ring could fall between the
    // test and the wait.
    explicit Wake(const transport::Strand& strand) : timer(strand) {}
    asio::steady_timer timer;
    void ring() { timer.cancel(); }
    asio::awaitable<void> until(Clock::time_point deadline) {
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

// Held by shared_ptr from both run and the connecting coroutine: one that finishes after run has
// given up still writes to live memory.
struct Attempt {
    bool done = false;
    Result<std::unique_ptr<transport::WsYamuxSession>> outcome = Error("not finished");
};

// Without a known expiry the answer is false, so such a tunnel keeps retrying.
bool expired(const std::optional<std::chrono::system_clock::time_point>& expiry) {
    return expiry && std::chrono::system_clock::now() >= *expiry;
}

}  // namespace

// ---- cancellation

void CancellationToken::cancel() {
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.exchange(true)) return;
        // Taken out under the lock but called after it, so the callback may use this token without
        // deadlocking. The exchange above lets only the first cancel get here.
        wake = std::move(state_->wake);
    }
    if (wake) wake();
}

// The flag is tested under the mutex that cancel holds while setting it, so a cancellation racing
// with this call either finds the callback stored or makes it run here. There is one slot: a later
// callback replaces an earlier one.
void CancellationToken::on_cancel(std::function<void()> wake) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            state_->wake = std::move(wake);
            return;
        }
    }
    wake();
}

// ---- the manager

TunnelManager::TunnelManager() : shared_(std::make_shared<Shared>()) {}

Result<void> TunnelManager::begin(AppHandle& app, TunnelInfo info, std::string connect_url, std::string token,
                                  asio::any_io_executor executor, Retire retire) {
    // Copies of a token share one state, so the copy in the map, which stop cancels, is the one
    // the task watches.
    CancellationToken cancel;
    const std::string id = info.id;
    RunArgs args{&app, *this, id, info.localPort, std::move(connect_url), std::move(token), info.expiresAt, cancel,
                 std::move(retire)};
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->tunnels.contains(id)) return Error("that tunnel is already running");
        // The entry must exist before the task is spawned, as set_state ignores an id it does not
        // find.
        shared_->tunnels.emplace(id, ActiveTunnel{std::move(info), "connecting", cancel});
    }
    emit_snapshot(app);
    transport::Strand strand = asio::make_strand(executor);
    asio::co_spawn(strand, run(std::move(args), strand), asio::detached);
    return {};
}

bool TunnelManager::stop(const std::string& id, AppHandle& app) {
    std::optional<CancellationToken> token;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->tunnels.find(id);
        if (it == shared_->tunnels.end()) return false;
        token = it->second.token;
        // Erased before the cancel: a failure the task reports in between finds no entry, so no
        // "tunnel-error" follows a stop.
        shared_->tunnels.erase(it);
    }
    token->cancel();
    emit_snapshot(app);
    return true;
}

std::vector<TunnelEntry> TunnelManager::status() const {
    std::vector<TunnelEntry> list;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& [id, tunnel] : shared_->tunnels) list.push_back(tunnel.entry());
    }
    sort_by_port(list);
    return list;
}

bool TunnelManager::port_in_use(std::uint16_t port) const {
    std::lock_guard lock(shared_->mutex);
    return std::any_of(shared_->tunnels.begin(), shared_->tunnels.end(),
                       [&](const auto& item) { return item.second.info.localPort == port; });
}

// Takes the lock itself through status(). The mutex is not recursive, so callers must have
// released it first.
void TunnelManager::emit_snapshot(AppHandle& app) const {
    Json list = Json::array();
    for (const TunnelEntry& entry : status()) list.push_back(schema::write_json(entry));
    (void)app.emit("tunnel", list);
}

void TunnelManager::set_state(AppHandle& app, const std::string& id, const std::string& state) const {
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->tunnels.find(id);
        if (it == shared_->tunnels.end()) return;
        it->second.state = state;
    }
    emit_snapshot(app);
}

// Whoever erases the entry under the lock owns the ending. If stop came first, this answers false
// and emits only a snapshot. The label is copied before the erase destroys it.
bool TunnelManager::fail(AppHandle& app, const std::string& id, const std::string& error) const {
    std::optional<TunnelError> removed;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->tunnels.find(id);
        if (it != shared_->tunnels.end()) {
            removed = TunnelError{id, it->second.info.label, error};
            shared_->tunnels.erase(it);
        }
    }
    if (removed) (void)app.emit("tunnel-error", schema::write_json(*removed));
    emit_snapshot(app);
    return removed.has_value();
}

// ---- times

std::chrono::seconds next_backoff(std::chrono::seconds previous) {
    // From 2 s the pauses run 4, 8, 16, 32 and then 60, as 64 is clamped; anything below 1 s is
    // raised to 2.
    return std::clamp(previous * 2, first_backoff, last_backoff);
}

// Reads the fields at fixed positions; digits of a fraction are skipped, so the result has whole
// seconds.
std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
               minute = digits(14, 2), second = digits(17, 2);
    // digits checks its own bounds, and the length test makes text[19], the first character after
    // the seconds, readable below. A time without a zone, 19 characters long, is refused here.
    if (!year || !month || !day || !hour || !minute || !second || text.size() < 20) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    std::size_t at = 19;
    if (text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
    long offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
        offset = 0;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
        const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om) return std::nullopt;
        // The offset is how far local time runs ahead of UTC, so it is subtracted at the end:
        // 12:00:00+02:00 gives 7200 and becomes 10:00:00 UTC, while -05:30 gives -19800 and moves
        // the time later.
        offset = (*oh * 60L + *om) * 60L * (text[at] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm reads the fields as UTC; mktime would apply the machine's own time zone.
    const std::time_t utc = timegm(&tm);
    return std::chrono::system_clock::from_time_t(utc - offset);
}

// ---- the tunnel task

asio::awaitable<void> run(RunArgs a, transport::Strand strand) {
    // Only a pointer is held, so the app must outlive the task; the rest of the arguments live in
    // the coroutine's frame.
    AppHandle& app = *a.app;
    auto wake = std::make_shared<Wake>(strand);
    // The cancelling thread may be any, and the timer may be touched on the strand only, hence the
    // post. The flag is already set by then, so the task either sees it in its test or is woken
    // from its wait. The weak pointer makes a late cancel harmless once the task has ended.
    a.cancel.on_cancel([strand, weak = std::weak_ptr<Wake>(wake)] {
        asio::post(strand, [weak] {
            if (auto alive = weak.lock()) alive->ring();
        });
    });
    const auto expiry = parse_time(a.expires_at);
    auto end_for_good = [&](const std::string& text) -> asio::awaitable<void> {
        // fail answers false when stop took the entry first; the hook is then left out.
        if (a.manager.fail(app, a.id, text) && a.retire) co_await a.retire(a.id);
    };
    // Waits out the pause; false when the tunnel was stopped meanwhile.
    auto pause = [&](std::chrono::seconds length) -> asio::awaitable<bool> {
        // The end is fixed once, so a wake-up for another reason, such as an abandoned attempt
        // finishing, only leads back to waiting for the rest.
        const auto until = Clock::now() + length;
        while (!a.cancel.cancelled() && Clock::now() < until) co_await wake->until(until);
        co_return !a.cancel.cancelled();
    };

    bool lost_before = false;
    std::chrono::seconds backoff = first_backoff;
    a.manager.set_state(app, a.id, "connecting");
    while (true) {
        // One attempt, raced against the cancellation and the attempt's limit.
        auto attempt = std::make_shared<Attempt>();
        // Spawned apart so that run can stop waiting for it. Giving up does not cancel it, which
        // is why it owns copies of the URL, token and strand; a session it still delivers is
        // destroyed with the last reference to the attempt.
        asio::co_spawn(
            strand,
            [attempt, wake, url = a.connect_url, token = a.token, strand]() -> asio::awaitable<void> {
                transport::WsYamuxTransport transport(url, token);
                attempt->outcome = co_await transport.connect(strand);
                attempt->done = true;
                wake->ring();
            },
            asio::detached);
        const auto deadline = Clock::now() + attempt_limit;
        while (!attempt->done && !a.cancel.cancelled() && Clock::now() < deadline) co_await wake->until(deadline);
        // Comes before the outcome is looked at, so a stop wins even over a connection that has
        // just succeeded.
        if (a.cancel.cancelled()) co_return;
        if (!attempt->done) attempt->outcome = Error("could not reach the tunnel edge: the connection attempt timed out");
        if (!attempt->outcome) {
            const std::string text = attempt->outcome.error().message;
            // The first attempt is not retried: the page reports it at once. After a loss only
            // a refused token or the tunnel's end stops the retries.
            if (!lost_before || text == transport::token_rejected) co_return co_await end_for_good(text);
            if (expired(expiry)) {
                const std::string text_expired(tunnel_expired);
                co_return co_await end_for_good(text_expired);
            }
            if (!co_await pause(backoff)) co_return;
            // Grows only after the pause: a loss waits 2 s, a failed attempt after it 4 s, the
            // next 8 s. The state stays "reconnecting" throughout.
            backoff = next_backoff(backoff);
            continue;
        }
        std::unique_ptr<transport::WsYamuxSession> session = std::move(*attempt->outcome);
        // Set before the first accept below; streams that arrived earlier are queued in the
        // session and found there. The weak pointer keeps the session from prolonging the
        // wake-up's life.
        session->on_change([weak = std::weak_ptr<Wake>(wake)] {
            if (auto alive = weak.lock()) alive->ring();
        });
        a.manager.set_state(app, a.id, "connected");
        backoff = first_backoff;
        while (true) {
            // No suspension lies between these tests and the wait unless a test leaves the loop,
            // so no ring on the strand is missed. Queued streams are taken before the end is
            // tested, so those that arrived just before it still get a pipe.
            if (a.cancel.cancelled()) co_return;
            while (auto stream = session->accept()) asio::co_spawn(strand, pipe(std::move(stream), a.local_port), asio::detached);
            if (session->ended()) break;
            co_await wake->until(Clock::time_point::max());
        }
        // Copied out before the session is destroyed. An end without an error has no text of its
        // own and gets the general one.
        const std::string loss = session->error().value_or(std::string(edge_closed));
        // Closes the old connection now; otherwise it would be held through the whole pause.
        session.reset();
        lost_before = true;
        a.manager.set_state(app, a.id, "reconnecting");
        if (expired(expiry)) co_return co_await end_for_good(loss);
        if (!co_await pause(backoff)) co_return;
        backoff = next_backoff(backoff);
    }
}

// ---- forwarding

namespace {

// Shared by the two copy directions of one stream; both run on the strand, so the plain flag needs
// no lock.
struct Pipe {
    Pipe(const asio::any_io_executor& executor, std::unique_ptr<transport::TunnelStream> stream)
        : stream(std::move(stream)), socket(executor) {}
    std::unique_ptr<transport::TunnelStream> stream;
    tcp::socket socket;
    bool failed = false;
    // Ends both directions: the reset wakes a read or write on the stream, the close aborts one on
    // the socket, and the flag stops the loops. Later calls do nothing, so each direction may call
    // it on its own failure.
    void abandon() {
        if (failed) return;
        failed = true;
        stream->reset();
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};

asio::awaitable<void> stream_to_socket(Pipe& p) {
    std::array<char, forward_buffer> buffer;
    while (!p.failed) {
        auto n = co_await p.stream->read(buffer);
        if (!n) co_return p.abandon();
        if (*n == 0) {
            boost::system::error_code ignored;
            // The edge has finished sending. Only the send half is shut, so the local server sees
            // the end of the request and can still answer.
            p.socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        // Writes the whole chunk before the next read, so a slow local server slows the stream's
        // window updates and thereby the edge.
        auto [failed, written] = co_await asio::async_write(p.socket, asio::buffer(buffer.data(), *n),
                                                            asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (failed) co_return p.abandon();
    }
}

asio::awaitable<void> socket_to_stream(Pipe& p) {
    std::array<char, forward_buffer> buffer;
    while (!p.failed) {
        auto [failed, n] = co_await p.socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (failed == asio::error::eof) {
            // The local server has finished sending: the stream is closed in this direction only,
            // and the other one goes on.
            if (auto closed = co_await p.stream->close(); !closed) p.abandon();
            co_return;
        }
        // Also reached when the other direction closed the socket; abandon then returns at once.
        if (failed) co_return p.abandon();
        auto sent = co_await p.stream->write(std::string_view(buffer.data(), n));
        if (!sent) co_return p.abandon();
    }
}

}  // namespace

asio::awaitable<void> pipe(std::unique_ptr<transport::TunnelStream> stream, std::uint16_t local_port) {
    using namespace asio::experimental::awaitable_operators;
    // The session's strand: the stream is only ever touched there.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Pipe p(executor, std::move(stream));
    // Only the IPv4 loopback: a tunnel never forwards beyond this machine.
    const tcp::endpoint local(asio::ip::address_v4::loopback(), local_port);
    auto [failed] = co_await p.socket.async_connect(local, asio::as_tuple(asio::use_awaitable));
    // With nothing listening on the port, the edge gets a reset for this stream while the session
    // and its other streams carry on.
    if (failed) co_return p.abandon();
    // Both halves hold references to p in this frame, so both must finish before it goes. They
    // report failure by returning, not throwing, so it is abandon that wakes the other half.
    co_await (stream_to_socket(p) && socket_to_stream(p));
    boost::system::error_code ignored;
    p.socket.close(ignored);
}

}  // namespace morvane::desktop::tunnel
