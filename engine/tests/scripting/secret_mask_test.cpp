#include <gtest/gtest.h>

#include <string>

#include "scripting/script_support.hpp"

using namespace morvane;
using namespace morvane::engine;
using morvane::engine::testing::ScriptFixture;

namespace {

// A script that logs or throws a secret it was bound hands it out masked, as the engine quotes
// replies; its other text stays.
TEST(ScriptSecrets, ALoggedOrThrownSecretValueIsMasked) {
    ScriptFixture f;
    scripting::ScriptBindings bindings;
    bindings.secrets = schema::TextMap{{"API_KEY", "k-4711-secret"}};
    struct Case {
        const char* script;
        const char* log;
        const char* error;
    };
    const Case cases[] = {
        {R"js(mrv.log("key", mrv.secret("API_KEY")); return {};)js", "key •••", nullptr},
        {R"js(mrv.log("before"); throw new Error("refused " + mrv.secret("API_KEY"));)js", "before", "refused •••"},
    };
    for (const Case& c : cases) {
        auto hook = f.hook(c.script, bindings);
        const std::string text = hook ? hook->logs.at(0) : hook.error().display();
        EXPECT_EQ(text.find("k-4711-secret"), std::string::npos) << text;
        if (c.error) {
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.log);
        }
    }
}

}  // namespace
