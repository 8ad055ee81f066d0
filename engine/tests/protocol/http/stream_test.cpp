/*
 * Runs HTTP sends against a test server and checks which stream events the protocol reports, in
 * what order, and how the send ends. A test builds a request, a fixture helper drives the
 * io_context through run_send, and the assertions then read the recorded events together with the
 * result. Events go through a sink whose bool answer lets the stream go on or stops it, so a test
 * can also end a stream from the reader's side. The second fixture extends the first with sends
 * that hand an event stream to such a sink, while other replies must match what a plain send
 * returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <morvane/engine/protocol/http/http_protocol.hpp>

#include "support/run_send.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using namespace morvane::engine::protocol;
using morvane::engine::testing::TestServer;
namespace engine_testing = morvane::engine::testing;

namespace {

// Everything one streamed send reported, and how it ended.
struct Streamed {
    std::vector<StreamEvent> events;
    // Two layers to check in order: the optional is empty until run_send has stored an outcome,
    // and the EngineResult inside it then says whether the send succeeded.
    std::optional<EngineResult<StreamOutcome>> result;

    // Looks at the first event only, so a test that uses it also checks that the head came before
    // any chunk. The pointer leads into `events`, so it is good only while this object lives and
    // no event is added.
    const StreamOpen* open() const { return events.empty() ? nullptr : std::get_if<StreamOpen>(&events.front()); }
    // Keeps the chunk boundaries and their order, so the size tells how the body was split on its
    // way to the sink.
    std::vector<std::string> chunks() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (auto* chunk = std::get_if<StreamChunk>(&e)) out.push_back(chunk->data);
        return out;
    }
    // Joins the chunks, for tests where the split depends on timing and only the whole text is
    // fixed.
    std::string text() const {
        std::string out;
        for (const auto& chunk : chunks()) out += chunk;
        return out;
    }
    // True only if StreamDone is the very last event: anything reported after it makes this false.
    bool done() const { return !events.empty() && std::holds_alternative<StreamDone>(events.back()); }
};

// googletest builds a fresh fixture for every test, but the streams within one test share the
// server, the io_context and the protocol, so the table tests also run one send after another on
// the same protocol.
class HttpStreamTest : public ::testing::Test {
protected:
    // Leaves the method, body and settings at their defaults; a test that needs others sets them
    // on the returned copy.
    schema::Request get(std::string path) {
        schema::Request request;
        request.name = "probe";
        request.url = server.url(path);
        return request;
    }

    // Streams one request to its end. `listen` sees each event and answers whether to go on.
    Streamed stream(schema::Request request, std::function<bool(const Streamed&)> listen = {},
                    asio::cancellation_signal* signal = nullptr) {
        // The sink below writes into this local by reference, so run_send has to be through with
        // the send before the function returns.
        Streamed out;
        // Has to come before the request is moved into the send, because it reads
        // request.settings.
        HandlerContext context{protocol.unlayered(request.settings), {}, {}};
        auto sink = [&out, listen](const StreamEvent& event) {
            // Recorded before `listen` is asked, so the event that makes it answer false is kept
            // as well. With a listener that wants fewer than 3 chunks, the third is stored, 3 < 3
            // is false, and the stream stops with exactly 3.
            out.events.push_back(event);
            return listen ? listen(out) : true;
        };
        engine_testing::run_send(io, protocol.send_streaming_with(std::move(request), std::move(context), sink),
                                 out.result, signal);
        return out;
    }

    TestServer server;
    asio::io_context io;
    // Declared after `io`, whose executor it takes: members are built in this order and destroyed
    // in reverse, so the context outlives the protocol.
    http::HttpProtocol protocol{io.get_executor()};
};

}  // namespace

// The text is compared joined because the transfer may merge or split the server's writes. For the
// same reason three events written 100 ms apart are only required to give at least two chunks.
TEST_F(HttpStreamTest, ServerSentEventsArriveAsTheyAreWrittenAndEndWithDone) {
    auto streamed = stream(get("/events?count=3&delay_ms=100"));

    ASSERT_TRUE(streamed.result && *streamed.result) << streamed.result->error().display();
    EXPECT_EQ(streamed.result->value(), StreamOutcome::Done);
    ASSERT_TRUE(streamed.open());
    EXPECT_EQ(streamed.open()->status, 200);
    EXPECT_EQ(streamed.open()->headers.at("content-type"), "text/event-stream");
    EXPECT_EQ(streamed.text(), "data: event 0\n\ndata: event 1\n\ndata: event 2\n\n");
    EXPECT_GE(streamed.chunks().size(), 2u) << "events written apart are not collected into one";
    EXPECT_TRUE(streamed.done());
}

// A streamed HEAD whose reply announces a body it never brings ends at the head; its own body
// stays behind.
TEST_F(HttpStreamTest, AHeadEndsAtTheReplysHead) {
    // Method and body are set together here so that a send which carries content is turned into a
    // HEAD; an open, no text and a done are then the whole stream.
    auto request = get("/items/head");
    request.method = schema::HttpMethod::Head;
    request.body = schema::Body::text("text/plain", "x=1");
    auto streamed = stream(request);
    ASSERT_TRUE(streamed.result && *streamed.result) << streamed.result->error().display();
    ASSERT_TRUE(streamed.open());
    EXPECT_EQ(streamed.open()->status, 200);
    EXPECT_EQ(streamed.text(), "");
    EXPECT_TRUE(streamed.done());
    EXPECT_TRUE(server.seen("/items/head").starts_with("HEAD /items/head\n"));
}

TEST_F(HttpStreamTest, FramesAreHandedOverBeforeTheResponseEnds) {
    // The stream never ends, so every chunk seen was handed over while it was still open.
    auto streamed = stream(get("/events?delay_ms=20"), [](const Streamed& s) { return s.chunks().size() < 3; });

    ASSERT_TRUE(streamed.result && *streamed.result);
    // A sink that answers false ends the send as a success with its own outcome, neither Done nor
    // an error, and no StreamDone is reported.
    EXPECT_EQ(streamed.result->value(), StreamOutcome::Abandoned);
    EXPECT_EQ(streamed.chunks().size(), 3u);
    EXPECT_FALSE(streamed.done());
    // The server notices the closed connection in its own time, possibly after the client's send
    // has returned, so this waits for the count.
    EXPECT_TRUE(server.wait_for_abandoned_streams(1));
}

TEST_F(HttpStreamTest, CancellingMidStreamClosesTheConnectionAndReportsNothingMore) {
    asio::cancellation_signal signal;
    std::size_t seen_when_cancelled = 0;
    auto streamed = stream(get("/events?delay_ms=20"), [&](const Streamed& s) {
        // Equality makes the request to cancel go out as the second chunk lands, and not again for
        // a later one.
        if (s.chunks().size() == 2) {
            seen_when_cancelled = s.events.size();
            // Posted instead of emitted on the spot, so the cancellation runs from the io_context
            // after the sink has returned and not in the middle of delivering an event. The signal
            // is declared in the test body and so outlives the send that listens to it.
            asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
        }
        return true;
    }, &signal);

    ASSERT_TRUE(streamed.result);
    // Cancelling from outside is an error, unlike a sink that stops listening, which gives
    // Abandoned.
    ASSERT_FALSE(*streamed.result);
    EXPECT_EQ(streamed.result->error().display(), "HTTP request failed: the transfer was cancelled");
    ASSERT_TRUE(streamed.open());
    EXPECT_LE(streamed.events.size(), seen_when_cancelled + 1) << "at most a frame already taken";
    EXPECT_FALSE(streamed.done());
    EXPECT_TRUE(server.wait_for_abandoned_streams(1));
}

TEST_F(HttpStreamTest, TextIsDecodedAcrossFrameBoundaries) {
    struct Case { const char* frames; const char* text; };
    // The joined text must not depend on where the bytes are cut. In the first row C3 ends one
    // frame and A9 begins the next; decoding each frame alone would replace both, while together
    // they are é. FF never occurs in UTF-8 and becomes EF BF BD, and so do the two bytes E2 82 of
    // a three-byte character that never gets its third. The literal before "bc" is split because
    // \xBD would otherwise take b and c as further hex digits.
    const Case cases[] = {
        {"hex=636166C3&hex=A9206F6B", "caf\xC3\xA9 ok"},                       // é split after its lead byte
        {"hex=F09F&hex=98&hex=80", "\xF0\x9F\x98\x80"},                        // a 4-byte character in three frames
        {"hex=61FF62&hex=63", "a\xEF\xBF\xBD" "bc"},                            // an invalid byte is replaced
        {"hex=61E282", "a\xEF\xBF\xBD"},                                       // an unfinished character at the end
    };
    for (const auto& c : cases) {
        auto streamed = stream(get(std::string("/frames?delay_ms=50&") + c.frames));
        ASSERT_TRUE(streamed.result && *streamed.result) << c.frames;
        EXPECT_EQ(streamed.text(), c.text) << c.frames;
        for (const auto& chunk : streamed.chunks()) {
            EXPECT_TRUE(std::string_view(c.text).find(chunk) != std::string_view::npos)
                << c.frames << ": every chunk is a whole piece of the text, got " << chunk;
        }
        EXPECT_TRUE(streamed.done()) << c.frames;
    }
}

TEST_F(HttpStreamTest, AnyStatusIsStreamedAfterTheRedirectsAreFollowed) {
    struct Case { const char* path; std::uint16_t status; const char* text; };
    // An error status such as 404 is still a successful send: the status is reported in the open
    // event. Redirects that are followed leave no event of their own, so /redirect/2 opens once,
    // with 200.
    const Case cases[] = {
        {"/status/404", 404, ""},
        {"/redirect/2", 200, "redirected"},
        {"/to-other/hello", 200, "hello"},
        {"/status/204", 204, ""},
    };
    for (const auto& c : cases) {
        auto streamed = stream(get(c.path));
        ASSERT_TRUE(streamed.result && *streamed.result) << c.path << ": " << streamed.result->error().display();
        ASSERT_TRUE(streamed.open()) << c.path;
        EXPECT_EQ(streamed.open()->status, c.status) << c.path;
        EXPECT_EQ(streamed.text(), c.text) << c.path;
        // Joined text is also empty when empty chunks were sent, so the chunk list is checked too:
        // a reply without a body goes straight from open to done.
        if (std::string_view(c.text).empty()) {
            EXPECT_TRUE(streamed.chunks().empty()) << c.path;
        }
        EXPECT_TRUE(streamed.done()) << c.path;
    }

    // Headers are a map with one value for each name, so two cookies come out joined as "a=1,
    // b=2". The x-raw value ends in EF BF BD, the UTF-8 form of the replacement character, so
    // header text is decoded like body text.
    auto cookies = stream(get("/two-cookies"));
    ASSERT_TRUE(cookies.open());
    EXPECT_EQ(cookies.open()->headers.at("set-cookie"), "a=1, b=2");
    EXPECT_EQ(cookies.open()->headers.at("x-raw"), "caf\xEF\xBF\xBD");
}

TEST_F(HttpStreamTest, FailuresAreErrorsAfterWhateverWasAlreadyReported) {
    schema::Request refused;
    refused.url = TestServer::closed_origin() + "/";
    auto file_body = get("/echo");
    file_body.method = schema::HttpMethod::Post;
    // Asks for a file body but names no file, so the send fails while the body is being made and
    // no event is reported.
    file_body.body = schema::Body{"text/plain", "", schema::BodyKind::File, {}, std::nullopt};
    auto limited = get("/redirect/3");
    limited.settings = schema::SendSettings{};
    // One less than the three redirects the path asks for, so following them must stop with an
    // error and not hand over the last redirect as the reply.
    limited.settings->maxRedirects = 2;

    // `opened` says whether the head was reported before the failure. Only the reply that is cut
    // midway gets that far; its open event stays recorded, and the error follows in the result.
    struct Case { const char* name; schema::Request request; const char* display_start; bool opened; };
    const Case cases[] = {
        {"connection refused", refused, "HTTP request failed: ", false},
        {"file body without a file", file_body, "body failed: no file selected for file body", false},
        {"too many redirects", limited, "HTTP request failed: too many redirects", false},
        {"cut midway", get("/frames?hex=6F6E65&hex=74776F&cut=1"), "HTTP request failed: ", true},
    };
    for (const auto& c : cases) {
        auto streamed = stream(c.request);
        ASSERT_TRUE(streamed.result) << c.name;
        ASSERT_FALSE(*streamed.result) << c.name;
        // Only the start is compared, since the rest of a transport error can differ from one
        // system to another.
        EXPECT_TRUE(streamed.result->error().display().starts_with(c.display_start))
            << c.name << ": " << streamed.result->error().display();
        EXPECT_EQ(streamed.open() != nullptr, c.opened) << c.name;
        EXPECT_FALSE(streamed.done()) << c.name;
    }
}

TEST_F(HttpStreamTest, ALargeBodyComesWholeThoughTheTransferPausesForTheReader) {
    auto streamed = stream(get("/large?bytes=4000000"));
    ASSERT_TRUE(streamed.result && *streamed.result) << streamed.result->error().display();
    EXPECT_GT(streamed.chunks().size(), 1u);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of four million
    // bytes.
    EXPECT_TRUE(streamed.text() == TestServer::large_body(4000000));
    EXPECT_TRUE(streamed.done());
}

TEST_F(HttpStreamTest, ARedirectToAnotherSchemeOpensTheStreamWithTheRedirect) {
    auto streamed = stream(get("/location?to=file%3A%2F%2F%2Fetc%2Fhostname"));
    ASSERT_TRUE(streamed.result && *streamed.result) << streamed.result->error().display();
    ASSERT_TRUE(streamed.open());
    EXPECT_EQ(streamed.open()->status, 302);
    EXPECT_EQ(streamed.open()->headers.at("location"), "file:///etc/hostname");
    EXPECT_TRUE(streamed.done());

    // The same URL asked for directly is an error before any event, because there is no reply that
    // could be handed over.
    schema::Request local;
    local.url = "file:///etc/hostname";
    auto refused = stream(local);
    ASSERT_TRUE(refused.result && !*refused.result);
    EXPECT_EQ(refused.result->error().display(),
              "HTTP request failed: the URL scheme \"file\" cannot be sent \u2014 only http and https are allowed");
    EXPECT_TRUE(refused.events.empty());
}

TEST_F(HttpStreamTest, AHeaderPastTheClientsLimitSaysSo) {
    auto streamed = stream(get("/big-header?bytes=200000"));
    ASSERT_TRUE(streamed.result && !*streamed.result);
    EXPECT_EQ(streamed.result->error().display(),
              "HTTP request failed: the response's headers are larger than 102400 bytes");
}

TEST_F(HttpStreamTest, ALargeUploadSurvivesARedirectThatDropsOrKeepsIt) {
    const std::string upload = TestServer::large_body(900'000);
    // By HTTP's rules a 303 is followed with a GET and no body, while a 307 repeats the POST with
    // its body, so the client has to be able to supply the 900,000 bytes a second time.
    for (int code : {303, 307}) {
        auto request = get(fmt::format("/redirect-with/{}/echo", code));
        request.method = schema::HttpMethod::Post;
        request.body = schema::Body::text("text/plain", upload);
        auto streamed = stream(request);
        ASSERT_TRUE(streamed.result && *streamed.result) << code << streamed.result->error().display();
        const std::string text = streamed.text();
        EXPECT_TRUE(text.starts_with(code == 303 ? "GET /echo" : "POST /echo")) << code;
        // Checks both directions at once: the echo must end with the upload for 307 and must not
        // for 303.
        EXPECT_EQ(text.ends_with("\n\n" + upload), code == 307) << code;
    }
}

TEST_F(HttpStreamTest, AReplyThatDecodesToMoreThanTheClientHoldsSaysSo) {
    // A few kilobytes on the wire that decode to hundreds of megabytes, read by a sink that keeps none.
    schema::Request request = get("/zstd-zeros?bytes=400000000");
    std::optional<EngineResult<StreamOutcome>> result;
    // Goes to run_send directly, because the sink in stream() would store every decoded chunk.
    HandlerContext context{protocol.unlayered(request.settings), {}, {}};
    engine_testing::run_send(io, protocol.send_streaming_with(std::move(request), std::move(context), [](const StreamEvent&) { return true; }),
                             result);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    // The limit is 64 * 1024 * 1024 = 67108864 decoded bytes and the path asks for 400000000, so
    // the send must fail even though the sink keeps answering true.
    EXPECT_EQ(result->error().display(), "HTTP request failed: the reply is larger than 67108864 bytes once decoded");
}

namespace {

// A plain send with an event-stream hand-off: what went to the hand-off, and the answer.
struct HandedOff {
    // Only the events are filled in here. The outcome goes to `result` below, and streamed.result
    // stays empty.
    Streamed streamed;
    std::optional<EngineResult<EngineResponse>> result;
};

class HttpHandoffTest : public HttpStreamTest {
protected:
    // The sink sees events only if the reply is an event stream. For any other reply the events
    // stay empty and `result` carries the whole answer, which is how the tests tell the two paths
    // apart.
    HandedOff hand_off(schema::Request request, std::function<bool(const Streamed&)> listen = {}) {
        HandedOff out;
        HandlerContext context{protocol.unlayered(request.settings), {}, {}};
        EventStreamHandoff handoff{[&out, listen](const StreamEvent& event) {
                                       out.streamed.events.push_back(event);
                                       return listen ? listen(out.streamed) : true;
                                   },
                                   {}};
        engine_testing::run_send(io, protocol.send_handing_off(std::move(request), std::move(context), std::move(handoff)),
                                 out.result);
        return out;
    }

    // Gives the reference answer that hand_off's is compared with. The settings are worked out
    // first because the next statement moves the request.
    EngineResult<EngineResponse> plain(schema::Request request) {
        auto settings = protocol.unlayered(request.settings);
        return **engine_testing::run_send(io, protocol.send_with(std::move(request), std::move(settings), {}));
    }

    static schema::Request with_timeout(schema::Request request, std::uint64_t ms) {
        // emplace() starts from fresh settings and drops any the request already had, so apply
        // this before setting anything else.
        request.settings.emplace().timeoutMs = ms;
        return request;
    }
};

}  // namespace

// The request asks for no event stream, and the stream outlasts the send's timeout.
TEST_F(HttpHandoffTest, AnEndlessEventStreamGoesToTheHandOffPastTheTimeout) {
    auto handed = hand_off(with_timeout(get("/events?delay_ms=40"), 200),
                           [](const Streamed& s) { return s.chunks().size() < 12; });

    // Refusing the twelfth chunk does not make the send fail: the answer is an ordinary response
    // marked as streamed, with an empty body because the bytes went to the sink.
    ASSERT_TRUE(handed.result && *handed.result) << handed.result->error().display();
    const EngineResponse& response = handed.result->value();
    EXPECT_TRUE(response.streamed);
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_FALSE(response.sent_request->headers.contains("accept"));
    ASSERT_TRUE(handed.streamed.open());
    EXPECT_EQ(handed.streamed.open()->headers.at("content-type"), "text/event-stream");
    EXPECT_EQ(handed.streamed.chunks().size(), 12u) << "some 480 ms of events, past the 200 ms timeout";
    EXPECT_TRUE(handed.streamed.text().starts_with("data: event 0\n\ndata: event 1\n\n"));
    EXPECT_TRUE(server.wait_for_abandoned_streams(1)) << "no listener, no stream";
}

TEST_F(HttpHandoffTest, AStreamThatEndsReportsDoneAndItsRedirects) {
    // The encoded ? and = keep count=2 inside the `to` value; decoded, the redirect leads to
    // /events?count=2.
    auto handed = hand_off(get("/location?to=/events%3Fcount%3D2"));

    ASSERT_TRUE(handed.result && *handed.result) << handed.result->error().display();
    EXPECT_TRUE(handed.result->value().streamed);
    EXPECT_EQ(handed.result->value().redirects.size(), 1u);
    EXPECT_EQ(handed.streamed.text(), "data: event 0\n\ndata: event 1\n\n");
    EXPECT_TRUE(handed.streamed.done());
}

// Every other reply is read, capped, timed and redirected as a plain send reads it.
TEST_F(HttpHandoffTest, AnyOtherReplyIsTheAnswerAPlainSendGives) {
    auto capped = get("/large?bytes=50000");
    // A cap of 1000 against 50000 bytes: whatever a plain send makes of the rest, the hand-off
    // path must make the same.
    capped.settings.emplace().maxResponseBytes = 1000;
    auto head_with = [this](const char* path) {
        auto request = get(path);
        request.method = schema::HttpMethod::Head;
        request.body = schema::Body::text("text/plain", "x=1");
        return request;
    };
    const schema::Request cases[] = {
        head_with("/items/head"),
        head_with("/redirect-with/307/items/head"),
        get("/reply?header=x-kind:json&body=%7B%22a%22%3A1%7D"),
        // Typed by its first Content-Type line, as the answer's headers read it.
        get("/reply?header=content-type:text/event-stream&body=data%3A%201%0A%0A"),
        get("/redirect/2"),
        get("/bytes?hex=FFFE41"),
        get("/encoded/gzip"),
        get("/status/404"),
        capped,
        with_timeout(get("/slow?delay_ms=50&chunks=3"), 5000),
    };
    // Sends each request twice, once by either path, and compares the answers field by field; no
    // event may reach the sink on the way.
    for (const auto& request : cases) {
        auto handed = hand_off(request);
        auto expected = plain(request);
        ASSERT_TRUE(expected) << request.url << ": " << expected.error().display();
        ASSERT_TRUE(handed.result && *handed.result) << request.url << ": " << handed.result->error().display();
        const EngineResponse& got = handed.result->value();
        EXPECT_TRUE(handed.streamed.events.empty()) << request.url;
        EXPECT_FALSE(got.streamed) << request.url;
        EXPECT_EQ(got.status, expected->status) << request.url;
        EXPECT_EQ(got.body, expected->body) << request.url;
        EXPECT_EQ(got.body_bytes, expected->body_bytes) << request.url;
        EXPECT_EQ(got.header_list, expected->header_list) << request.url;
        EXPECT_EQ(got.redirects, expected->redirects) << request.url;
        EXPECT_EQ(got.sent_request, expected->sent_request) << request.url;
        // Durations differ between two sends, so only their presence is checked.
        EXPECT_TRUE(got.timings) << request.url;
    }
}

TEST_F(HttpHandoffTest, AReplyOfAnotherTypeStillEndsAtTheTimeout) {
    schema::Request silent;
    silent.url = server.silent_origin() + "/";
    const struct {
        schema::Request request;
        std::string_view received;
    } cases[] = {
        {with_timeout(get("/slow?delay_ms=400&chunks=3"), 200), " milliseconds with 8 bytes received"},
        {with_timeout(silent, 200), " milliseconds with 0 bytes received"},
    };
    for (const auto& c : cases) {
        auto handed = hand_off(c.request);
        ASSERT_TRUE(handed.result);
        ASSERT_FALSE(*handed.result) << c.request.url;
        const std::string text = handed.result->error().display();
        // The figure is the time that really passed, say 201 or 213 ms, so only its first digit is
        // fixed.
        EXPECT_TRUE(text.starts_with("HTTP request failed: Operation timed out after 2")) << text;
        EXPECT_TRUE(text.ends_with(c.received)) << text;
        EXPECT_TRUE(handed.streamed.events.empty());
    }
}
