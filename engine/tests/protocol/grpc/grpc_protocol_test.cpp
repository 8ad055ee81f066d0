/*
 * Exercises the gRPC side of the engine from pure helpers (target parsing, timeout text, no-proxy
 * matching, descriptor loading) up to calls against live servers. Most call tests build a request
 * with echo_request, change the fields under test, and pass it to send, which drives a
 * GrpcProtocol to completion on an event loop of its own; error_of then turns the outcome into
 * text to compare. GrpcServers holds long-lived server processes shared between tests, while Node
 * peers are started by the test that needs them. Checks that change process-wide state or measure
 * memory run in a child process, which reports back through its exit code.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <morvane/engine/engine.hpp>
#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>

#include "support/build_paths.hpp"
#include "support/child_peak.hpp"
#include "support/engine_doubles.hpp"
#include "support/peers.hpp"
#include "support/run_bounded.hpp"
#include "support/run_send.hpp"

// The library's list of its optional code paths and whether each is on, written to its log at
// debug level; exported without a header.
namespace grpc_core {
void PrintExperimentsList();
}

using namespace morvane;
using namespace morvane::engine;
using namespace morvane::engine::protocol::grpc;
using morvane::engine::protocol::HandlerContext;
using schema::Json;
namespace engine_testing = morvane::engine::testing;
namespace fs = std::filesystem;

namespace {

// MORVANE_SOURCE_DIR must be set in the environment of the test process, since the getenv result
// becomes the root of the path directly.
std::string data_file(const std::string& name) {
    return (fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "engine/tests/data/grpc" / name).string();
}

// One server process per kind, shared by the tests that need it.
struct GrpcServers {
    // Declaration order matters here. Members are initialised from top to bottom, and later ones
    // use earlier ones: the certificates are made in dir, each process takes the port declared
    // just above it, and the TLS servers are given files from dir. Destruction runs in reverse, so
    // the directory outlives the processes that were pointed at it.
    engine_testing::ScratchDir dir;
    engine_testing::TestCertificates certificates{dir};
    std::uint16_t plain_port = engine_testing::free_loopback_port();
    engine_testing::PeerProcess plain{{engine_testing::grpc_test_server_program(), std::to_string(plain_port)}, plain_port};
    std::uint16_t bare_port = engine_testing::free_loopback_port();
    // The same server program without reflection, so a test can see how a server that cannot
    // describe itself is reported.
    engine_testing::PeerProcess bare{{engine_testing::grpc_test_server_program(), std::to_string(bare_port), "--no-reflection"},
                                     bare_port};
    std::uint16_t tls_port = engine_testing::free_loopback_port();
    engine_testing::PeerProcess tls{{engine_testing::grpc_test_server_program(), std::to_string(tls_port), "--tls",
                                     dir.file("server.pem"), dir.file("server.key")},
                                    tls_port};
    std::uint16_t mtls_port = engine_testing::free_loopback_port();
    // The extra --client-ca names the authority for client certificates, which is what sets this
    // server apart from the plain TLS one above.
    engine_testing::PeerProcess mtls{{engine_testing::grpc_test_server_program(), std::to_string(mtls_port), "--tls",
                                      dir.file("server.pem"), dir.file("server.key"), "--client-ca",
                                      dir.file("ca.pem")},
                                     mtls_port};

    static GrpcServers& get() {
        // A function-local static starts the servers on the first call and keeps them until the
        // process ends, so a run filtered to the offline tests launches none of them. The
        // processes outlive any single test, so a test must not leave them in a changed state.
        static GrpcServers servers;
        return servers;
    }
};

// The baseline is a valid unary call whose descriptors come from items.proto, so a test alters
// only the field it is about. request.settings is left unset: a test has to assign a SendSettings
// before it reaches into it, and likewise for the tls, grpc and proxy blocks inside.
schema::Request echo_request(std::string target, std::string message, std::string method = "Echo") {
    schema::Request request;
    request.name = "echo";
    request.protocol = schema::Protocol::Grpc;
    request.url = std::move(target);
    schema::GrpcCall call;
    call.protoPath = data_file("items.proto");
    call.service = "morvane.test.Items";
    call.method = std::move(method);
    call.message = std::move(message);
    request.grpc = call;
    return request;
}

// Settings are resolved from the request's own block with the other two layers empty, so a value a
// test does not set falls back to the engine's default. The secrets map is keyed by the name that
// a setting such as clientCertRef refers to.
HandlerContext context_of(const schema::Request& request, schema::TextMap secrets = {}) {
    return {settings::EffectiveSettings::resolve(request.settings, {}, {}), std::move(secrets), {}};
}

// A fresh io_context per call keeps the sends apart, while the GrpcProtocol comes in by reference,
// so whatever it caches carries over from one send to the next within a test. The result is
// dereferenced unconditionally, which relies on run_send returning only once the send has
// finished.
EngineResult<protocol::EngineResponse> send(GrpcProtocol& grpc, const schema::Request& request,
                                            schema::TextMap secrets = {}) {
    boost::asio::io_context io;
    auto result = engine_testing::run_send(io, grpc.send_with(request, context_of(request, std::move(secrets))));
    return std::move(*result);
}

// Gives one string for both outcomes. A response that arrives where an error was expected becomes
// "(a response: ...)", which matches no expected error prefix, so the comparison fails and shows
// the body.
std::string error_of(const EngineResult<protocol::EngineResponse>& result) {
    return result ? "(a response: " + result->body + ")" : result.error().display();
}

std::string local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST(GrpcTarget, NormalisesSchemesAndHosts) {
    struct Case {
        const char* url;
        const char* uri;  // or the error
        const char* host;
        bool tls;
    };
    // Surrounding spaces go, grpc and grpcs become http and https, and the host is lower-cased.
    // Port 443 is dropped from an https URI as the default, and an IPv6 host loses its brackets in
    // host but keeps them in uri. Numeric IPv4 parts with a leading zero are read as octal, so
    // 0177.00.0.01 is 127.0.0.1. In the backslash case the text before the @ is masked in the
    // message, because that position can hold credentials.
    const Case cases[] = {
        {"  localhost:50051 ", "http://localhost:50051", "localhost", false},
        {"grpcs://api.example.com", "https://api.example.com", "api.example.com", true},
        {"grpc://10.0.0.1:9000", "http://10.0.0.1:9000", "10.0.0.1", false},
        {"https://[::1]:443/", "https://[::1]", "::1", true},
        {"GRPCS://Host:1", "https://host:1", "host", true},
        {"grpc://0177.00.0.01:9", "http://127.0.0.1:9", "127.0.0.1", false},
        {"127.0.0.1:1\\@127.0.0.2:2", "gRPC failed: invalid target: the authority \"•••@127.0.0.2:2\" holds a backslash", "", false},
        {"   ", "gRPC failed: no gRPC target specified", "", false},
        {"http://", "gRPC failed: invalid target: the URL has no host", "", false},
        {"http://host:99999", "gRPC failed: invalid target: the port \"99999\" is not a number from 0 to 65535", "", false},
    };
    // The uri column serves both outcomes, so no separate flag says which one is expected: a
    // target that parses where an error was due fails the uri comparison, and an error where a URI
    // was due fails the text comparison.
    for (const Case& c : cases) {
        auto target = grpc_target(c.url);
        if (target) {
            EXPECT_EQ(target->uri, c.uri) << c.url;
            EXPECT_EQ(target->host, c.host) << c.url;
            EXPECT_EQ(target->tls, c.tls) << c.url;
        } else {
            EXPECT_EQ(target.error().display(), c.uri) << c.url;
        }
    }
}

// The library's default TCP reads size each read by an estimate of past reads with no upper
// bound: a long flood of frames that flow control does not count grows it past 2 GiB, and the
// library then aborts the process on an empty read buffer. Whatever starts the library, that read
// path is already off and reads take the chunk bounds each channel sets.
TEST(GrpcLibrary, ReadsInTheChunksTheChannelSets) {
    // The log function, the verbosity and the library's start-up are global to a process, so this
    // happens in a child to leave the other tests' library untouched. The value the lambda returns
    // is the child's exit code.
    const auto child = engine_testing::run_in_child([] {
        // gpr_set_log_function takes a plain function pointer, so the lambda below cannot capture;
        // a static local can be used without capturing. The hook and the verbosity are both set
        // before the list is printed, since lines logged earlier would be lost.
        static std::vector<std::string> lines;
        gpr_set_log_function([](gpr_log_func_args* args) { lines.emplace_back(args->message); });
        gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
        grpc_init();
        grpc_core::PrintExperimentsList();
        const std::string listed = "gRPC EXPERIMENT tcp_read_chunks ";
        for (const std::string& line : lines) {
            // The trailing space in listed keeps a longer name that merely begins with
            // tcp_read_chunks from matching. The name is followed by padding, so the state is the
            // first non-space text after it: for "gRPC EXPERIMENT tcp_read_chunks    OFF" the
            // three characters found are OFF and the child returns 0. A line with nothing after
            // the name counts as on.
            if (!line.starts_with(listed)) continue;
            const std::size_t state = line.find_first_not_of(' ', listed.size());
            return state != std::string::npos && line.compare(state, 3, "OFF") == 0 ? 0 : 1;
        }
        return 2;
    });
    ASSERT_TRUE(child.exited);
    // Code 1: the read path is on; 2: the library no longer lists it, so this test needs a look.
    EXPECT_EQ(child.code, 0);
}

TEST(GrpcCallDressing, TimeoutUnitsAndMetadataFiltering) {
    // The gRPC wire format allows at most eight digits in a timeout, and the finest unit that fits
    // is chosen. 50 ms is 50000000 ns, exactly eight digits. 30000 ms would need eleven digits in
    // nanoseconds, so it becomes 30000000 us. 250000 ms needs nine digits in microseconds and
    // stays in milliseconds, and 200000000 ms has nine digits itself and becomes 200000 seconds.
    EXPECT_EQ(grpc_timeout_text(30'000), "30000000u");
    EXPECT_EQ(grpc_timeout_text(50), "50000000n");
    EXPECT_EQ(grpc_timeout_text(250'000), "250000m");
    EXPECT_EQ(grpc_timeout_text(200'000'000), "200000S");

    // Names are lower-cased, so the two spellings of authorization meet in one key and the value
    // given under the lower-case spelling is kept. The other entries are dropped without an error:
    // a -bin name, a line break, a tab, a space in the name and a non-ASCII value. A real send is
    // stricter for tabs and non-ASCII values and refuses them by name, as a later test checks.
    const schema::TextMap headers = {{"Authorization", "Bearer A"}, {"authorization", "bearer b"},
                                     {"x-trace-bin", "AAE="},       {"x-line", "a\nb"},
                                     {"x-tab", "a\tb"},             {"bad name", "v"},
                                     {"x-accent", "\xc3\xa9"}};
    const schema::TextMap expected = {{"authorization", "bearer b"}};
    EXPECT_EQ(call_metadata(headers), expected);
}

TEST(NoProxy, CoversHostsDomainsAndBlocks) {
    struct Case {
        const char* list;
        const char* host;
        bool covered;
    };
    const Case cases[] = {
        {"", "localhost", false},          {"  ", "localhost", false},
        {"*", "anything", true},           {"example.com", "api.example.com", true},
        {".example.com", "example.com", true}, {"example.com", "badexample.com", false},
        {"10.0.0.0/8, localhost", "10.2.3.4", true}, {"10.0.0.0/8", "11.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},  {"::1", "::1", true},
    };
    for (const Case& c : cases) EXPECT_EQ(no_proxy_covers(c.list, c.host), c.covered) << c.list << " " << c.host;
}

TEST(DescriptorSources, CompileDescribeAndRefuse) {
    auto described = describe_proto(data_file("shelves.proto"));
    ASSERT_TRUE(described) << described.error().display();
    const Json json = write_json(described.value());
    EXPECT_EQ(json["services"].size(), 1u);
    const Json& get_book = json["services"][0]["methods"][0];
    // Comparing the dumped text pins the order of the keys as well as their values; the order is
    // not alphabetical, so it is the one the writer emits. One method can carry several HTTP
    // bindings, and a binding without a body or response body shows null instead of leaving the
    // key out.
    EXPECT_EQ(get_book.dump(),
              R"({"name":"GetBook","inputType":"morvane.test.shelves.GetBookRequest",)"
              R"("outputType":"morvane.test.shelves.Book","clientStreaming":false,"serverStreaming":false,)"
              R"("inputTemplate":"{}","http":[{"verb":"GET","path":"/items/{name}/books","body":null,)"
              R"("responseBody":null},{"verb":"POST","path":"/v1/{name}:read","body":"*","responseBody":null},)"
              R"({"verb":"HEAD","path":"/v1/books","body":null,"responseBody":"title"}]})");
    EXPECT_EQ(json["services"][0]["methods"][1]["serverStreaming"], true);
    EXPECT_EQ(json["services"][0]["methods"][1]["http"], Json::array());

    engine_testing::ScratchDir dir;
    engine_testing::write_text(dir.file("broken.proto"), "syntax = \"proto3\";\nmessage {");
    engine_testing::write_text(dir.file("lonely.proto"), "syntax = \"proto3\";\nimport \"absent.proto\";\n");
    engine_testing::write_text(dir.file("climb.proto"), "syntax = \"proto3\";\nimport \"../outside.proto\";\n");
    const std::pair<std::string, std::string> failures[] = {
        {dir.file("missing.proto"), "gRPC failed: failed to compile .proto: file '" + dir.file("missing.proto") +
                                        "' is not in any include path"},
        {dir.file("broken.proto"), "gRPC failed: failed to compile .proto: broken.proto:2:9: "},
        {dir.file("lonely.proto"), "gRPC failed: failed to compile .proto: "},
        {dir.file("climb.proto"), "gRPC failed: failed to compile .proto: "},
    };
    for (const auto& [path, expected] : failures) {
        auto failed = describe_proto(path);
        ASSERT_FALSE(failed) << path;
        EXPECT_TRUE(failed.error().display().starts_with(expected)) << failed.error().display();
    }

    // Schema source text is not a serialized descriptor set, so feeding the .proto itself
    // exercises the parse failure.
    const std::string not_a_set = data_file("items.proto");
    auto refused = describe_descriptor_set(not_a_set);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("gRPC failed: " + not_a_set + " is not a valid FileDescriptorSet"))
        << refused.error().display();
    // Without --include_imports, protoc writes only the named file into the set. Those bytes are
    // well formed, but the files that items.proto imports are absent, so no pool can be built, and
    // the refusal carries the same wording as bytes that do not parse.
    const std::string without_imports = dir.file("items.pb");
    ASSERT_TRUE(engine_testing::run_command("protoc -I" + fs::path(not_a_set).parent_path().string() +
                                            " --descriptor_set_out=" + without_imports + " items.proto"));
    refused = describe_descriptor_set(without_imports);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().find("is not a valid FileDescriptorSet") != std::string::npos);
    // A file that cannot be opened gets a different message from one with unusable content, so the
    // user can tell a wrong path from a wrong file.
    EXPECT_TRUE(describe_descriptor_set(dir.file("none.pb"))
                    .error()
                    .display()
                    .starts_with("gRPC failed: cannot read descriptor set " + dir.file("none.pb") + ": "));
}

// A descriptor set or an import naming a device or a FIFO is refused before it is read: the
// device would be read without end and the FIFO would hold its opener.
TEST(GrpcNamedFiles, ADeviceOrAFifoIsRefusedUnread) {
    engine_testing::ScratchDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe.proto").c_str(), 0600), 0);
    engine_testing::write_text(dir.file("piped.proto"), "syntax = \"proto3\";\nimport \"pipe.proto\";\n");
    // Nothing is expected to answer on port 1, and a send that gets as far as connecting there
    // fails with "connect failed". The exact texts below therefore also show that descriptors are
    // loaded before any connection is tried.
    schema::Request from_zero = echo_request("127.0.0.1:1", "{}");
    from_zero.grpc->descriptorSource = schema::GrpcDescriptorSource::DescriptorSet;
    from_zero.grpc->descriptorSetPath = "/dev/zero";
    schema::Request piped = echo_request("127.0.0.1:1", "{}");
    piped.grpc->protoPath = dir.file("piped.proto");
    GrpcProtocol grpc;
    EXPECT_EQ(error_of(send(grpc, from_zero)),
              "gRPC failed: cannot read descriptor set /dev/zero: /dev/zero is not a regular file");
    // The error names the FIFO that is imported, not the file that imports it, so the check
    // reaches every file the compiler opens and not just the one the request names.
    EXPECT_THAT(error_of(send(grpc, piped)), ::testing::HasSubstr(dir.file("pipe.proto") + " is not a regular file"));
}

// An import is read as a project's file is: a link that stays in the project is followed, even
// out of the proto's own folder, and one that leads out of it is not, however deep in the
// import's path it sits. Without a project the proto's folder is the bound.
TEST(GrpcNamedFiles, AnImportIsReadOnlyInsideTheProject) {
    engine_testing::ScratchDir dir;
    const fs::path project = dir.path() / "project";
    const fs::path root = project / "api" / "v1";
    fs::create_directories(root / "common");
    fs::create_directories(project / "third_party" / "common");
    fs::create_directories(dir.path() / "elsewhere");
    // Each copy of shared.proto has the same content, so main.proto would compile equally well
    // with any of them. Only the place the import resolves to can decide between success and
    // refusal.
    const std::string message = "syntax = \"proto3\";\npackage x;\nmessage Shared { string leaked = 1; }\n";
    engine_testing::write_text((root / "common" / "shared.proto").string(), message);
    engine_testing::write_text((project / "third_party" / "common" / "shared.proto").string(), message);
    engine_testing::write_text(dir.file("elsewhere/shared.proto"), message);
    fs::create_symlink("common", root / "alias");
    // A relative link is resolved from the folder that holds it. From project/api/v1, two steps up
    // reach project, so this link stays inside it; the file link below climbs three steps, out of
    // project and into elsewhere.
    fs::create_symlink("../../third_party/common", root / "vendored");
    fs::create_symlink(dir.path() / "elsewhere", root / "out");
    fs::create_symlink("../../../elsewhere/shared.proto", root / "file-out.proto");
    fs::create_directories(root / "nested");
    fs::create_symlink(dir.path() / "elsewhere", root / "nested" / "out");
    // The two flags part only for vendored: its target lies in the project but outside api/v1, so
    // it is read when the project is the bound and refused when the proto's folder is. The nested
    // case puts the link one folder further down, which a check of only the first path component
    // would miss.
    const struct {
        const char* import;
        bool in_project;  // read when the project is known
        bool in_folder;   // read when only the proto's folder bounds it
    } cases[] = {
        {"common/shared.proto", true, true},
        {"alias/shared.proto", true, true},
        {"vendored/shared.proto", true, false},
        {"out/shared.proto", false, false},
        {"file-out.proto", false, false},
        {"nested/out/shared.proto", false, false},
    };
    for (const auto& c : cases) {
        const fs::path main = root / "main.proto";
        engine_testing::write_text(main.string(),
                                   fmt::format("syntax = \"proto3\";\nimport \"{}\";\nservice S {{ rpc Get(x.Shared) "
                                               "returns (x.Shared); }}\n",
                                               c.import));
        // main.proto is written once per case and compiled under both bounds, so the bound is the
        // only thing that differs between the two passes.
        for (const bool with_project : {true, false}) {
            const auto bound = with_project ? std::optional<fs::path>(project) : std::nullopt;
            auto described = describe_proto(main.string(), bound);
            if (with_project ? c.in_project : c.in_folder) {
                // gtest evaluates the streamed operands only when the expectation fails, so
                // error() is not called on a result that holds a value. Messages elsewhere that
                // repeat a send in the stream rely on the same rule and cost nothing when the test
                // passes.
                EXPECT_TRUE(described) << c.import << " " << with_project << ": " << described.error().display();
                continue;
            }
            ASSERT_FALSE(described) << c.import << " " << with_project;
            EXPECT_THAT(described.error().display(),
                        ::testing::HasSubstr(std::string(c.import) + " is outside the project"));
        }
    }
    // A send compiles with the project its context names.
    GrpcProtocol grpc;
    engine_testing::write_text((root / "main.proto").string(),
                               "syntax = \"proto3\";\nimport \"vendored/shared.proto\";\n"
                               "service S { rpc Get(x.Shared) returns (x.Shared); }\n");
    // The refused build must not be remembered for this path: the next call uses the same file and
    // the same GrpcProtocol and succeeds, because the project now widens the bound.
    EXPECT_FALSE(grpc.pool_for((root / "main.proto").string()));
    EXPECT_TRUE(grpc.pool_for((root / "main.proto").string(), project));
}

TEST(PoolCache, ServesTheCachedPoolUntilTheFileChanges) {
    engine_testing::ScratchDir dir;
    const std::string path = dir.file("one.proto");
    engine_testing::write_text(path, "syntax = \"proto3\";\npackage p;\nmessage M {}\nservice A { rpc X(M) returns (M); }\n");
    GrpcProtocol grpc;
    auto first = grpc.pool_for(path);
    ASSERT_TRUE(first) << first.error().display();
    // With the file untouched, a second request for the same path has to give back the pool built
    // before, not an equal one compiled again.
    EXPECT_EQ(grpc.pool_for(path).value(), first.value());

    // A longer file, so the size changes even when the clock does not tick between writes.
    engine_testing::write_text(path, "syntax = \"proto3\";\npackage p;\nmessage M {}\nservice B { rpc Y(M) returns (M); }\n"
                                     "// edited\n");
    auto second = grpc.pool_for(path);
    ASSERT_TRUE(second);
    EXPECT_NE(second.value(), first.value());
    // Looking at the content, and not just at a different pool, shows that the rebuild read the
    // new text: service A is gone and B stands in its place.
    EXPECT_EQ(describe_pool(second.value())[0].name, "p.B");

    // A failed build keeps nothing and leaves the source to be tried again.
    engine_testing::write_text(path, "not a proto");
    // The pool for the previous content is still around at this point, yet it must not be served
    // for a file that has changed. The second call checks that the failure itself did not leave an
    // entry that would pass for a good one.
    EXPECT_FALSE(grpc.pool_for(path));
    EXPECT_FALSE(grpc.pool_for(path));
}

// The well-known types and the google/api files come with the program: a machine without the
// protobuf headers compiles files that import them. The child hides the system's include folder
// in a mount namespace of its own, then compiles.
TEST(DescriptorSources, WellKnownImportsNeedNoSystemHeaders) {
    engine_testing::ScratchDir dir;
    const std::string path = dir.file("known.proto");
    engine_testing::write_text(path, R"(syntax = "proto3";
package k;
import "google/api/annotations.proto";
import "google/protobuf/any.proto";
import "google/protobuf/duration.proto";
import "google/protobuf/empty.proto";
import "google/protobuf/field_mask.proto";
import "google/protobuf/struct.proto";
import "google/protobuf/timestamp.proto";
import "google/protobuf/wrappers.proto";
message M {
  google.protobuf.Timestamp at = 1;
  google.protobuf.Duration took = 2;
  google.protobuf.Struct extra = 3;
  google.protobuf.Any any = 4;
  google.protobuf.FieldMask mask = 5;
  google.protobuf.StringValue name = 6;
}
service S {
  rpc Get(M) returns (google.protobuf.Empty) { option (google.api.http) = { get: "/v1/things" }; }
}
)");
    const auto child = engine_testing::run_in_child([&] {
        // The order matters: the child first gets its own mount namespace, then marks the whole
        // tree private so that later mounts do not propagate back to the host, and only then
        // covers /usr/include with an empty tmpfs. These calls need privileges that many machines
        // withhold, so a failure returns 77, which the parent turns into a skip.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/usr/include", "tmpfs", 0, nullptr) != 0) {
            return 77;
        }
        // Confirms that the headers are really hidden; otherwise a compile that quietly used the
        // system's files would pass and prove nothing.
        if (fs::exists("/usr/include/google/protobuf/timestamp.proto")) return 78;
        auto pool = compile_pool(path);
        if (!pool) {
            std::fprintf(stderr, "%s\n", pool.error().display().c_str());
            return 1;
        }
        const auto services = describe_pool(pool.value());
        // The file can compile and still lose its HTTP binding if the google.api.http option is
        // not understood, so the route is checked as well and has an exit code of its own.
        const bool bound = services.size() == 1 && services[0].methods.size() == 1 &&
                           services[0].methods[0].http.size() == 1 && services[0].methods[0].http[0].path == "/v1/things";
        return bound ? 0 : 2;
    });
    ASSERT_TRUE(child.exited);
    if (child.code == 77) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(child.code, 0) << "1: the file did not compile; 2: its binding is missing; 78: still visible";
    // And with the headers in place, the same file compiles the same way.
    EXPECT_TRUE(compile_pool(path));
}

// The grpc-js peer serves the same .proto and answers the same way.
TEST(GrpcUnary, RepliesStatusesAndMetadata) {
    GrpcServers& servers = GrpcServers::get();
    ASSERT_TRUE(servers.plain.listening());
    engine_testing::NodePeer js{"grpc-server.mjs"};
    ASSERT_TRUE(js.running());
    for (const std::string& target : {local(servers.plain_port), js.origin()}) {
        SCOPED_TRACE(target);
        GrpcProtocol grpc;

        schema::Request request = echo_request(target, R"({"text":"hi","count":"7","kind":"KIND_BOOK"})");
        // The server echoes the metadata it received in the reply body, which lets the test see
        // what went over the wire: X-Caller arrives in lower case and the -bin header does not
        // arrive at all.
        request.headers = {{"X-Caller", "tests"}, {"x-skip-bin", "AA=="}};
        auto reply = send(grpc, request);
        ASSERT_TRUE(reply) << error_of(reply);
        EXPECT_EQ(reply->status, 200);
        const Json body = Json::parse(reply->body);
        EXPECT_EQ(body["text"], "hi");
        EXPECT_EQ(body["count"], "7");
        EXPECT_EQ(body["kind"], "KIND_BOOK");
        EXPECT_EQ(body["metadata"]["x-caller"], "tests");
        EXPECT_FALSE(body["metadata"].contains("x-skip-bin"));
        EXPECT_TRUE(reply->body.starts_with("{\n  \"text\": \"hi\",\n")) << reply->body;
        EXPECT_EQ(reply->headers.at("x-served-by"), "items");
        EXPECT_FALSE(reply->headers.contains("x-trace-bin"));
        EXPECT_EQ(reply->trailers.at("x-finished"), "yes");
        ASSERT_TRUE(reply->sent_request);
        // The recorded URL is the target as the request wrote it, not the normalised form with a
        // scheme that is used to connect.
        EXPECT_EQ(reply->sent_request->url, target);

        // Absent message: the empty message, whose reply holds only defaults and the metadata.
        request.grpc->message.reset();
        reply = send(grpc, request);
        ASSERT_TRUE(reply) << error_of(reply);
        EXPECT_FALSE(Json::parse(reply->body).contains("text"));

        struct StatusCase {
            const char* message;
            const char* body;
            const char* grpc_message;  // nullptr: absent
        };
        // A status sent by the server is an answer, not a failed send: the result holds a response
        // with HTTP-like status 500 and a JSON body naming the code. An empty status message still
        // appears in that body as an empty string, but the grpc-message header is then left out
        // altogether.
        const StatusCase statuses[] = {
            {R"({"status":5,"statusMessage":"no such item"})",
             "{\n  \"code\": \"NotFound\",\n  \"message\": \"no such item\"\n}", "no such item"},
            {R"({"status":3})", "{\n  \"code\": \"InvalidArgument\",\n  \"message\": \"\"\n}", nullptr},
            {R"({"status":12,"statusMessage":"later"})",
             "{\n  \"code\": \"Unimplemented\",\n  \"message\": \"later\"\n}", "later"},
        };
        for (const StatusCase& c : statuses) {
            auto failed = send(grpc, echo_request(target, c.message));
            ASSERT_TRUE(failed) << error_of(failed);
            EXPECT_EQ(failed->status, 500);
            EXPECT_EQ(failed->body, c.body);
            // On a failed call the response's headers and trailers are the same map, so a caller
            // finds grpc-status and the server's details in either. On success they are kept
            // apart, as the x-served-by and x-finished checks above rely on.
            EXPECT_EQ(failed->headers, failed->trailers);
            EXPECT_EQ(failed->headers.at("x-detail"), "from-the-server");
            EXPECT_FALSE(failed->headers.contains("x-raw-bin"));
            EXPECT_EQ(failed->headers.contains("grpc-message"), c.grpc_message != nullptr) << c.message;
            if (c.grpc_message) {
                EXPECT_EQ(failed->headers.at("grpc-message"), c.grpc_message);
            }
        }
        EXPECT_EQ(send(grpc, echo_request(target, R"({"status":5})"))->headers.at("grpc-status"), "5");
    }
}

// Once the channel is up, running out of time is reported as a response with code Cancelled. A
// timeout while the channel is still being set up is an error instead, which the silent-host test
// covers.
TEST(GrpcUnary, DeadlineBeforeTheHeadersGivesCancelled) {
    GrpcServers& servers = GrpcServers::get();
    GrpcProtocol grpc;
    schema::Request request = echo_request(local(servers.plain_port), R"({"delayMs":3000})");
    request.settings = schema::SendSettings{};
    request.settings->timeoutMs = 300;
    auto late = send(grpc, request);
    ASSERT_TRUE(late) << error_of(late);
    EXPECT_EQ(late->status, 500);
    EXPECT_EQ(Json::parse(late->body)["code"], "Cancelled");
    // The server would take 3000 ms, so a duration under 2500 shows that the call ended on the 300
    // ms deadline, with ample slack for a slow machine.
    EXPECT_LT(late->duration_ms, 2500u);

    // The same GrpcProtocol is used again on purpose: a call that ran out of time must not spoil
    // the next one to the same target.
    request.grpc->message = "{}";
    request.settings->timeoutMs = 30'000;
    auto quick = send(grpc, request);
    ASSERT_TRUE(quick) << error_of(quick);
    EXPECT_EQ(quick->status, 200);
}

TEST(GrpcUnary, ReplyCountsOfAServerThatStreams) {
    GrpcServers& servers = GrpcServers::get();
    GrpcProtocol grpc;
    schema::Request request = echo_request(local(servers.plain_port), R"({"text":"w","replies":2})", "Watch");
    // With items.proto, Watch is refused as a streaming method before anything is sent. This
    // descriptor file lets the same method go out as a unary call, so the client meets a server
    // that sends a different number of messages than the client's schema promises.
    request.grpc->protoPath = data_file("items_watch_unary.proto");
    auto two = send(grpc, request);
    ASSERT_TRUE(two) << error_of(two);
    EXPECT_EQ(two->status, 200);
    EXPECT_EQ(Json::parse(two->body)["count"], "1");

    // Closing the stream without a message cannot be shown as an empty reply, so it becomes a 500
    // with an Internal code. Two messages, by contrast, still give a 200.
    request.grpc->message = R"({"replies":0})";
    auto none = send(grpc, request);
    ASSERT_TRUE(none) << error_of(none);
    EXPECT_EQ(none->status, 500);
    EXPECT_EQ(none->body,
              R"({"code":"Internal","message":"the server closed the stream without sending a response message"})");
}

TEST(GrpcUnary, RefusalsBeforeAndAfterConnecting) {
    GrpcServers& servers = GrpcServers::get();
    GrpcProtocol grpc;
    const std::string target = local(servers.plain_port);
    struct Case {
        schema::Request request;
        const char* error;  // a prefix
    };
    schema::Request no_block = echo_request(target, "{}");
    no_block.grpc.reset();
    schema::Request no_service = echo_request(target, "{}");
    no_service.grpc->service = "Items";
    schema::Request other_case = echo_request(target, "{}", "echo");
    schema::Request no_proto = echo_request(target, "{}");
    no_proto.grpc->protoPath = "";
    schema::Request no_set = echo_request(target, "{}");
    no_set.grpc->descriptorSource = schema::GrpcDescriptorSource::DescriptorSet;
    schema::Request zstd = echo_request(target, "{}");
    zstd.settings = schema::SendSettings{};
    zstd.settings->grpc = schema::GrpcSettings{};
    zstd.settings->grpc->sendCompression = schema::GrpcCompression::Zstd;
    schema::Request proxied = echo_request(target, "{}");
    proxied.settings = schema::SendSettings{};
    // The proxy's exemption list covers only example.com, so the loopback target would have to go
    // through the proxy and is refused.
    proxied.settings->proxy = schema::ProxySettings{"http://proxy.local:3128", "example.com", std::nullopt};
    schema::Request exempt = proxied;
    exempt.settings->proxy->noProxy = "example.com, 127.0.0.0/8";
    exempt.grpc->method = "Chat";
    // These are matched as prefixes, because the tails hold library wording or details that may
    // vary. In the first JSON case the object fills columns 1 to 12 and a space takes 13, so the
    // stray x is reported at column 14. Service names need their package and method names are
    // case-sensitive, hence the refusals for Items and echo.
    const Case cases[] = {
        {no_block, "gRPC failed: request is missing gRPC call details"},
        {no_service, "gRPC failed: service not found in proto: Items"},
        {other_case, "gRPC failed: method not found: morvane.test.Items/echo"},
        {no_proto, "gRPC failed: no .proto file specified for the gRPC call"},
        {no_set, "gRPC failed: descriptorSource is `descriptorSet` but no descriptorSetPath is set"},
        {echo_request(target, R"({"text":"a"} x)"), "gRPC failed: invalid request message JSON: line 1 column 14: trailing"},
        {echo_request(target, R"({"nope":1})"), "gRPC failed: invalid request message JSON: "},
        {echo_request(target, "{}", "Chat"), "gRPC failed: method is a streaming RPC; use open_stream instead of send"},
        {echo_request(target, "{}", "Watch"), "gRPC failed: method is a streaming RPC"},
        {zstd, "gRPC failed: zstd compression is not available"},
        {proxied, "transport setup failed: gRPC cannot be sent through a proxy yet (http://proxy.local:3128 is "
                  "configured by this request) — add this host"},
        {exempt, "gRPC failed: method is a streaming RPC"},
        {echo_request("127.0.0.1:1", "{}"), "gRPC failed: connect failed: "},
    };
    for (const Case& c : cases) {
        auto result = send(grpc, c.request);
        EXPECT_TRUE(error_of(result).starts_with(c.error)) << error_of(result);
    }
}

// A host that takes the connection and never answers the handshake holds the send only as long
// as its timeout.
TEST(GrpcUnary, ASilentHostIsWaitedForUntilTheTimeout) {
    boost::asio::io_context io;
    // The acceptor listens but accept is never called. The kernel still completes the TCP
    // connection from the backlog, so the client connects and then, as the scheme is grpcs, waits
    // for a TLS answer that does not come. A plain closed port would be refused at once and would
    // not test the timeout.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = local(silent.local_endpoint().port());
    GrpcProtocol grpc;
    schema::Request request = echo_request("grpcs://" + address, "{}");
    request.settings = schema::SendSettings{};
    request.settings->timeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    auto result = send(grpc, request);
    EXPECT_EQ(error_of(result),
              fmt::format("gRPC failed: service not ready: the channel to {} was not ready within 300 ms", address));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(GrpcUnary, TlsVerifiedInsecureAndMutual) {
    GrpcServers& servers = GrpcServers::get();
    ASSERT_TRUE(servers.certificates.made);
    GrpcProtocol grpc;
    // Each request starts with an empty TLS block, so without a CA bundle the server's certificate
    // is checked against the default roots, which do not include the one made for these tests.
    auto tls_request = [&](std::uint16_t port) {
        schema::Request request = echo_request("grpcs://127.0.0.1:" + std::to_string(port), R"({"text":"tls"})");
        request.settings = schema::SendSettings{};
        request.settings->tls = schema::TlsSettings{};
        return request;
    };
    // The secrets hold the PEM text itself. The request carries only the names cert and key, and
    // they are looked up in this map when the call is made.
    const schema::TextMap secrets = {{"cert", engine_testing::read_text(servers.dir.file("client.pem"))},
                                     {"key", engine_testing::read_text(servers.dir.file("client.key"))}};

    schema::Request verified = tls_request(servers.tls_port);
    verified.settings->tls->caBundlePath = servers.dir.file("ca.pem");
    auto reply = send(grpc, verified);
    ASSERT_TRUE(reply) << error_of(reply);
    EXPECT_EQ(Json::parse(reply->body)["text"], "tls");

    schema::Request untrusted = tls_request(servers.tls_port);
    EXPECT_TRUE(error_of(send(grpc, untrusted)).starts_with("gRPC failed: connect failed: ")) << error_of(send(grpc, untrusted));

    schema::Request insecure = tls_request(servers.tls_port);
    insecure.settings->insecure = true;
    reply = send(grpc, insecure);
    ASSERT_TRUE(reply) << error_of(reply);
    EXPECT_EQ(reply->status, 200);

    schema::Request mutual = tls_request(servers.mtls_port);
    mutual.settings->tls->caBundlePath = servers.dir.file("ca.pem");
    mutual.settings->tls->clientCertRef = "cert";
    mutual.settings->tls->clientKeyRef = "key";
    reply = send(grpc, mutual, secrets);
    ASSERT_TRUE(reply) << error_of(reply);
    EXPECT_EQ(reply->status, 200);

    // insecure is set here as well, although that combination has a refusal of its own. Expecting
    // the message about the missing key shows that the pair is checked for completeness first.
    schema::Request half = mutual;
    half.settings->tls->clientKeyRef.reset();
    half.settings->insecure = true;
    schema::Request both_insecure = mutual;
    both_insecure.settings->insecure = true;
    schema::Request missing_bundle = tls_request(servers.tls_port);
    missing_bundle.settings->tls->caBundlePath = servers.dir.file("absent.pem");
    schema::Request plain_ignores = echo_request(local(servers.plain_port), "{}");
    // The same settings, with a bundle path that does not exist, on a plaintext target: the send
    // has to succeed, since TLS settings are not read when there is no TLS.
    plain_ignores.settings = missing_bundle.settings;
    const std::pair<schema::Request, std::string> failures[] = {
        {half, "transport setup failed: mTLS needs both tls.clientCertRef and tls.clientKeyRef"},
        {both_insecure, "transport setup failed: a gRPC call cannot combine `insecure` with a client certificate"},
        {missing_bundle, "transport setup failed: cannot read CA bundle " + servers.dir.file("absent.pem") + ": "},
    };
    for (const auto& [request, expected] : failures) {
        auto result = send(grpc, request, secrets);
        EXPECT_TRUE(error_of(result).starts_with(expected)) << error_of(result);
    }
    // The request is unchanged and only the secrets are missing, so the message has to name both
    // the setting and the secret it refers to.
    auto no_secrets = send(grpc, mutual);
    EXPECT_EQ(error_of(no_secrets), "transport setup failed: tls.clientCertRef references the secret \"cert\", which "
                                    "the host did not provide — add it to the keychain (or check the reference name)");
    EXPECT_TRUE(send(grpc, plain_ignores)) << error_of(send(grpc, plain_ignores));
}

TEST(GrpcUnary, DescriptorSetAndReflectionSources) {
    GrpcServers& servers = GrpcServers::get();
    GrpcProtocol grpc;
    engine_testing::ScratchDir dir;
    const std::string set = dir.file("items.protoset");
    // --include_imports puts the imported files into the set, which makes it complete on its own;
    // the same command without it produces the set that the descriptor test above expects to be
    // refused.
    ASSERT_TRUE(engine_testing::run_command("protoc -I" + fs::path(data_file("items.proto")).parent_path().string() +
                                            " -I/usr/include --include_imports --descriptor_set_out=" + set +
                                            " items.proto"));
    schema::Request from_set = echo_request(local(servers.plain_port), R"({"text":"set"})");
    // The path is cleared so that the descriptors can come only from the source chosen below, and
    // a quiet fall back to the .proto cannot make the test pass.
    from_set.grpc->protoPath.reset();
    from_set.grpc->descriptorSource = schema::GrpcDescriptorSource::DescriptorSet;
    from_set.grpc->descriptorSetPath = set;
    auto reply = send(grpc, from_set);
    ASSERT_TRUE(reply) << error_of(reply);
    EXPECT_EQ(Json::parse(reply->body)["text"], "set");

    schema::Request reflected = echo_request("grpc://" + local(servers.plain_port), R"({"text":"reflected"})");
    reflected.grpc->protoPath.reset();
    reflected.grpc->descriptorSource = schema::GrpcDescriptorSource::Reflection;
    reply = send(grpc, reflected);
    ASSERT_TRUE(reply) << error_of(reply);
    EXPECT_EQ(Json::parse(reply->body)["text"], "reflected");

    boost::asio::io_context io;
    std::optional<EngineResult<GrpcReflection>> probe;
    engine_testing::run_send(io, grpc.reflect(reflected, context_of(reflected)), probe);
    ASSERT_TRUE(*probe) << probe->error().display();
    EXPECT_EQ((*probe)->version, "v1alpha");
    ASSERT_EQ((*probe)->services.size(), 1u);
    EXPECT_EQ((*probe)->services[0].name, "morvane.test.Items");
    // The bytes a probe returns have to be complete enough to rebuild a pool from, imports
    // included, so they can be kept and used without asking the server again.
    EXPECT_TRUE(pool_from_descriptor_set_bytes((*probe)->descriptor_set));

    schema::Request bare = reflected;
    bare.url = local(servers.bare_port);
    EXPECT_TRUE(error_of(send(grpc, bare))
                    .starts_with("gRPC failed: the server at http://" + local(servers.bare_port) +
                                 " does not serve gRPC reflection (Unimplemented: "))
        << error_of(send(grpc, bare));
}

namespace {

// Like send, but for the reflection poll: the result is filled in through the optional, which
// run_send sets before it returns.
EngineResult<GrpcReflection> probe(GrpcProtocol& grpc, const schema::Request& request) {
    boost::asio::io_context io;
    std::optional<EngineResult<GrpcReflection>> result;
    engine_testing::run_send(io, grpc.reflect(request, context_of(request)), result);
    return std::move(*result);
}

schema::Request reflected_echo(std::string target, std::string message) {
    schema::Request request = echo_request(std::move(target), std::move(message));
    request.grpc->protoPath.reset();
    request.grpc->descriptorSource = schema::GrpcDescriptorSource::Reflection;
    return request;
}

}  // namespace

TEST(GrpcJsPeer, ReflectionVersionsAndTheirAbsence) {
    struct Case {
        const char* served;
        const char* version;  // nullptr: the poll fails
    };
    // When both versions are served, v1 is chosen; a server with only v1alpha is still reached by
    // falling back. With neither, the probe and the send must fail with the same words, because a
    // send that uses reflection needs the descriptors first.
    const Case cases[] = {{"both", "v1"}, {"v1", "v1"}, {"v1alpha", "v1alpha"}, {"none", nullptr}};
    for (const Case& c : cases) {
        engine_testing::NodePeer peer{"grpc-server.mjs", {"--reflection", c.served}};
        ASSERT_TRUE(peer.running()) << c.served;
        GrpcProtocol grpc;
        const schema::Request request = reflected_echo(peer.origin(), R"({"text":"via reflection"})");
        auto probed = probe(grpc, request);
        auto reply = send(grpc, request);
        if (!c.version) {
            ASSERT_FALSE(probed);
            const std::string expected = "gRPC failed: the server at " + peer.origin() +
                                         " does not serve gRPC reflection (Unimplemented: ";
            EXPECT_TRUE(probed.error().display().starts_with(expected)) << probed.error().display();
            EXPECT_TRUE(error_of(reply).starts_with(expected)) << error_of(reply);
            continue;
        }
        ASSERT_TRUE(probed) << c.served << ": " << probed.error().display();
        EXPECT_EQ(probed->version, c.version);
        ASSERT_EQ(probed->services.size(), 1u) << c.served;
        EXPECT_EQ(probed->services[0].name, "morvane.test.Items");
        EXPECT_EQ(probed->services[0].methods.size(), 5u);
        ASSERT_TRUE(reply) << c.served << ": " << error_of(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(Json::parse(reply->body)["text"], "via reflection");
    }
}

// The library aborts the process on such a value, so each road refuses it before the call.
TEST(GrpcJsPeer, AHeaderTheMetadataCannotCarryIsRefusedNamingIt) {
    engine_testing::NodePeer peer{"grpc-server.mjs"};
    ASSERT_TRUE(peer.running());
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {{"x-v", "\xc3\xa9"}, {"X-Greeting", "W\xc3\xb6rld"}, {"authorization", "Bearer t\xc3\xb6ken"},
                          {"x-tab", "a\tb"}};
    for (const Case& c : cases) {
        // The name appears as the user typed it, so X-Greeting is not lower-cased in the message
        // even though metadata keys are. The valid x-fine header beside it checks that the message
        // picks out the offending one.
        const std::string expected = fmt::format(
            "gRPC failed: the header {} holds a tab or a non-ASCII character, which gRPC text metadata cannot carry",
            c.name);
        // Both descriptor sources are tried because with reflection the headers already go out
        // with the reflection request, before the call itself. The probe at the end covers that
        // road alone.
        for (const bool reflected : {false, true}) {
            GrpcProtocol grpc;
            schema::Request request = reflected ? reflected_echo(peer.origin(), "{}") : echo_request(peer.origin(), "{}");
            request.headers = {{"x-fine", "yes"}, {c.name, c.value}};
            EXPECT_EQ(error_of(send(grpc, request)), expected) << reflected;
            if (reflected) {
                auto probed = probe(grpc, request);
                ASSERT_FALSE(probed);
                EXPECT_EQ(probed.error().display(), expected);
            }
        }
    }
}

TEST(GrpcJsPeer, AnEmptyMessageFromAWellKnownTypeFile) {
    engine_testing::NodePeer peer{"grpc-server.mjs"};
    ASSERT_TRUE(peer.running());
    GrpcProtocol grpc;
    // An empty reply message is a successful answer and prints as "{}", unlike a stream closed
    // without any message, which is a 500. Running it with reflection too checks that the reply
    // type is found when the descriptors come from the server.
    for (const bool reflected : {false, true}) {
        schema::Request request = reflected ? reflected_echo(peer.origin(), "{}") : echo_request(peer.origin(), "{}");
        request.grpc->method = "Nothing";
        auto empty = send(grpc, request);
        ASSERT_TRUE(empty) << reflected << ": " << error_of(empty);
        EXPECT_EQ(empty->status, 200);
        EXPECT_EQ(empty->body, "{}");
    }
}

// A file defining many services is asked for once: the services it defines need no request of
// their own. The peer counts the reflection requests it received in Echo's headers.
TEST(GrpcJsPeer, ServicesOfACollectedFileAreNotAskedForAgain) {
    engine_testing::ScratchDir dir;
    // The copy is placed beside many.proto so that its import of items.proto resolves in the same
    // folder.
    fs::copy_file(data_file("items.proto"), dir.file("items.proto"));
    std::string many = "syntax = \"proto3\";\npackage morvane.test;\nimport \"items.proto\";\n";
    // The count is far above the limit of 5 checked at the end, so one reflection request per
    // service would overshoot it by thousands instead of passing by luck.
    constexpr int services = 2000;
    for (int i = 0; i < services; ++i) many += fmt::format("service S{} {{ rpc M(EchoRequest) returns (EchoReply); }}\n", i);
    engine_testing::write_text(dir.file("many.proto"), many);
    engine_testing::NodePeer peer{"grpc-server.mjs", {"--proto", dir.file("many.proto")}};
    ASSERT_TRUE(peer.running());
    GrpcProtocol grpc;
    auto reply = send(grpc, reflected_echo(peer.origin(), R"({"text":"many"})"));
    ASSERT_TRUE(reply) << error_of(reply);
    EXPECT_EQ(Json::parse(reply->body)["text"], "many");
    // The listing, the two files and at most an import or two.
    EXPECT_LE(std::stoi(reply->headers.at("x-reflection-requests")), 5);
}

TEST(ReflectGrpc, PreparesTheProbeAndReplacesTheCachedPoolOnlyWhenItSucceeds) {
    engine_testing::ScratchDir dir;
    // The Items service and one more, so the second server's pool tells itself apart.
    const std::string wider = dir.file("items.proto");
    engine_testing::write_text(wider, engine_testing::read_text(data_file("items.proto")) +
                                          "service Spare { rpc Echo(EchoRequest) returns (EchoReply); }\n");
    // One port serves all three servers in turn. The cached pool is kept by target, so a new port
    // would give a new key and the test would not show whether the entry was replaced.
    const std::uint16_t port = engine_testing::free_loopback_port();
    const std::string peer_script = std::string(std::getenv("MORVANE_SOURCE_DIR")) + "/tests/peers/grpc-server.mjs";
    auto serve = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"node", peer_script, std::to_string(port)});
        return std::make_unique<engine_testing::PeerProcess>(std::move(args), port);
    };

    boost::asio::io_context io;
    Engine engine{io.get_executor()};
    schema::Request request = reflected_echo("{{target}}", "{}");
    // The URL is only a placeholder, so the probe has to resolve variables from the environment
    // before it can parse the target.
    const schema::Environment env{"selected", {{"target", "grpc://127.0.0.1:" + std::to_string(port)}}};
    const std::string key_target = "http://127.0.0.1:" + std::to_string(port);
    // Asks for the pool the way a call would, under the normalised http form of the grpc target.
    // If the probe stored its result under another spelling, this lookup would miss it. A failed
    // lookup yields an empty list, which fails the comparisons.
    auto cached_services = [&] {
        schema::GrpcCall call = *request.grpc;
        auto pool = engine_testing::run(io, engine.grpc_protocol()->pool_for_call(call, key_target, {}, {}));
        std::vector<std::string> names;
        if (pool) {
            for (const GrpcService& service : describe_pool(pool.value())) names.push_back(service.name);
        }
        return names;
    };
    auto reflect = [&] { return engine_testing::run(io, engine.reflect_grpc(request, env, {}, {})); };

    auto server = serve({});
    ASSERT_TRUE(server->listening());
    auto first = reflect();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->version, "v1");
    EXPECT_EQ(cached_services(), std::vector<std::string>{"morvane.test.Items"});

    // The old server has to be gone before the next one starts on the same port. Assigning
    // directly would build the new process first and destroy the old one only afterwards, so both
    // would want the port at once.
    server.reset();
    server = serve({"--proto", wider});
    ASSERT_TRUE(server->listening());
    auto second = reflect();
    ASSERT_TRUE(second) << second.error().display();
    ASSERT_EQ(second->services.size(), 2u);
    EXPECT_EQ(second->services[1].name, "morvane.test.Spare");
    const std::vector<std::string> both = {"morvane.test.Items", "morvane.test.Spare"};
    EXPECT_EQ(cached_services(), both);

    server.reset();
    server = serve({"--reflection", "none"});
    ASSERT_TRUE(server->listening());
    auto refused = reflect();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("gRPC failed: the server at " + key_target +
                                                      " does not serve gRPC reflection"))
        << refused.error().display();
    // The server now running offers no reflection, so these names can only come from the cache:
    // the failed probe left the earlier entry in place.
    EXPECT_EQ(cached_services(), both);
}

namespace {

// Replaces any settings the request had. The 60-second timeout is there so that a size limit and
// not the deadline ends the call; without a receive limit the grpc block stays unset and the
// default of 4194304 bytes applies.
schema::Request limited(schema::Request request, std::optional<std::uint64_t> receive_limit) {
    request.settings = schema::SendSettings{};
    request.settings->timeoutMs = 60'000;
    if (receive_limit) {
        request.settings->grpc = schema::GrpcSettings{};
        request.settings->grpc->maxDecodingMessageBytes = *receive_limit;
    }
    return request;
}

}  // namespace

// A prefix that declares 0x7fffffff bytes made the library open its window to that length and
// hold 2 GB before it refused the message. The call now ends near the receive limit, and says so;
// an endless header block ends at the library's metadata limit. Which bound ends a declared
// message first, the channel's quota or the bytes the connection may receive between two
// messages, depends on how fast the peer's bytes are read: either ends the call near the limit.
TEST(GrpcHostilePeer, AReplyPastTheLimitsIsRefusedNearThem) {
    engine_testing::NodePeer prefix{"grpc-hostile.mjs", {"prefix"}};
    engine_testing::NodePeer headers{"grpc-hostile.mjs", {"header-fields"}};
    ASSERT_TRUE(prefix.running());
    ASSERT_TRUE(headers.running());
    struct Case {
        const char* name;
        const engine_testing::NodePeer& peer;
        bool reflected;
        std::optional<std::uint64_t> receive_limit;
        std::vector<std::string> refused;  // any of them
    };
    // The library's refusal at the receive limit, or the watch's: a message's worth with its
    // framing, and the headers' 1 MiB allowance.
    const auto past = [](std::uint64_t limit, std::uint64_t budget) {
        // The budgets below are the limit plus a sixty-fourth of it plus 1 MiB: 4194304 + 65536 +
        // 1048576 = 5308416, and 1048576 + 16384 + 1048576 = 2113536. A change to the allowance
        // has to be carried over to both rows by hand.
        return std::vector<std::string>{
            fmt::format("a reply message is larger than the receive limit of {} bytes", limit),
            fmt::format("the server sent more than {} bytes that carried no message", budget),
        };
    };
    const Case cases[] = {
        {"unary", prefix, false, std::nullopt, past(4194304, 5308416)},
        {"unary, 1 MiB limit", prefix, false, 1u << 20, past(1048576, 2113536)},
        {"reflection", prefix, true, std::nullopt, past(4194304, 5308416)},
        {"endless headers", headers, false, std::nullopt, {"received initial metadata size exceeds limit"}},
    };
    for (const Case& c : cases) {
        // The peer runs outside the child, so its memory does not count, while the GrpcProtocol is
        // created inside, so everything the call allocates does. Any one of the accepted texts
        // gives exit code 0, whether it stands in an error or in the body of a response; anything
        // else is printed, since the exit code alone could not tell what happened.
        const auto peak = engine_testing::run_in_child(c.peer.origin(), [&](const std::string& origin) {
            GrpcProtocol grpc;
            const schema::Request request =
                limited(c.reflected ? reflected_echo(origin, "{}") : echo_request(origin, "{}"), c.receive_limit);
            const std::string error = error_of(send(grpc, request));
            for (const std::string& refused : c.refused) {
                if (error.find(refused) != std::string::npos) return 0;
            }
            std::fprintf(stderr, "%s: %s\n", c.name, error.c_str());
            return 1;
        });
        // The quota and the reads around it; unbounded, the call rose by 2 GB.
        engine_testing::expect_done_within(peak, 96 * 1024, c.name);
    }
}

// The channel's quota leaves room for a whole message at the limit, and for a large request.
TEST(GrpcHostilePeer, MessagesUpToTheLimitsPass) {
    struct Case {
        std::uint64_t text_bytes;
        std::optional<std::uint64_t> receive_limit;
        const char* error;  // nullptr: the reply arrives
        std::size_t request_bytes = 0;
    };
    // A text of this size costs five bytes more on the wire, one for the field tag and four for
    // its length. The first row is thus 4194288 + 5 = 4194293 bytes, just under the default limit,
    // and the third is 5242880 + 5 = 5242885, the number in the expected error. The last row sends
    // 40 MiB with the default settings, showing that the receive limit does not bound requests.
    const Case cases[] = {
        {(4u << 20) - 16, std::nullopt, nullptr},
        {40u << 20, 64u << 20, nullptr},
        {5u << 20, std::nullopt, "Received message larger than max (5242885 vs. 4194304)"},
        {16, std::nullopt, nullptr, 40u << 20},
    };
    for (const Case& c : cases) {
        engine_testing::NodePeer peer{"grpc-hostile.mjs", {"reply", std::to_string(c.text_bytes)}};
        ASSERT_TRUE(peer.running());
        GrpcProtocol grpc;
        const std::string message = fmt::format(R"({{"text":"{}"}})", std::string(c.request_bytes, 'q'));
        auto reply = send(grpc, limited(echo_request(peer.origin(), message), c.receive_limit));
        ASSERT_TRUE(reply) << c.text_bytes << ": " << error_of(reply);
        // A complete message over the limit comes back as a response with status 500. The printed
        // body is cut to 200 characters because a reply here can run to tens of megabytes.
        if (c.error) {
            EXPECT_EQ(reply->status, 500);
            EXPECT_EQ(Json::parse(reply->body)["message"], c.error) << reply->body.substr(0, 200);
        } else {
            ASSERT_EQ(reply->status, 200) << reply->body.substr(0, 200);
            EXPECT_EQ(Json::parse(reply->body)["text"].get<std::string>().size(), c.text_bytes);
        }
    }
}
