#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

namespace morvane::engine::testing {

// A folder of its own under the system's temporary folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// 127.0.0.1 at `port`, for the socket calls of tests.
sockaddr_in loopback(std::uint16_t port);
// Sends the request whole (on a thread of its own, so a server that answers before reading it
// all is seen) and reads until the server closes or keeps silent for 5 s; "" when the connection
// could not be made.
std::string raw_exchange(std::uint16_t port, const std::string& request);

// A loopback port that was free a moment ago and that no other test process is given.
std::uint16_t free_loopback_port();

// Runs a shell command; false when it did not exit with 0.
bool run_command(const std::string& command);

std::string read_text(const std::string& path);
// The checkout the suite runs from: ctest names it, and the suite refuses to start without it.
std::filesystem::path source_dir();
void write_text(const std::string& path, const std::string& text);

// A server program started by a test and stopped with it.
class PeerProcess {
public:
    // Starts `argv` and waits until it accepts connections on the loopback `port`.
    PeerProcess(std::vector<std::string> argv, std::uint16_t port);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    bool listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

// A test authority and the certificates it signed, made with the openssl command:
// ca.pem, server.pem/server.key (for 127.0.0.1 and localhost), client.pem/client.key.
struct TestCertificates {
    explicit TestCertificates(const ScratchDir& dir);
    bool made = false;
    std::string ca, server_cert, server_key, client_cert, client_key;
};

// nginx on two loopback ports in a scratch folder: `tls_port` answers "tls PROTOCOL" over TLS
// with HTTP/2 offered; `mtls_port` requires a client certificate from the test authority and
// answers "mtls SUBJECT".
class NginxPeer {
public:
    NginxPeer(const ScratchDir& dir, const TestCertificates& certificates);
    bool running() const { return process_ && process_->listening(); }
    std::string tls_origin() const;
    std::string mtls_origin() const;

private:
    std::uint16_t tls_port_ = 0, mtls_port_ = 0;
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace morvane::engine::testing

namespace morvane::engine::testing {

// A node server from tests/peers, given a free loopback port and then `args`; its origin is
// http://127.0.0.1:PORT.
class NodePeer {
public:
    explicit NodePeer(const std::string& script, const std::vector<std::string>& args = {});
    bool running() const { return process_ && process_->listening(); }
    const std::string& origin() const { return origin_; }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::string origin_;
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace morvane::engine::testing
