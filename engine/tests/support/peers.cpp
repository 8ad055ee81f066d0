/*
 * Starts real servers for tests and talks to them over loopback sockets. A peer is set up in a
 * fixed order: a port is claimed, a command line is built around it, and the process is forked and
 * polled until that port accepts a connection. The nginx and node peers both go through the same
 * process wrapper, which also stops and reaps the child on destruction. The nginx peer reads
 * certificate files from the scratch folder, so folder, certificates and peer are created in that
 * order and must outlive one another in reverse.
 */
#include "support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace morvane::engine::testing {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string raw_exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "";
    }
    std::string answer;
    // The writer borrows fd and request by reference, so it has to end before this function closes
    // the socket or returns.
    auto sent = std::async(std::launch::async, [&] {
        for (std::string_view rest = request; !rest.empty();) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return, where a
            // SIGPIPE would by default end the test process. A send may also take only part of the
            // bytes, hence the loop.
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    });
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // Each round starts a fresh 5 s wait, so the limit is on silence and not on the length of
        // the whole answer.
        if (::poll(&ready, 1, 5000) <= 0) break;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above makes a writer still blocked in send fail, so this wait ends. Closing fd
    // first could let its number be reused while the writer still holds it.
    sent.wait();
    ::close(fd);
    return answer;
}

namespace {

// A completed connect shows that something listens. The connection is dropped at once, so the peer
// sees one empty connection from the probe that succeeds.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so pattern holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A peer process binds its port a while after the port was chosen. Ports the system hands out
// itself (a bind to port 0, and every outgoing connection) could be taken by then by any other
// test process, so ports are chosen below that range, and claimed among the test processes with
// a lock file held until this process ends.
std::uint16_t free_loopback_port() {
    // The remainder picked below is 0 to 11999, so the ports tried are 20000 to 31999.
    constexpr std::uint16_t first = 20000, count = 12000;  // below the usual ephemeral range
    const std::filesystem::path claims = std::filesystem::temp_directory_path() / "morvane-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(claims, ignored);
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(first + pick() % count);
        // The lock belongs to this opening of the file, so a later call in the same process that
        // draws the same port is refused too. O_CLOEXEC drops a forked peer's copy at exec;
        // otherwise the peer would keep the claim alive after this process ends.
        const int claim = ::open((claims / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (claim < 0) continue;
        if (::flock(claim, LOCK_EX | LOCK_NB) != 0) {
            ::close(claim);
            continue;
        }
        // The lock speaks for test processes alone; the trial bind finds out whether some other
        // program has the port.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;  // the claim stays open, so no other test process takes the port
        ::close(claim);
    }
    // Every try was taken: fall back to a port the system picks.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose, and getsockname then tells which port it was. No claim file
    // backs this one.
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

// A file that cannot be opened reads as empty text.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::filesystem::path source_dir() {
    const char* root = std::getenv("MORVANE_SOURCE_DIR");
    return root ? root : "";
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so a
// program started next reads the whole text.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

PeerProcess::PeerProcess(std::vector<std::string> argv, std::uint16_t port) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A suite that is killed (a shard past its time) runs no destructor: the peer goes with it
        // rather than hold its port and a core for the rest of the run.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect would send no signal any more; the changed
        // parent id gives that case away.
        if (::getppid() != parent) ::_exit(127);
        std::vector<char*> args;
        // execvp takes a null-terminated array of pointers; these point into argv's own strings,
        // which last until exec replaces the process.
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // A loaded machine can take many seconds to start Node and a large schema; a deadline
    // rather than a count of tries keeps a slow start from reading as a failed one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!listening_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The child has already ended, for example with 127 because the program was not found. It
        // is reaped now, so pid_ is cleared: the destructor must not signal a number the system
        // may have given to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        listening_ = accepts(port);
        if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PeerProcess::~PeerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting here leaves no zombie and means the peer's sockets are closed once the destructor
    // returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

TestCertificates::TestCertificates(const ScratchDir& dir) {
    ca = dir.file("ca.pem");
    server_cert = dir.file("server.pem");
    server_key = dir.file("server.key");
    client_cert = dir.file("client.pem");
    client_key = dir.file("client.key");
    const std::string d = dir.path().string();
    // TLS clients compare the host they dialled with the subjectAltName, so both ways of naming
    // the loopback host are listed.
    write_text(dir.file("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    write_text(dir.file("client.ext"), "extendedKeyUsage=clientAuth\n");
    // With -nodes the private keys are stored unencrypted, so openssl does not stop to ask for a
    // passphrase.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The steps are joined by &&, so `made` is true only if each of them succeeded. The authority
    // comes first because both signings need its key and certificate.
    made = run_command(fmt::format(
        "cd '{0}' && openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 -subj '/CN=Morvane Test CA' 2>/dev/null &&"
        " openssl req {1} -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null &&"
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext"
        " -out server.pem 2>/dev/null &&"
        " openssl req {1} -keyout client.key -out client.csr -subj '/CN=client' 2>/dev/null &&"
        " openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile client.ext"
        " -out client.pem 2>/dev/null",
        d, key));
}

NginxPeer::NginxPeer(const ScratchDir& dir, const TestCertificates& c)
    : tls_port_(free_loopback_port()), mtls_port_(free_loopback_port()) {
    const std::string d = dir.path().string();
    // Daemon and master process are off so that the forked process is itself the server: an nginx
    // that went to the background would exit at once and count as a failed start. Doubled braces
    // are fmt's way to write a single literal one.
    const std::string config = fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  default_type text/plain;
  ssl_certificate {1};
  ssl_certificate_key {2};
  server {{
    listen 127.0.0.1:{3} ssl http2;
    location / {{ return 200 "tls $server_protocol\n"; }}
  }}
  server {{
    listen 127.0.0.1:{4} ssl;
    ssl_client_certificate {5};
    ssl_verify_client on;
    location / {{ return 200 "mtls $ssl_client_s_dn\n"; }}
  }}
}}
)",
                                           d, c.server_cert, c.server_key, tls_port_, mtls_port_, c.ca);
    write_text(dir.file("nginx.conf"), config);
    // Readiness is judged by the mTLS port alone. The -e option sends errors from before the
    // configuration is read to the scratch folder as well.
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"nginx", "-e", dir.file("error.log"), "-p", d, "-c", dir.file("nginx.conf")}, mtls_port_);
}

std::string NginxPeer::tls_origin() const { return fmt::format("https://127.0.0.1:{}", tls_port_); }
std::string NginxPeer::mtls_origin() const { return fmt::format("https://127.0.0.1:{}", mtls_port_); }

}  // namespace morvane::engine::testing

namespace morvane::engine::testing {

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args) {
    const char* source = std::getenv("MORVANE_SOURCE_DIR");
    // Without the variable the scripts are looked up from the current folder.
    const std::string peers = std::string(source ? source : ".") + "/tests/peers/";
    port_ = free_loopback_port();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    // The script gets its port as the first argument, ahead of the caller's own.
    std::vector<std::string> argv{"node", peers + script, std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<PeerProcess>(std::move(argv), port_);
}

}  // namespace morvane::engine::testing
