/*
 * Runs a blocking HTTP server on its own thread, taking one connection and one request at a time.
 * The constructor stores the script and starts listening before the thread exists; the destructor
 * wakes the thread, joins it and then closes the acceptor. The mutex guards the recorded requests,
 * whose count also picks the next reply.
 */
#include "auth/oauth_stand_in.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace morvane::engine::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct StandInTokenServer::State {
    asio::io_context io;
    // Port 0 lets the system pick a free port, so several servers can run at once; url() reads the
    // chosen port back.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<Reply> script;
    std::vector<Seen> seen;
    std::atomic<bool> stopping{false};

    void serve() {
        for (;;) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            if (ec || stopping) return;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            // A connection that sends no readable request is not recorded and uses up no reply.
            if (ec) continue;
            Reply reply;
            {
                std::lock_guard lock(mutex);
                Seen record{std::string(request.method_string()), std::string(request.target()), {}, request.body(),
                            std::chrono::steady_clock::now()};
                for (const auto& field : request) {
                    std::string name(field.name_string());
                    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    record.headers[name] = std::string(field.value());
                }
                // With two replies, requests 0, 1 and 2 get replies 0, 1 and 1. The script needs
                // at least one reply.
                const std::size_t at = std::min(seen.size(), script.size() - 1);
                reply = script[at];
                // Recorded before the response is written, so a client that has its answer will
                // find its request in seen().
                seen.push_back(std::move(record));
            }
            http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
            response.set(http::field::content_type, reply.content_type);
            response.body() = reply.body;
            // Replaces just the first "{request}"; 9 is the length of that marker.
            if (const std::size_t at = reply.body.find("{request}"); at != std::string::npos) {
                response.body().replace(at, 9, request.body());
            }
            response.prepare_payload();
            http::write(socket, response, ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }
};

StandInTokenServer::StandInTokenServer(std::vector<Reply> script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    state_->acceptor.listen();
    state_->thread = std::thread([state = state_] { state->serve(); });
}

StandInTokenServer::~StandInTokenServer() {
    boost::system::error_code ec;
    // Set before the connection below, so the accept it wakes sees the flag and the loop returns.
    state_->stopping = true;
    {
        // A blocking accept wakes only for a connection.
        asio::io_context io;
        tcp::socket poke(io);
        poke.connect(state_->acceptor.local_endpoint(), ec);
    }
    if (state_->thread.joinable()) state_->thread.join();
    state_->acceptor.close(ec);
}

std::string StandInTokenServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()) + path;
}

std::vector<StandInTokenServer::Seen> StandInTokenServer::seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

namespace {

std::string decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            // Two hex digits become one byte, so "%3A" gives ':'. A '%' with fewer than two
            // characters after it is kept as it stands.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // An empty body gives no pairs. For the last piece end is body.size(), so start passes the
    // size and the loop ends.
    while (start <= body.size() && !body.empty()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string piece = body.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        pairs.emplace_back(decode(piece.substr(0, eq)), eq == std::string::npos ? "" : decode(piece.substr(eq + 1)));
        start = end + 1;
    }
    return pairs;
}

}  // namespace morvane::engine::testing
