// The loopback gRPC server of the tests and the benchmark: the Items service of
// tests/data/grpc/items.proto with v1alpha reflection. A program of its own because the
// library's reflection service registers the reflection files that the engine links too.
//
//   grpc_test_server PORT [--no-reflection] [--tls CERT KEY [--client-ca CA]]

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>

#include "items.grpc.pb.h"

namespace {

using grpc::ServerContext;
using grpc::Status;
using morvane::test::EchoReply;
using morvane::test::EchoRequest;

// A file that cannot be opened yields an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Echoes the request's fields and the client's metadata. Metadata keys and values are not
// null-terminated, hence the explicit sizes. Entries ending in "-bin" carry raw bytes and are left
// out; when a key was sent more than once, the last value stays.
EchoReply reply_to(const EchoRequest& request, const ServerContext& context) {
    EchoReply reply;
    reply.set_text(request.text());
    reply.set_count(request.count());
    reply.set_kind(request.kind());
    for (const auto& [key, value] : context.client_metadata()) {
        const std::string name(key.data(), key.size());
        if (!name.ends_with("-bin")) (*reply.mutable_metadata())[name] = std::string(value.data(), value.size());
    }
    return reply;
}

// Sleeps, then the requested status with trailers beside it; OK when none was asked for.
Status outcome_of(const EchoRequest& request, ServerContext* context) {
    if (request.delay_ms() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(request.delay_ms()));
    if (request.status() == 0) return Status::OK;
    context->AddTrailingMetadata("x-detail", "from-the-server");
    context->AddTrailingMetadata("x-raw-bin", std::string("\x01\x02", 2));
    // The number in the request is used directly as the gRPC code, so 5 comes back as NOT_FOUND.
    return Status(static_cast<grpc::StatusCode>(request.status()), request.status_message());
}

// The request steers the behaviour of Echo and Watch: outcome_of() turns its delay and status into
// the end of the call. Collect, Chat and Nothing do not consult it and finish with OK.
class Items final : public morvane::test::Items::Service {
    Status Echo(ServerContext* context, const EchoRequest* request, EchoReply* reply) override {
        context->AddInitialMetadata("x-served-by", "items");
        // The explicit length is needed because the first byte is zero and would otherwise end the
        // string. The "-bin" suffix is what lets metadata carry such bytes.
        context->AddInitialMetadata("x-trace-bin", std::string("\x00\xff", 2));
        // Runs after the initial metadata is added, so a failing call carries it too. The reply is
        // filled only on success, and the trailers tell the two cases apart: x-finished on
        // success, x-detail on failure.
        Status status = outcome_of(*request, context);
        if (status.ok()) {
            *reply = reply_to(*request, *context);
            context->AddTrailingMetadata("x-finished", "yes");
        }
        return status;
    }

    Status Collect(ServerContext* context, grpc::ServerReader<EchoRequest>* reader, EchoReply* reply) override {
        EchoRequest request;
        std::string joined;
        while (reader->Read(&request)) joined += request.text();
        *reply = reply_to(request, *context);
        // `request` still holds the last message read, so count and kind come from that one while
        // the text is joined from all. Messages "a", "b" and "c" give "abc" with the count of the
        // third.
        reply->set_text(joined);
        return Status::OK;
    }

    // Numbers the replies from 1, so a request for 3 yields counts 1, 2 and 3. The delay and
    // status apply after the stream, so a client receives its messages first and the error
    // afterwards. With a negative count the second loop does nothing.
    Status Watch(ServerContext* context, const EchoRequest* request,
                 grpc::ServerWriter<EchoReply>* writer) override {
        // A negative count streams until the client goes away.
        for (int i = 0; request->replies() < 0 && !context->IsCancelled(); ++i) {
            EchoReply reply = reply_to(*request, *context);
            reply.set_count(i + 1);
            // Write returns false once the stream is broken, which ends the endless case even
            // before IsCancelled() reports it.
            if (!writer->Write(reply)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int i = 0; i < request->replies(); ++i) {
            EchoReply reply = reply_to(*request, *context);
            reply.set_count(i + 1);
            writer->Write(reply);
        }
        return outcome_of(*request, context);
    }

    // Answers each message before reading the next, and ends when the client closes its sending
    // side.
    Status Chat(ServerContext* context, grpc::ServerReaderWriter<EchoReply, EchoRequest>* stream) override {
        EchoRequest request;
        while (stream->Read(&request)) stream->Write(reply_to(request, *context));
        return Status::OK;
    }

    Status Nothing(ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override {
        return Status::OK;
    }
};

// The library's reflection plugin registers itself when linked; this takes it out again.
class WithoutPlugins final : public grpc::ServerBuilderOption {
    void UpdateArguments(grpc::ChannelArguments*) override {}
    // Empties the whole list, so any other registered plugin is dropped along with reflection.
    void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override { plugins->clear(); }
};

}  // namespace

// Exits with 2 when the port is missing and 1 when the server cannot start; otherwise it serves
// until the process is ended from outside, as nothing here shuts it down.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: grpc_test_server PORT [--no-reflection] [--tls CERT KEY [--client-ca CA]]\n";
        return 2;
    }
    const std::string port = argv[1];
    bool reflection = true;
    std::string cert, key, client_ca;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-reflection") {
            reflection = false;
        } else if (arg == "--tls" && i + 2 < argc) {
            // Each ++i consumes a value so the loop does not take it for an option. For "PORT
            // --tls CERT KEY" argc is 5 and i is 2, so i + 2 = 4 is still in range; with KEY
            // missing the option would be ignored.
            cert = read_file(argv[++i]);
            key = read_file(argv[++i]);
        } else if (arg == "--client-ca" && i + 1 < argc) {
            client_ca = read_file(argv[++i]);
        }
    }
    // Has to come before the ServerBuilder is constructed, since its constructor collects the
    // registered plugins.
    if (reflection) grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
    if (!cert.empty()) {
        // A client CA turns on mutual TLS: clients must then present a certificate that verifies
        // against it. Without --tls this block is skipped and --client-ca has no effect.
        grpc::SslServerCredentialsOptions options(client_ca.empty()
                                                      ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                                      : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        options.pem_root_certs = client_ca;
        // The pair takes the private key first, the reverse of the command-line order.
        options.pem_key_cert_pairs.push_back({key, cert});
        credentials = grpc::SslServerCredentials(options);
    }
    // Declared before the server so that it is destroyed after it; the builder keeps only a
    // pointer to the service.
    Items service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + port, credentials);
    builder.RegisterService(&service);
    if (!reflection) builder.SetOption(std::make_unique<WithoutPlugins>());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) return 1;
    server->Wait();
    return 0;
}
