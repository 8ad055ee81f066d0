#include "morvane/engine/import/secrets.hpp"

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
        {"cookie kept", {{"Cookie", "sid=ck-1"}}, false, {{"Cookie", "{{token}}"}}, {{"har-cookie", "sid=ck-1"}},
         "the `Cookie` header was kept as the project secret `har-cookie`; the request reads it as {{token}}"},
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

}  // namespace
}  // namespace morvane::engine::import
