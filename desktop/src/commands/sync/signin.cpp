/*
 * Signs the app in to the cloud, either through the browser or with a device token, and answers
 * questions about the saved account. In the browser case sync_login opens a loopback listener,
 * sends the user to the sign-in page and leaves wait_for_callback to collect the token on a
 * blocking thread. Both ways end in me_and_store, which saves the account only once the service
 * has answered for it. The cancel flag is shared by the whole process: sync_login clears it,
 * sync_login_cancel sets it and the wait polls it.
 */
#include "commands/sync/signin.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <morvane/engine/run_on.hpp>
#include <morvane/engine/text.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::sync {

namespace asio = boost::asio;

namespace {

struct RemoteWorkspace {
    std::string id;
    std::string name;
    std::string slug;
};

struct WorkspacesResponse {
    std::vector<RemoteWorkspace> workspaces;
};

// Reads errno, so call it before anything else that may change errno.
std::string system_error() { return std::strerror(errno); }

// Owns one descriptor and closes it on destruction. It can be neither copied nor moved, since two
// owners would close the same number twice; that is also why callers live in a std::list, which
// never relocates its elements.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    // Gives up ownership: the stored descriptor becomes -1, which the destructor skips.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The account is tried against the service before it is saved, so a bad token or an unreadable
// reply leaves the account saved earlier as it was.
asio::awaitable<Result<Json>> me_and_store(Transfers& transfers, Account account) {
    const std::string path = "/api/me";
    auto value = co_await get_json(transfers, account, path);
    if (!value) co_return value.error();
    auto me = decoded<Me>(*value);
    if (!me) co_return me.error();
    if (auto saved = save_account(account); !saved) co_return saved.error();
    co_return write_all_keys(*me);
}

// Whether the request line's target has a query, as every callback does: as with the OAuth
// listener, a request without one (a favicon, a probe, a silent caller) decides nothing.
bool has_query(std::string_view request) {
    // For "GET /callback?state=ab HTTP/1.1" the first blank is at 3, the target becomes
    // "/callback?state=ab" and the mark is at 9, so the answer is true. A bare "/callback?" has
    // nothing after the mark and counts as no query.
    std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    const std::size_t start = line.find_first_of(" \t");
    if (start == std::string_view::npos) return false;
    line = line.substr(start + 1);
    line = line.substr(0, line.find_first_of(" \t"));
    const std::size_t mark = line.find('?');
    return mark != std::string_view::npos && mark + 1 < line.size();
}

// A connection accepted by the listener, read until its head is complete.
struct Caller {
    explicit Caller(int fd) : socket(fd), since(std::chrono::steady_clock::now()) {}
    Socket socket;
    // Set at accept and never renewed, so a caller that trickles single bytes is dropped as surely
    // as a silent one.
    std::chrono::steady_clock::time_point since;
    std::string received;
    // Marks a caller that has been dealt with. It is removed at the start of the next turn, not
    // while the list is being walked in step with the poll entries.
    bool done = false;
};

// Sends the page with status 200 for failure as well as success. MSG_NOSIGNAL matters because a
// browser that has already closed the connection would otherwise raise SIGPIPE, which ends the
// process by default. The result is ignored: the sign-in does not depend on the page arriving.
void answer(int connection, bool success) {
    const std::string page = callback_page(success);
    const std::string text = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        page.size(), page);
    (void)!::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

}  // namespace morvane::desktop::commands::sync

namespace morvane::schema {
template <>
inline constexpr auto fields_of<desktop::commands::sync::RemoteWorkspace> =
    record("RemoteWorkspace", field("id", &desktop::commands::sync::RemoteWorkspace::id),
           field("name", &desktop::commands::sync::RemoteWorkspace::name),
           field("slug", &desktop::commands::sync::RemoteWorkspace::slug))
        .skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::sync::WorkspacesResponse> =
    record("WorkspacesResponse", field("workspaces", &desktop::commands::sync::WorkspacesResponse::workspaces))
        .skipping_unknown();
}  // namespace morvane::schema

namespace morvane::desktop::commands::sync {

// Atomic because the cancel may come from another thread than the one blocked in the wait.
std::atomic<bool>& login_cancelled() {
    static std::atomic<bool> flag{false};
    return flag;
}

Result<std::string> random_state() {
    unsigned char bytes[16];
    // Only a return of 1 means the bytes were filled in; anything else must end the sign-in, as
    // the state would be predictable.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("OS RNG unavailable");
    std::string out;
    // The padding to two digits keeps the length fixed: byte 10 gives "0a", so 16 bytes give 32
    // digits.
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// The redirect is a URL inside another URL's query, so it is encoded to keep its own separators
// from being read as the outer URL's. The port is expected in host byte order.
std::string sign_in_url(const std::string& base_url, unsigned port, const std::string& state) {
    const std::string redirect = fmt::format("http://127.0.0.1:{}/callback", port);
    return fmt::format("{}/device?redirect={}&state={}", base_url, urlencode(redirect), urlencode(state));
}

Result<std::string> wait_for_callback(int listener_fd, const std::string& state, std::chrono::seconds deadline) {
    // Takes ownership before anything can fail, so every return below closes the listener.
    Socket listener(listener_fd);
    // A client may vanish between poll and accept4. On a blocking listener accept4 would then wait
    // for the next one, deaf to the cancel and the deadline.
    if (::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK) != 0)
        return Error(system_error());
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Callers are read side by side, so one that keeps silent or sends something else delays
    // nothing: the wait goes on until a callback decides it.
    std::list<Caller> callers;
    while (true) {
        // Looked at once per turn, and poll below sleeps for at most 80 ms, so a cancel is noticed
        // quickly even when nobody connects.
        if (login_cancelled().load()) return Error("sign-in canceled");
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return Error("sign-in timed out \u2014 please try again");
        // Dropping a caller closes its socket. This has to come before the poll entries are built,
        // as they must match the list one for one.
        callers.remove_if([&](const Caller& caller) { return caller.done || now - caller.since >= callback_read_limit; });
        std::vector<pollfd> ready;
        // At the limit the listener is left out of the poll, so new connections stay in the
        // kernel's queue until a place is free.
        if (callers.size() < max_callback_connections) ready.push_back({listener.get(), POLLIN, 0});
        for (const Caller& caller : callers) ready.push_back({caller.socket.get(), POLLIN, 0});
        const int polled = ::poll(ready.data(), ready.size(), 80);
        if (polled < 0 && errno != EINTR) return Error::format("local sign-in listener error: {}", system_error());
        if (polled <= 0) continue;
        std::size_t next = 0;
        // The test must give the same answer as when the entries were built, which holds because
        // the list has not changed since. With 3 callers there are 4 entries and the callers start
        // at index 1; with 16 the listener has no entry and they start at 0.
        if (callers.size() < max_callback_connections && (ready[next++].revents & POLLIN) != 0) {
            const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                callers.emplace_back(accepted);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                return Error::format("local sign-in listener error: {}", system_error());
            }
        }
        // A caller accepted a moment ago is last in the list and has no poll entry yet, so the
        // bound on next stops before it; it is read from the next turn on.
        for (auto caller = callers.begin(); next < ready.size() && caller != callers.end(); ++caller, ++next) {
            // Any event counts, not just readable data: a hang-up or an error goes on to recv,
            // whose result of 0 or -1 then finishes the caller.
            if (ready[next].fd != caller->socket.get() || ready[next].revents == 0) continue;
            char buffer[2048];
            const ssize_t n = ::recv(caller->socket.get(), buffer, sizeof buffer, 0);
            if (n > 0) caller->received.append(buffer, static_cast<std::size_t>(n));
            const bool head = caller->received.find("\r\n\r\n") != std::string::npos ||
                              caller->received.find("\n\n") != std::string::npos;
            // Reading goes on only while data arrives, the head is incomplete and the limit is not
            // reached. Eight full reads of 2048 bytes make 16384, which is no longer below the
            // limit, so the request is judged as it stands.
            if (n > 0 && !head && caller->received.size() < callback_head_limit) continue;
            caller->done = true;
            const std::string request = engine::utf8_lossy(caller->received);
            if (!has_query(request)) {
                answer(caller->socket.get(), false);
                continue;
            }
            auto token = callback_token(request, state);
            // The page is sent before the return, which closes all the sockets.
            answer(caller->socket.get(), token.ok());
            return token;
        }
    }
}

asio::awaitable<Result<Json>> sync_connect(Transfers& transfers, std::string device_token) {
    const std::string_view token = engine::trim(device_token);
    // A blank token is refused before any request is made.
    if (token.empty()) co_return Error("a device token is required");
    Account account{cloud_base_url(), std::string(token)};
    co_return co_await me_and_store(transfers, std::move(account));
}

// The order matters: the listener must be bound and listening before the browser opens, because
// the URL carries its port and the callback may come at once.
asio::awaitable<Result<Json>> sync_login(Transfers& transfers, AppHandle& app, Runtime& runtime) {
    if (auto refused = test_cloud_url_refused()) co_return Error(std::move(*refused));
    const std::string base_url = cloud_base_url();
    // A cancel left over from an earlier sign-in would end this one at its first turn.
    login_cancelled().store(false);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return Error::format("couldn't start the local sign-in listener: {}", system_error());
    Socket listener(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Loopback only, so other machines cannot reach the listener. Port 0 lets the kernel choose a
    // free port, which getsockname reads back below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
        co_return Error::format("couldn't start the local sign-in listener: {}", system_error());
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) co_return Error(system_error());
    auto state = random_state();
    if (!state) co_return state.error();
    const std::string url = sign_in_url(base_url, ntohs(address.sin_port), *state);
    if (auto opened = app.open_uri(url); !opened)
        co_return Error::format("couldn't open the browser: {}", opened.error().message);

    // The wait blocks its thread in poll, so it runs on the blocking executor. Capturing by
    // reference is sound because this coroutine stays suspended until the result is there. The
    // listener is released inside the lambda, so until the wait starts the local Socket still
    // closes it.
    auto token = co_await engine::run_on(runtime.blocking(), [&] {
        return wait_for_callback(listener.release(), *state, std::chrono::seconds(300));
    });
    if (!token) co_return token.error();
    Account account{base_url, std::move(*token)};
    co_return co_await me_and_store(transfers, std::move(account));
}

void sync_login_cancel() { login_cancelled().store(true); }

// A failed request or an unreadable reply is not an error here: the answer is then connected =
// false together with baseUrl, while having no saved account gives connected = false alone.
asio::awaitable<Result<Json>> sync_status(Transfers& transfers) {
    if (auto refused = test_cloud_url_refused()) co_return Error(std::move(*refused));
    Json out = Json::object();
    const auto account = load_account();
    if (!account) {
        out["connected"] = false;
        co_return out;
    }
    const std::string path = "/api/me";
    auto value = co_await get_json(transfers, *account, path);
    std::optional<Me> me;
    if (value)
        if (auto read = schema::read_json<Me>(*value)) me = std::move(*read);
    out["connected"] = me.has_value();
    out["baseUrl"] = account->base_url;
    if (me) out["me"] = write_all_keys(*me);
    co_return out;
}

asio::awaitable<Result<void>> sync_disconnect() { co_return clear_account(); }

asio::awaitable<Result<Json>> sync_list_remote_workspaces(Transfers& transfers) {
    const auto account = load_account();
    if (!account) co_return Error(std::string(not_connected));
    const std::string path = "/api/workspaces";
    auto value = co_await get_json(transfers, *account, path);
    if (!value) co_return value.error();
    auto response = decoded<WorkspacesResponse>(*value);
    if (!response) co_return response.error();
    co_return schema::write_json(response->workspaces);
}

}  // namespace morvane::desktop::commands::sync
