/*
 * Runs a real nginx on loopback in front of a test server and sends one engine request through it.
 * The same configuration text goes to nginx and to the engine's route matcher, so the test shows
 * that the engine's reading of it agrees with nginx's own. The upstream must be up first, because
 * its origin is written into the location block. The request names the upstream's own path, and
 * the engine has to turn that into the gateway path which nginx maps back.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <morvane/engine/engine.hpp>

#include "support/engine_doubles.hpp"
#include "support/test_server.hpp"

extern char** environ;

using namespace morvane;
namespace fs = std::filesystem;

namespace {

// Binding with the port left at zero makes the kernel pick a free one, and getsockname reads it
// back. The socket is closed before returning because nginx has to bind the port itself.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Probes with a plain connect, which succeeds once something listens on the port. The descriptor
// is closed on both outcomes, since the constructor calls this in a loop.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A real nginx on loopback, in a folder of its own, stopped with the test.
class Nginx {
public:
    Nginx(const std::string& locations) : port_(free_port()) {
        // The process id and port in the name keep the folders of parallel runs apart.
        dir_ = fs::temp_directory_path() / fmt::format("morvane-nginx-{}-{}", ::getpid(), port_);
        fs::create_directories(dir_);
        // Doubled braces come out of fmt as single ones, while braces inside locations pass
        // through untouched because it is an argument. The temp paths all point into the test's
        // folder, so nginx needs no write access to its built-in ones.
        config_ = fmt::format(
            "pid {0}/nginx.pid;\nerror_log {0}/error.log;\nevents {{}}\nhttp {{\n"
            "  access_log off;\n  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
            "  fastcgi_temp_path {0}/fcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
            "  server {{\n    listen 127.0.0.1:{1};\n{2}\n  }}\n}}\n",
            dir_.string(), port_, locations);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before nginx reads it.
        std::ofstream(dir_ / "nginx.conf") << config_;
        const std::string conf = (dir_ / "nginx.conf").string();
        const std::string prefix = dir_.string() + "/";
        // "daemon off;" keeps nginx in the spawned process, so pid_ stays the process to wait for
        // and to signal.
        const char* argv[] = {"nginx", "-e", "stderr", "-p", prefix.c_str(), "-c", conf.c_str(), "-g", "daemon off;", nullptr};
        started_ = ::posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
        // Readiness, not timing: wait until it listens or has exited.
        while (started_ && !accepts(port_)) {
            int status = 0;
            // WNOHANG returns at once while nginx still runs. Without this check, an nginx that
            // exits on a bad configuration would leave the loop polling forever.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                started_ = false;
                break;
            }
            std::this_thread::yield();
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool started() const { return started_; }
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
    const std::string& config() const { return config_; }

private:
    int port_;
    fs::path dir_;
    std::string config_;
    // Starts at -1, which the destructor's test rejects; kill with -1 would signal every process
    // the user may reach.
    pid_t pid_ = -1;
    bool started_ = false;
};

}  // namespace

TEST(NginxGateway, TheRewrittenRequestReachesTheUpstreamThroughARealNginx) {
    if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    engine::testing::TestServer upstream;
    // The slash after the origin makes nginx replace the matched prefix: /gw/hello arrives
    // upstream as /hello.
    Nginx nginx(fmt::format("    location /gw/ {{ proxy_pass {}/; }}", upstream.origin()));
    ASSERT_TRUE(nginx.started());

    boost::asio::io_context io;
    engine::Engine engine(io.get_executor());
    schema::Request request;
    request.url = upstream.url("/hello");  // written against the upstream's own path
    request.routeMatcher = schema::RouteMatcherRef{"edge", {}, nginx.origin()};
    const schema::RouteMatcher edge{"edge", schema::RouteMatcherKind::Nginx, nginx.config(), {}, {}};
    // Taken before sending, so the later comparison proves that a new connection reached the
    // upstream.
    const std::size_t before = upstream.connections();
    auto sent = engine::testing::run(io, engine.send_with_settings(request, {}, {}, {edge}, {}));
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(sent->body, "hello");
    EXPECT_GT(upstream.connections(), before);
    ASSERT_TRUE(sent->sent_request);
    EXPECT_EQ(sent->sent_request->url, nginx.origin() + "/gw/hello");
}
