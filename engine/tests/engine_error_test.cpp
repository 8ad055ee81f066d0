/*
 * Fixes the exact text that EngineError values display and the ways a caller can ask which variant
 * one holds. Tables pair an error, or the location of an unresolved variable, with the wording
 * expected for it, so a change to a prefix, separator or hint shows up as a failed comparison.
 */
#include <gtest/gtest.h>

#include <morvane/engine/engine_error.hpp>

using morvane::engine::EngineError;

TEST(EngineError, EachVariantShowsItsPrefixAndMessage) {
    const std::pair<EngineError, std::string> cases[] = {
        {EngineError::Http{"m"}, "HTTP request failed: m"},
        {EngineError::NotImplemented{"websocket has no single-shot send; use open_duplex"},
         "not implemented: websocket has no single-shot send; use open_duplex"},
        {EngineError::Pipeline{"m"}, "pipeline references unknown request: m"},
        {EngineError::Extraction{"m"}, "extraction failed: m"},
        {EngineError::Spec{"m"}, "spec resolution failed: m"},
        {EngineError::Import{"m"}, "import failed: m"},
        {EngineError::Auth{"m"}, "auth failed: m"},
        {EngineError::Body{"no file selected for file body"}, "body failed: no file selected for file body"},
        {EngineError::Grpc{"m"}, "gRPC failed: m"},
        {EngineError::Transport{"m"}, "transport setup failed: m"},
        {EngineError::Script{"m"}, "script failed: m"},
        {EngineError::Route{"m"}, "route matcher failed: m"},
        {EngineError::Graphql{"m"}, "GraphQL failed: m"},
        {EngineError::WebSocket{"m"}, "WebSocket failed: m"},
        {EngineError::Mcp{"m"}, "MCP failed: m"},
        {EngineError::Timeout{"m"}, "timed out: m"},
        // Braces in a payload are inserted unchanged, never read as a template.
        {EngineError::Auth{"{} {{x}}"}, "auth failed: {} {{x}}"},
    };
    for (const auto& [error, text] : cases) {
        // The converted error must carry the same text as display(), so both routes to the message
        // stay in step.
        EXPECT_EQ(error.display(), text);
        EXPECT_EQ(error.to_error().message, text);
    }
}

TEST(EngineError, UnresolvedVariableHintDependsOnTheLocation) {
    const std::string earlier = "no earlier step produced it";
    const std::string environment = "not defined in the environment";
    // The hint is picked from the location text. "node 7" blames an earlier step, while "node",
    // "nodes 7" and "Node 7" do not, so the word needs its trailing space and lower case. "in the
    // chain node login" shows that the chain wording also counts in mid-text.
    const std::pair<std::string, std::string> cases[] = {
        {"url", environment},
        {"header X-Trace", environment},
        {"chain node fetch", earlier},
        {"in the chain node login", earlier},
        {"pipeline step 3", earlier},
        {"node 7", earlier},
        {"node", environment},
        {"nodes 7", environment},
        {"Node 7", environment},
    };
    for (const auto& [location, hint] : cases) {
        EngineError error = EngineError::UnresolvedVariable{"token", location};
        EXPECT_EQ(error.display(), "unresolved variable {{token}} in " + location + " \u2014 " + hint) << location;
    }
}

TEST(EngineError, CallersCanTellVariantsApart) {
    EngineError error = EngineError::UnresolvedVariable{"a", "url"};
    EXPECT_TRUE(error.is<EngineError::UnresolvedVariable>());
    EXPECT_FALSE(error.is<EngineError::Http>());
    // get_if gives a pointer to the payload, which can be followed here because the error was
    // built as that variant.
    EXPECT_EQ(error.get_if<EngineError::UnresolvedVariable>()->name, "a");
}
