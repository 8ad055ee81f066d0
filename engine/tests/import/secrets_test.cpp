#include "morvane/engine/import/secrets.hpp"

#include "morvane/engine/import/curl.hpp"

#include <gtest/gtest.h>

namespace morvane::engine::import {
namespace {

using schema::Error;
using schema::Request;
using schema::Result;
using schema::TextMap;

// A store that keeps what it is given, or refuses everything.
struct FakeStore {
    std::optional<std::string> refusal;
    TextMap stored;
    int calls = 0;

    ImportSecrets::Keep keep() {
        return [this](const std::string& name, const std::string& value) -> Result<void> {
            ++calls;
            if (refusal) return Error(*refusal);
            stored[name] = value;
            return {};
        };
    }
};

Request with_headers(TextMap headers) {
    Request request;
    request.name = "R";
    request.url = "https://a.test";
    request.headers = std::move(headers);
    return request;
}

// A value leaves its request only once the store has it; a refused one stays as written.
TEST(ImportSecretsKeep, AValueLeavesItsRequestOnlyOnceStored) {
    const struct {
        const char* name;
        TextMap headers;
        bool refused;
        TextMap headers_after;
        TextMap stored;
        const char* note;
    } cases[] = {
        {"bearer kept", {{"Authorization", "Bearer tok-1"}}, false, {}, {{"har-bearer", "tok-1"}},
         "the `Authorization` header became the request's inline auth, its credential kept as the project secret "
         "`har-bearer`"},
        {"bearer refused", {{"Authorization", "Bearer tok-1"}}, true, {{"Authorization", "Bearer tok-1"}}, {},
         "the `Authorization` header stays in the request as written: its secret could not be stored (disk full)"},
        {"cookie kept", {{"Cookie", "sid=ck-1"}}, false, {{"Cookie", "{{har-cookie}}"}}, {{"har-cookie", "sid=ck-1"}},
         "the `Cookie` header was kept as the project secret `har-cookie`; the request reads it as {{har-cookie}}"},
        {"cookie refused", {{"Cookie", "sid=ck-1"}}, true, {{"Cookie", "sid=ck-1"}}, {},
         "the `Cookie` header stays in the request as written: its secret could not be stored (disk full)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStore store;
        if (c.refused) store.refusal = "disk full";
        ImportSecrets secrets({}, store.keep());
        Request request = with_headers(c.headers);
        std::vector<std::string> notes;
        move_credentials(request, "har", secrets, notes);
        EXPECT_EQ(request.headers, c.headers_after);
        EXPECT_EQ(store.stored, c.stored);
        EXPECT_EQ(request.auth.has_value(), !c.refused);
        EXPECT_EQ(notes, std::vector<std::string>{c.note});
        // The keeper stored them: nothing is left for the caller to store.
        EXPECT_EQ(secrets.added(), TextMap{});
    }
}

TEST(ImportSecretsKeep, EachNewValueIsStoredOnceAndAHeldOneNever) {
    FakeStore store;
    ImportSecrets secrets([](const std::string& name) -> std::optional<std::string> {
        if (name == "har-bearer") return "held-tok";
        return std::nullopt;
    }, store.keep());
    for (const char* value : {"Bearer held-tok", "Bearer new-tok", "Bearer new-tok"}) {
        Request request = with_headers({{"Authorization", value}});
        std::vector<std::string> notes;
        move_credentials(request, "har", secrets, notes);
    }
    EXPECT_EQ(store.stored, (TextMap{{"har-bearer-2", "new-tok"}}));
    EXPECT_EQ(store.calls, 1);
}

// A value gets the first name of its base free of the project's secrets and of those named
// before it, however many were: a value the project holds reads the name it holds it under, and
// a name the store refused is free for the next value.
TEST(ImportSecretsKeep, EachValueTakesTheFirstFreeNameOfItsBase) {
    FakeStore store;
    ImportSecrets secrets([](const std::string& name) -> std::optional<std::string> {
        if (name == "s") return "held-1";
        if (name == "s-2") return "held-2";
        return std::nullopt;
    }, store.keep());
    EXPECT_EQ(secrets.keep("s", "new-1"), "s-3");
    EXPECT_EQ(secrets.keep("s", "held-2"), "s-2");
    EXPECT_EQ(secrets.keep("s", "new-2"), "s-4");
    store.refusal = "locked";
    EXPECT_EQ(secrets.keep("s", "new-3"), std::nullopt);
    store.refusal.reset();
    EXPECT_EQ(secrets.keep("s", "new-4"), "s-5");
    EXPECT_EQ(secrets.keep("s", "held-1"), "s");
    EXPECT_EQ(secrets.keep("t", "new-2"), "s-4");
    EXPECT_EQ(secrets.name_of("new-3"), std::nullopt);
    EXPECT_EQ(store.stored, (TextMap{{"s-3", "new-1"}, {"s-4", "new-2"}, {"s-5", "new-4"}}));
}

// The curl import's own credentials (-u, --oauth2-bearer) are kept before they leave the
// command, as every other one is; a refused one is sent as curl sends it, with a note.
TEST(ImportSecretsKeep, CurlCredentialsOfItsOwnOptionsAreKeptFirst) {
    const struct {
        const char* command;
        const char* secret;
        const char* value;
        const char* as_written;  // the Authorization the request sends when the store refuses
        const char* option;
    } cases[] = {
        {"curl -u ann:pw-1 https://a.test", "curl-basic-ann", "pw-1", "Basic YW5uOnB3LTE=", "-u"},
        {"curl https://ann:pw-1@a.test", "curl-basic-ann", "pw-1", "Basic YW5uOnB3LTE=", "-u"},
        {"curl --oauth2-bearer tok-2 https://a.test", "curl-bearer", "tok-2", "Bearer tok-2", "--oauth2-bearer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        FakeStore kept;
        auto imported = parse_curl(c.command, ProjectFiles(), {}, kept.keep());
        ASSERT_TRUE(imported);
        EXPECT_EQ(kept.stored, (TextMap{{c.secret, c.value}}));
        EXPECT_EQ(imported->requests.at(0).auth->inlineAuth->valueRef, c.secret);
        EXPECT_EQ(imported->secrets, TextMap{});

        FakeStore refusing;
        refusing.refusal = "disk full";
        imported = parse_curl(c.command, ProjectFiles(), {}, refusing.keep());
        ASSERT_TRUE(imported);
        const Request& request = imported->requests.at(0);
        ASSERT_TRUE(request.auth && request.auth->inject);
        EXPECT_FALSE(request.auth->inlineAuth);
        EXPECT_EQ(request.auth->inject->templateText, c.as_written);
        EXPECT_EQ(imported->secrets, TextMap{});
        EXPECT_EQ(imported->notes, std::vector<std::string>{
            request.name + ": the credentials of " + c.option +
            " stay in the request as written: their secret could not be stored (disk full)"});
    }
}

}  // namespace
}  // namespace morvane::engine::import
