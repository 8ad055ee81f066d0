#include <morvane/engine/transport/curl_multi.hpp>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <morvane/engine/transport/head_lines.hpp>

namespace morvane::engine::transport {

namespace asio = boost::asio;

namespace {

template <class Value>
struct Completion {
    virtual ~Completion() = default;
    virtual void complete(Value&& value) = 0;
    // Whether `complete_here` may run once the multi's mutex is released, touching nothing under it.
    virtual bool completes_unlocked() const { return false; }
    // Runs the handler at once where its executor runs this thread, else as `complete` does.
    virtual void complete_here(Value&& value) { complete(std::move(value)); }
};

template <class Handler, class Value>
struct HandlerCompletion final : Completion<Value> {
    HandlerCompletion(Handler h, const asio::any_io_executor& fallback)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, fallback),
                            asio::execution::outstanding_work.tracked)) {}

    // The handler runs on its own executor, where its cancellation slot may be touched. Deferred,
    // not posted: from a runtime thread the awaiting coroutine then resumes on that same thread
    // once the current handler returns, instead of waking an idle worker to take it over.
    void complete(Value&& value) override { asio::defer(work, resumption(std::move(value))); }

    // From the runtime's wait on the sockets, the awaiting coroutine goes on in that handler:
    // deferred, the runtime would first poll its own descriptors once more before resuming it.
    bool completes_unlocked() const override { return true; }
    void complete_here(Value&& value) override { asio::dispatch(work, resumption(std::move(value))); }

    // Taken by reference: a value moved once less is a reply's end or piece copied once less.
    auto resumption(Value&& value) {
        return [h = std::move(handler), value = std::move(value)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(value));
        };
    }

    Handler handler;
    asio::any_io_executor work;
};

const TransferEnd cancelled_end{CURLE_ABORTED_BY_CALLBACK, true, "the transfer was cancelled"};

struct Transfer {
    std::unique_ptr<Completion<TransferEnd>> completion;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    std::optional<std::chrono::steady_clock::time_point> queued_since;  // set: the client has not acted on it yet
    std::uint64_t queued_us = 0;
    std::optional<std::chrono::steady_clock::time_point> abandon_at;  // set: abandoned once this passes
    bool* deadline_passed = nullptr;  // told when it does
};

std::uint64_t info_us(CURL* easy, CURLINFO what) {
    curl_off_t value = 0;
    curl_easy_getinfo(easy, what, &value);
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

}  // namespace

TransferTimings read_timings(CURL* easy) {
    TransferTimings t;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &t.new_connections);
    // Asked of the client only for a connection of the transfer's own: most sends reuse one.
    if (t.new_connections > 0) {
        t.name_lookup_us = info_us(easy, CURLINFO_NAMELOOKUP_TIME_T);
        t.connect_us = info_us(easy, CURLINFO_CONNECT_TIME_T);
        t.tls_us = info_us(easy, CURLINFO_APPCONNECT_TIME_T);
    }
    t.first_byte_us = info_us(easy, CURLINFO_STARTTRANSFER_TIME_T);
    t.total_us = info_us(easy, CURLINFO_TOTAL_TIME_T);
    return t;
}

// Every member is touched only under `mutex`. The client's callbacks run inside the curl_multi
// calls made under it, so they never lock again.
struct CurlMulti::Impl : std::enable_shared_from_this<CurlMulti::Impl> {
    using Clock = std::chrono::steady_clock;
    using Transfers = std::unordered_map<CURL*, Transfer>;

    // What the multi knows of one client socket. Sockets live in an epoll set of the multi's
    // own, level-triggered, whose one descriptor the runtime waits on: a wait then costs one
    // registration call a batch of ready sockets, not one a socket and direction.
    struct Socket {
        int wanted = 0;            // what the client watches it for; 0 while its connection is parked
        std::uint32_t events = 0;  // what the set holds it for
        bool in_set = false;
    };

    explicit Impl(asio::any_io_executor ex)
        : executor(std::move(ex)), timer(executor), poller(executor) {
        const int set = ::epoll_create1(EPOLL_CLOEXEC);
        if (set < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        poller.assign(set);
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kept_connections);
    }

    ~Impl() {
        std::lock_guard lock(mutex);
        closing = true;
        for (const Idle& handle : idle) curl_easy_cleanup(handle.easy);
        curl_multi_cleanup(multi);
    }

    struct Idle {
        CURL* easy;
        bool cookie_engine;
        std::uint64_t configuration;
    };

    Idle take_idle() {
        std::lock_guard lock(idle_mutex);
        if (idle.empty()) return {curl_easy_init(), false, 0};
        Idle handle = idle.back();
        idle.pop_back();
        return handle;
    }

    static void reset(CURL* easy) {
        // The reset forgets the list of cookie files without freeing it, and keeps cookies the
        // handle holds of its own; clearing the list first frees it and drops those, never the
        // shared jar's.
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
        curl_easy_reset(easy);
    }

    void put_idle(CURL* easy, bool cookie_engine, std::uint64_t configuration) {
        if (configuration == 0) {
            reset(easy);
        } else {
            // The list goes with its send; a handle that kept it would point at freed memory.
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        }
        // The reset keeps a share, and with it the cookie jar a send without the jar must not
        // see; an idle handle holds none either, so that it never outlives the jar it pointed at.
        curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
        {
            std::lock_guard lock(idle_mutex);
            if (idle.size() < kept_handles) {
                idle.push_back({easy, cookie_engine, configuration});
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

    void start(CURL* easy, std::unique_ptr<Completion<TransferEnd>> completion,
               std::optional<Clock::time_point> deadline = std::nullopt, bool* deadline_passed = nullptr) {
        std::lock_guard lock(mutex);
        if (closing) {
            completion->complete(TransferEnd(cancelled_end));
            return;
        }
        auto [it, inserted] = add_transfer(easy);
        if (!inserted) {
            completion->complete({CURLE_FAILED_INIT, false, "the transfer is already running"});
            return;
        }
        it->second.completion = std::move(completion);
        if (deadline) keep_deadline(it->second, *deadline, deadline_passed);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, it->second.error_text.data());
        // Connections take this from the transfer that opens them; a parked socket is
        // forgotten only when its connection closes.
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        // The client asks for a zero timeout as it takes the handle. A transfer that runs alone
        // is acted on here, so that its request leaves from the caller's thread instead of
        // waiting for the runtime to pick up a post. One that joins others waits for that post,
        // which sends every request started meanwhile in one call: a burst of sends goes out
        // together, as from one curl_multi_perform, not one request after each send's setup.
        starting = transfers.size() == 1;
        const CURLMcode rc = curl_multi_add_handle(multi, easy);
        starting = false;
        if (rc != CURLM_OK) {
            start_due = false;
            finish(easy, {CURLE_FAILED_INIT, false, curl_multi_strerror(rc)});
            return;
        }
        if (std::exchange(start_due, false)) {
            act(CURL_SOCKET_TIMEOUT, 0);
        } else {
            it->second.queued_since = Clock::now();
            ++queued;
        }
    }

    // One wait serves every deadline: it is set again only for one earlier than it waits for, and
    // `abandon_due` may name a deadline whose transfer is gone, which wakes the timer early.
    void keep_deadline(Transfer& transfer, Clock::time_point at, bool* passed) {
        transfer.abandon_at = at;
        transfer.deadline_passed = passed;
        ++deadlined;
        if (!abandon_due || at < *abandon_due) abandon_due = at;
        if (!armed || at < *armed) arm_timer(at);
    }

    void drop_deadline(Transfer& transfer) {
        transfer.abandon_at.reset();
        transfer.deadline_passed = nullptr;
        if (--deadlined == 0) abandon_due.reset();
    }

    void lift_deadline(CURL* easy) {
        auto it = transfers.find(easy);
        if (it != transfers.end() && it->second.abandon_at) drop_deadline(it->second);
    }

    void abandon_past_deadline() {
        if (closing || !abandon_due) return;
        const Clock::time_point now = Clock::now();
        if (*abandon_due > now) return;
        abandon_due.reset();
        boost::container::small_vector<CURL*, 8> past;
        for (auto& [easy, transfer] : transfers) {
            if (!transfer.abandon_at) continue;
            if (*transfer.abandon_at <= now) {
                past.push_back(easy);
            } else if (!abandon_due || *transfer.abandon_at < *abandon_due) {
                abandon_due = transfer.abandon_at;
            }
        }
        for (CURL* easy : past) {
            *transfers.at(easy).deadline_passed = true;
            curl_multi_remove_handle(multi, easy);
            finish(easy, cancelled_end);
        }
    }

    void cancel(CURL* easy) {
        std::lock_guard lock(mutex);
        if (!transfers.contains(easy)) return;
        curl_multi_remove_handle(multi, easy);
        finish(easy, cancelled_end);
    }

    void shutdown() {
        std::lock_guard lock(mutex);
        closing = true;
        while (!transfers.empty()) {
            CURL* easy = transfers.begin()->first;
            curl_multi_remove_handle(multi, easy);
            finish(easy, cancelled_end);
        }
        timer.cancel();
        boost::system::error_code ignored;
        poller.cancel(ignored);
    }

    // A transfer's node is allocated once and taken again by the next transfer, error text emptied.
    std::pair<Transfers::iterator, bool> add_transfer(CURL* easy) {
        if (spare.empty()) return transfers.try_emplace(easy);
        spare.key() = easy;
        spare.mapped().error_text[0] = '\0';
        spare.mapped().queued_us = 0;
        auto added = transfers.insert(std::move(spare));
        if (!added.inserted) spare = std::move(added.node);
        return {added.position, added.inserted};
    }

    void finish(CURL* easy, TransferEnd end) {
        auto node = transfers.extract(easy);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        if (node.mapped().abandon_at) drop_deadline(node.mapped());
        if (std::exchange(node.mapped().queued_since, std::nullopt)) --queued;
        end.queued_us = node.mapped().queued_us;
        auto& completion = node.mapped().completion;
        if (unlocked_ends && completion->completes_unlocked()) {
            unlocked_ends->push_back({std::move(completion), std::move(end)});
        } else {
            completion->complete(std::move(end));
        }
        completion.reset();
        if (spare.empty()) spare = std::move(node);
        // Deferred after the awaiting side, which may start the next transfer first.
        if (!armed || idle_check_posted) return;
        idle_check_posted = true;
        defer_locked([](Impl& self) { self.end_idle_wait(true); });
    }

    // The reader of a stream whose end came before it waited is resumed only after the first look,
    // and its next send most often wants the wait again: a wait that looks unwanted is ended at a
    // second look instead of being ended and set again for that send.
    void end_idle_wait(bool look_again) {
        if (due || abandon_due || !armed) {
            idle_check_posted = false;
            return;
        }
        if (look_again) {
            defer_locked([](Impl& self) { self.end_idle_wait(false); });
            return;
        }
        idle_check_posted = false;
        armed.reset();
        ++timer_generation;
        timer.cancel();  // a pending wait would keep the runtime from running out of work
    }

    // Runs `work` later on the runtime, under the mutex, unless the multi is gone by then.
    template <class Work>
    void defer_locked(Work work) {
        asio::defer(executor, [weak = weak_from_this(), work = std::move(work)] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex);
            work(*self);
        });
    }

    void drain_done() {
        int pending = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode code = msg->data.result;
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            std::string message;
            if (code != CURLE_OK) {
                message = it->second.error_text[0] != '\0' ? it->second.error_text.data() : curl_easy_strerror(code);
            }
            curl_multi_remove_handle(multi, easy);
            finish(easy, {code, false, std::move(message)});
        }
    }

    // Any call into the client may act on the transfers still waiting for it, whichever socket
    // it is made for, so each call first notes how long they waited.
    void acting() {
        if (queued == 0) return;
        const Clock::time_point now = Clock::now();
        for (auto& [easy, transfer] : transfers) {
            if (!transfer.queued_since) continue;
            transfer.queued_us = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - *transfer.queued_since).count());
            transfer.queued_since.reset();
        }
        queued = 0;
    }

    void act(curl_socket_t fd, int events) {
        acting();
        int running = 0;
        curl_multi_socket_action(multi, fd, events, &running);
        drain_done();
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        static_cast<Impl*>(self)->update_socket(fd, what);
        return 0;
    }

    void forget(std::unordered_map<curl_socket_t, Socket>::iterator it) {
        if (it->second.wanted != 0) unwatch();
        sockets.erase(it);
    }

    // A wait left pending would keep the runtime from running out of work, so the set is
    // waited on only while the client watches some socket in it.
    void unwatch() {
        if (--watching > 0 || !poller_waiting) return;
        boost::system::error_code ignored;
        poller.cancel(ignored);
    }

    // The client closes some sockets without the close callback, as when a transfer is taken out
    // while it connects. A socket opened under a number still known is therefore a new one, and
    // the old one's place in the set went with its file.
    static curl_socket_t on_open(void* self, curlsocktype, curl_sockaddr* address) {
        const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
        if (fd == CURL_SOCKET_BAD) return fd;
        auto* impl = static_cast<Impl*>(self);
        if (auto it = impl->sockets.find(fd); it != impl->sockets.end()) impl->forget(it);
        return fd;
    }

    // Runs inside client calls made under `mutex`, like the socket callback. Closing the file
    // takes it out of the set.
    static int on_close(void* self, curl_socket_t fd) {
        auto* impl = static_cast<Impl*>(self);
        if (auto it = impl->sockets.find(fd); it != impl->sockets.end()) impl->forget(it);
        return ::close(fd);
    }

    // A socket the client stops watching keeps its place in the set while its connection waits
    // in the pool, so that the next transfer over it, which most often waits to read as the
    // last one did, changes nothing. It leaves the set only if it turns ready while parked.
    void update_socket(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            if (auto it = sockets.find(fd); it != sockets.end() && it->second.wanted != 0) {
                it->second.wanted = 0;
                unwatch();
            }
            return;
        }
        if (closing) return;
        Socket& socket = sockets[fd];
        if (socket.wanted == 0) ++watching;
        socket.wanted = what;
        const std::uint32_t events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        if (!socket.in_set || socket.events != events) {
            epoll_event ev{};
            ev.events = events;
            ev.data.fd = fd;
            int rc = ::epoll_ctl(poller.native_handle(), socket.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
            if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(poller.native_handle(), EPOLL_CTL_ADD, fd, &ev);
            if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(poller.native_handle(), EPOLL_CTL_MOD, fd, &ev);
            socket.in_set = rc == 0;
            socket.events = events;
        }
        arm_poller();
    }

    void arm_poller() {
        if (poller_waiting || watching == 0 || closing) return;
        poller_waiting = true;
        poller.async_wait(asio::posix::descriptor_base::wait_read,
                          [weak = weak_from_this()](const boost::system::error_code& ec) {
                              if (auto self = weak.lock()) self->sockets_ready(ec);
                          });
    }

    struct UnlockedEnd {
        std::unique_ptr<Completion<TransferEnd>> completion;
        TransferEnd end;
    };
    using UnlockedEnds = boost::container::small_vector<UnlockedEnd, 8>;

    // The transfers this wait ended are completed once the mutex is released, so that their
    // coroutines can go on here and start the next transfers.
    void sockets_ready(const boost::system::error_code& ec) {
        UnlockedEnds ended;
        {
            std::lock_guard lock(mutex);
            poller_waiting = false;
            if (closing || (ec && ec != asio::error::operation_aborted)) return;
            unlocked_ends = &ended;
            if (!ec) act_on_ready();
            unlocked_ends = nullptr;
            arm_poller();
        }
        for (UnlockedEnd& e : ended) e.completion->complete_here(std::move(e.end));
    }

    // Level-triggered, the set reports again whatever this batch leaves unread or unwritten.
    void act_on_ready() {
        std::array<epoll_event, 128> ready;
        const int n = ::epoll_wait(poller.native_handle(), ready.data(), static_cast<int>(ready.size()), 0);
        if (n > 0) acting();
        bool acted = false;
        for (int i = 0; i < n; ++i) {
            const curl_socket_t fd = ready[i].data.fd;
            auto it = sockets.find(fd);
            if (it == sockets.end() || !it->second.in_set) continue;
            Socket& socket = it->second;
            if (socket.wanted == 0) {
                // A parked connection the peer closed would otherwise be reported on every wait.
                ::epoll_ctl(poller.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
                socket.in_set = false;
                continue;
            }
            const std::uint32_t got = ready[i].events;
            const bool failed = (got & (EPOLLERR | EPOLLHUP)) != 0;
            int flags = 0;
            if ((socket.wanted & CURL_POLL_IN) && (failed || (got & EPOLLIN))) flags |= CURL_CSELECT_IN;
            if ((socket.wanted & CURL_POLL_OUT) && (failed || (got & EPOLLOUT))) flags |= CURL_CSELECT_OUT;
            if (got & EPOLLERR) flags |= CURL_CSELECT_ERR;
            int running = 0;
            curl_multi_socket_action(multi, fd, flags, &running);
            acted = true;
        }
        if (acted) drain_done();
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        static_cast<Impl*>(self)->set_timer(timeout_ms);
        return 0;
    }

    // The client may not be re-entered from its own callback, so even a zero timeout is acted
    // on later: by `start` once the client has taken the handle of a transfer that runs alone,
    // posted to the runtime otherwise. The Asio timer is set again only when the client's
    // deadline moves earlier than the one it waits for; waking early, it waits on for the later
    // deadline.
    void set_timer(long timeout_ms) {
        if (closing) return;
        if (starting && timeout_ms == 0) {
            due.reset();
            start_due = true;
            return;
        }
        start_due = false;
        if (timeout_ms < 0) {
            // The wait stays: a transfer that ends is most often followed at once by another that
            // asks for the same deadline, and a wait set again costs a system call and a wake-up.
            // `finish` ends it once no deadline came back.
            due.reset();
            return;
        }
        due = Clock::now() + std::chrono::milliseconds(timeout_ms);
        if (timeout_ms == 0) {
            if (run_now_posted) return;
            run_now_posted = true;
            defer_locked([](Impl& self) {
                self.run_now_posted = false;
                self.on_due();
            });
            return;
        }
        if (!armed || *due < *armed) arm_timer(*due);
    }

    void arm_timer(Clock::time_point deadline) {
        armed = deadline;
        const std::uint64_t generation = ++timer_generation;
        timer.expires_at(deadline);
        timer.async_wait([weak = weak_from_this(), generation](const boost::system::error_code&) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex);
            if (generation != self->timer_generation) return;
            self->armed.reset();
            self->abandon_past_deadline();
            self->on_due();
            const auto& next = self->abandon_due;
            if (next && !self->closing && (!self->armed || *next < *self->armed)) self->arm_timer(*next);
        });
    }

    void on_due() {
        if (closing || !due) return;
        if (*due > Clock::now()) {
            if (!armed || *due < *armed) arm_timer(*due);
            return;
        }
        due.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
    }

    asio::any_io_executor executor;
    std::mutex mutex;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    asio::posix::stream_descriptor poller;  // the multi's own epoll set
    bool poller_waiting = false;
    int watching = 0;  // sockets the client watches
    std::optional<Clock::time_point> due;    // the client's deadline
    std::optional<Clock::time_point> armed;  // what `timer` waits for
    bool run_now_posted = false;
    bool idle_check_posted = false;  // finish asked whether the timer's wait is still wanted
    bool starting = false;   // inside curl_multi_add_handle for the one transfer running
    bool start_due = false;  // the client asked for a zero timeout while starting
    std::size_t queued = 0;  // transfers started that the client has not acted on yet
    std::uint64_t timer_generation = 0;
    bool closing = false;
    std::size_t deadlined = 0;  // transfers with a deadline of their own
    std::optional<Clock::time_point> abandon_due;  // the earliest of those, or earlier
    UnlockedEnds* unlocked_ends = nullptr;  // set: `finish` leaves the completions that allow it here
    std::unordered_map<curl_socket_t, Socket> sockets;
    Transfers transfers;
    Transfers::node_type spare;  // the node of the last transfer to end
    std::mutex idle_mutex;  // apart from `mutex`: handles come and go outside the client's calls
    std::vector<Idle> idle;
};

struct CurlMulti::Initiation {
    std::shared_ptr<Impl> impl;

    template <class Handler>
    void operator()(Handler handler, CURL* easy) const {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Impl>(impl), easy](asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel(easy);
            });
        }
        impl->start(easy,
                    std::make_unique<HandlerCompletion<Handler, TransferEnd>>(std::move(handler), impl->executor));
    }
};

// What the client holds for a paused transfer at most before it gives up.
constexpr std::size_t held_while_paused = 64 * 1024 * 1024;

// Every member is touched only under the multi's mutex: the client's callbacks run inside
// calls made under it, and the stream's own calls take it.
struct CurlMulti::Stream::State {
    explicit State(CURL* e) : easy(e) { lines.reserve(usual_head_lines); }

    CURL* easy;
    // Handed over, not yet taken: a head, one frame (the transfer pauses while one waits) and
    // the end at most: held in place, where a deque would allocate two blocks for every stream.
    boost::container::small_vector<StreamPiece, 3> waiting;
    std::unique_ptr<Completion<StreamPiece>> taker;       // the coroutine waiting for a piece
    std::optional<TransferEnd> end;
    bool paused = false;
    bool head_seen = false;
    bool deadline_passed = false;
    std::vector<std::string> lines;
    std::vector<std::string> trailers;
    Writer writer;  // set: the body goes here, not into `waiting`
    HeadRule rule;  // set: decides what becomes of the final head
    Writer writer_after_head;  // the writer once the rule says so

    void hand_over(StreamPiece&& piece) {
        if (taker) {
            std::exchange(taker, nullptr)->complete(std::move(piece));
        } else {
            waiting.push_back(std::move(piece));
        }
    }

    bool frame_waiting() const {
        return std::any_of(waiting.begin(), waiting.end(),
                           [](const StreamPiece& p) { return p.kind == StreamPiece::Kind::Frame; });
    }

    // Called with the frame taken: the client may deliver what it held back, perhaps at once.
    void resume() {
        if (!paused || frame_waiting()) return;
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
        auto* state = static_cast<State*>(self);
        if (state->writer) return state->writer(data, size * count);
        if (state->frame_waiting()) {
            state->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        StreamPiece piece;
        piece.kind = StreamPiece::Kind::Frame;
        piece.frame.assign(data, size * count);
        state->hand_over(std::move(piece));
        return size * count;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* state = static_cast<State*>(self);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (state->head_seen) {
            if (!line.empty()) add_head_line(state->trailers, line);
            return n;
        }
        if (line.starts_with("HTTP/")) {
            state->lines.clear();
            return n;
        }
        if (!line.empty()) {
            add_head_line(state->lines, line);
            return n;
        }
        long status = 0;
        curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200 && status != 101) return n;  // an interim head
        state->head_seen = true;
        // A piece is made only for a head handed over: most replies the rule reads whole.
        ResponseHead head;
        head.status = status;
        if (status >= 300 && status < 400) head.redirect_url = redirect_location(state->lines);
        head.lines = std::move(state->lines);
        if (state->rule) {
            switch (state->rule(head)) {
                case AtHead::HandOver: break;
                case AtHead::Write: state->writer = std::move(state->writer_after_head); return n;
                case AtHead::Stop: return 0;
            }
        }
        StreamPiece piece;
        piece.kind = StreamPiece::Kind::Head;
        piece.head = std::move(head);
        state->hand_over(std::move(piece));
        return n;
    }

    struct Ending final : Completion<TransferEnd> {
        Ending(std::shared_ptr<State> s, Impl& multi) : state(std::move(s)), impl(&multi) {}
        void complete(TransferEnd&& end) override { state->hand_over(last_piece(std::move(end))); }

        // From the runtime's wait on the sockets, a coroutine waiting for the end goes on in that
        // handler, as one waiting for a whole transfer does: deferred, the runtime would first poll
        // its own descriptors once more before resuming it.
        bool completes_unlocked() const override { return true; }
        void complete_here(TransferEnd&& end) override {
            std::unique_ptr<Completion<StreamPiece>> taker;
            StreamPiece piece;
            {
                std::lock_guard lock(impl->mutex);
                piece = last_piece(std::move(end));
                taker = std::exchange(state->taker, nullptr);
                if (!taker) {
                    state->waiting.push_back(std::move(piece));
                    return;
                }
            }
            taker->complete_here(std::move(piece));
        }

        StreamPiece last_piece(TransferEnd&& end) {
            // The client runs out of room only in what it holds for a paused stream: the bytes one
            // read decoded to while the last frame was still waiting.
            if (end.code == CURLE_OUT_OF_MEMORY && state->head_seen) {
                end.message = fmt::format("the reply is larger than {} bytes once decoded", held_while_paused);
            }
            state->end = end;
            StreamPiece piece;
            piece.end = std::move(end);
            piece.trailers = std::move(state->trailers);
            return piece;
        }

        std::shared_ptr<State> state;
        Impl* impl;  // completes its transfers only while it lives
    };
};

struct CurlMulti::Stream::Initiation {
    std::shared_ptr<Impl> impl;
    std::shared_ptr<State> state;

    template <class Handler>
    void operator()(Handler handler) const {
        std::lock_guard lock(impl->mutex);
        auto completion = std::make_unique<HandlerCompletion<Handler, StreamPiece>>(std::move(handler), impl->executor);
        if (!state->waiting.empty()) {
            StreamPiece piece = std::move(state->waiting.front());
            state->waiting.erase(state->waiting.begin());
            state->resume();
            completion->complete(std::move(piece));
            return;
        }
        if (state->end) {
            StreamPiece piece;
            piece.end = *state->end;
            completion->complete(std::move(piece));
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(completion->handler);
        if (slot.is_connected()) {
            // Runs on the canceller's thread and takes the mutex there.
            slot.assign([weak = std::weak_ptr<Impl>(impl), easy = state->easy](asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel(easy);
            });
        }
        state->taker = std::move(completion);
        state->resume();
    }
};

CurlMulti::Stream::Stream(std::shared_ptr<Impl> impl, CURL* easy)
    : impl_(std::move(impl)), state_(std::make_shared<State>(easy)) {}

CurlMulti::Stream::~Stream() { impl_->cancel(state_->easy); }

void CurlMulti::Stream::abandon() { impl_->cancel(state_->easy); }

bool CurlMulti::Stream::deadline_passed() const {
    std::lock_guard lock(impl_->mutex);
    return state_->deadline_passed;
}

bool CurlMulti::Stream::lift_deadline() {
    std::lock_guard lock(impl_->mutex);
    impl_->lift_deadline(state_->easy);
    return state_->deadline_passed;
}

std::optional<std::string> redirect_location(const std::vector<std::string>& lines) {
    const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.size() >= 9 && strncasecmp(l.c_str(), "location:", 9) == 0;
    });
    if (line == lines.end()) return std::nullopt;
    std::string_view value = std::string_view(*line).substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
}

asio::awaitable<StreamPiece> CurlMulti::Stream::next() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(StreamPiece)>(Initiation{impl_, state_},
                                                                                   asio::use_awaitable);
}

std::unique_ptr<CurlMulti::Stream> CurlMulti::stream(CURL* easy, HeadRule rule, Stream::Writer writer,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_ptr<Stream> stream(new Stream(impl_, easy));
    stream->state_->rule = std::move(rule);
    stream->state_->writer_after_head = std::move(writer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Stream::State::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, stream->state_.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Stream::State::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, stream->state_.get());
    impl_->start(easy, std::make_unique<Stream::State::Ending>(stream->state_, *impl_), deadline,
                 &stream->state_->deadline_passed);
    return stream;
}

CurlMulti::Handle CurlMulti::handle() {
    const Impl::Idle idle = impl_->take_idle();
    return Handle(impl_, idle.easy, idle.cookie_engine, idle.configuration);
}

void CurlMulti::Handle::give_back() {
    if (!easy_) return;
    impl_->put_idle(std::exchange(easy_, nullptr), cookie_engine_, kept_);
    impl_.reset();
}

void CurlMulti::Handle::reset() {
    Impl::reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr);
    configuration_ = 0;
}

std::size_t CurlMulti::idle_handles() const {
    std::lock_guard lock(impl_->idle_mutex);
    return impl_->idle.size();
}

CurlMulti::CurlMulti(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {}

CurlMulti::~CurlMulti() { impl_->shutdown(); }

// Not a coroutine itself: GCC 12 mishandles captured locals of a coroutine across this
// co_await, so the initiation is handed to Asio directly.
asio::awaitable<TransferEnd> CurlMulti::perform(CURL* easy) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(TransferEnd)>(Initiation{impl_}, asio::use_awaitable,
                                                                                   easy);
}

}  // namespace morvane::engine::transport
