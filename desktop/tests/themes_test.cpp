/*
 * Drives the theme commands through the test app and checks both their replies and the JSON files
 * in the workspace's theme folder. Themes come in by two routes: `write` sends one through
 * `theme_write`, while `put` places raw text on disk without the command's checks. Results are
 * read back through `themes_list` or as raw bytes, so saving and listing are tested apart. The
 * token tests take both routes, because a save refuses a whole theme for one bad token, whereas a
 * listing keeps the theme and leaves the token out.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

struct ThemeCommandsTest : ::testing::Test {
    testing::TestApp app;
    fs::path workspace = testing::scratch_dir("themes");
    // Members are initialised in the order they are declared, so this has to stay below
    // `workspace`, which it is built from.
    fs::path folder = workspace / ".morvane" / "themes";

    // Hands back the reply unchecked, since many tests expect the save to be refused.
    Reply write(const Json& theme) {
        return app("theme_write", {{"workspaceDir", workspace.string()}, {"theme", theme}}).reply;
    }
    // Uses EXPECT because gtest's ASSERT macros only work in functions returning void; after a
    // failed listing the test carries on with whatever value the reply holds.
    Json listed() {
        auto reply = app("themes_list", {{"workspaceDir", workspace.string()}}).reply;
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.value;
    }
    // Keeps the order of the listing, which the ordering test depends on.
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const Json& theme : listed()) out.push_back(theme["label"]);
        return out;
    }
    // Makes the folder itself, as a test may call this before any save. The temporary stream is
    // closed at the end of the statement, so the whole text is on disk before the next command
    // runs.
    void put(const std::string& file, const std::string& text) {
        fs::create_directories(folder);
        std::ofstream(folder / file, std::ios::binary) << text;
    }
    // Reads in binary so that line ends compare exactly. A file that cannot be opened gives an
    // empty string, not a failure.
    std::string contents(const std::string& file) {
        std::ifstream in(folder / file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(ThemeCommandsTest, AThemeIsWrittenPrettyAndListsBack) {
    EXPECT_EQ(listed(), Json::array());
    // The id would climb out of the folder if used as a path. In the file name each of its two
    // dots and the slash becomes a dash, giving `---x.json`, while the id stored inside stays
    // `../x`.
    const Json theme = {{"id", "../x"},
                        {"label", "Night"},
                        {"dark", true},
                        {"tokens", {{"--primary", "#cba6f7"}, {"--background", "#1e1e2e"}}},
                        {"extra", "dropped"}};
    ASSERT_TRUE(write(theme).ok);
    // The exact text pins the layout: two-space indent, id, label, dark and tokens in that order,
    // no final newline. Tokens are sorted by name, so `--background` comes first although it was
    // given second, and `extra` is gone.
    EXPECT_EQ(contents("---x.json"),
              "{\n  \"id\": \"../x\",\n  \"label\": \"Night\",\n  \"dark\": true,\n  \"tokens\": {\n"
              "    \"--background\": \"#1e1e2e\",\n    \"--primary\": \"#cba6f7\"\n  }\n}");
    EXPECT_EQ(listed().dump(),
              R"([{"id":"../x","label":"Night","dark":true,"tokens":{"--background":"#1e1e2e","--primary":"#cba6f7"}}])");

    // "a b" and "a-b" share a file: the later write wins, and the listing gives the id inside it.
    ASSERT_TRUE(write({{"id", "a b"}, {"label", "First"}}).ok);
    ASSERT_TRUE(write({{"id", "a-b"}, {"label", "Second"}}).ok);
    // Fields left out of the request are written with their defaults: `dark` false and `tokens`
    // empty.
    EXPECT_EQ(contents("a-b.json"), "{\n  \"id\": \"a-b\",\n  \"label\": \"Second\",\n  \"dark\": false,\n  \"tokens\": {}\n}");
    EXPECT_EQ(labels(), (std::vector<std::string>{"Night", "Second"}));

    // Deleting goes by the file name made from the id, so "a b" removes `a-b.json` even though the
    // id inside is now "a-b".
    EXPECT_EQ(app("theme_delete", {{"workspaceDir", workspace.string()}, {"id", "a b"}}).reply.value, nullptr);
    EXPECT_FALSE(fs::exists(folder / "a-b.json"));
    // Deleting a theme that does not exist counts as success.
    EXPECT_TRUE(app("theme_delete", {{"workspaceDir", workspace.string()}, {"id", "gone"}}).reply.ok);
}

TEST_F(ThemeCommandsTest, ListingOrdersByLabelAndLeavesOutFilesThatAreNoTheme) {
    put("1.json", R"({"id":"b","label":"beta"})");
    put("2.json", R"({"id":"A","label":"Alpha","dark":true,"tokens":{"x":"1"}})");
    put("3.json", R"({"id":"a","label":"alpha","unknown":[1,2]})");
    // Blank space and a newline after the object are allowed, unlike the stray `x` in
    // `trailing.json` below.
    put("4.json", "{\"id\":\"e\",\"label\":\"\u00c9clair\"}  \n");
    // Each entry breaks one rule: a missing label, a null flag, a token that is no string, text
    // after the object, a repeated key. The last two hold a valid theme, so only their names,
    // which do not end in a lower-case `.json`, can keep them out.
    const char* bad[][2] = {
        {"no-label.json", R"({"id":"n"})"},
        {"null-dark.json", R"({"id":"n","label":"n","dark":null})"},
        {"number-token.json", R"({"id":"n","label":"n","tokens":{"x":1}})"},
        {"trailing.json", R"({"id":"n","label":"n"} x)"},
        {"twice.json", R"({"id":"n","label":"n","label":"m"})"},
        {"upper.JSON", R"({"id":"n","label":"n"})"},
        {"backup.json.bak", R"({"id":"n","label":"n"})"},
    };
    for (const auto& [file, text] : bad) put(file, text);

    // Folder order is the system's, so only themes with distinct labels have a fixed place.
    std::vector<std::string> got = labels();
    ASSERT_EQ(got.size(), 4u);
    // These labels differ only in case and count as equal in the ordering, so either may come
    // first.
    EXPECT_TRUE((got[0] == "Alpha" && got[1] == "alpha") || (got[0] == "alpha" && got[1] == "Alpha"));
    EXPECT_EQ(got[2], "beta");
    EXPECT_EQ(got[3], "\u00c9clair");  // "é" sorts after every ASCII letter
    for (const Json& theme : listed())
        if (theme["id"] == "b") {
            EXPECT_EQ(theme.dump(), R"({"id":"b","label":"beta","dark":false,"tokens":{}})");
        }
}

// A theme's tokens become declarations of the page's style sheet: only a custom property with a
// value that cannot end the declaration, open a rule or load anything gets there.
TEST_F(ThemeCommandsTest, OnlyCustomPropertiesWithPlainValuesAreTaken) {
    // The first seven pair a good name with a bad value, the last five a harmless value with a bad
    // name. `URL(` and `@IMPORT` are in capitals to show that case does not matter.
    const std::pair<std::string, std::string> refused[] = {
        {"--primary", "red; } body { background-image: url(https://127.0.0.1/x) }"},
        {"--a", "red; color: blue"},
        {"--b", "x { y"},
        {"--c", "x } y"},
        {"--d", "URL(https://127.0.0.1/x)"},
        {"--e", "@IMPORT 'x'"},
        {"--f", "\\75rl(x)"},  // an escape spells url( without writing it
        {"color", "red"},
        {"--", "red"},
        {"--x y", "red"},
        {"--x:y", "red"},
        {"--caf\u00e9", "red"},
    };
    for (const auto& [name, value] : refused) {
        // The good `--fine` travels with every bad token, to show what happens to the rest of the
        // theme.
        const Json theme = {{"id", "t"}, {"label", "T"}, {"tokens", {{name, value}, {"--fine", "#fff"}}}};
        auto reply = write(theme);
        ASSERT_FALSE(reply.ok) << name;
        EXPECT_TRUE(reply.error.starts_with("tokens refused: " + name + "; ")) << reply.error;
        EXPECT_FALSE(fs::exists(folder / "t.json"));
        // The same theme now arrives as a file: the listing keeps it with `--fine` and names the
        // bad token in `refusedTokens`.
        put("t.json", theme.dump());
        EXPECT_EQ(listed(), Json::array({{{"id", "t"}, {"label", "T"}, {"dark", false}, {"tokens", {{"--fine", "#fff"}}},
                                          {"refusedTokens", {name}}}}))
            << name;
        // Without this, the next round's check that a refused save leaves no file would fail.
        fs::remove(folder / "t.json");
    }
    const Json plain = {{"id", "p"}, {"label", "P"},
                        {"tokens", {{"--radius", "0.5rem"}, {"--font-2", "\"Inter\", sans-serif"}, {"--c", "hsl(0 0% 50%)"}}}};
    ASSERT_TRUE(write(plain).ok);
    const Json tokens = listed()[0]["tokens"];
    EXPECT_EQ(tokens.size(), 3u);
    for (const auto& [name, value] : plain["tokens"].items()) EXPECT_EQ(tokens[name], value) << name;
    // With nothing refused the key is absent, not an empty array.
    EXPECT_FALSE(listed()[0].contains("refusedTokens"));
}

// The one table of value forms the page's theme store and boot script read too: a theme file
// keeps only the values made of forms that load nothing, and a save refuses the others.
TEST_F(ThemeCommandsTest, TokenValuesComeFromTheAllowedForms) {
    // Needs MORVANE_SOURCE_DIR to be set to the root of the source tree.
    std::ifstream file(fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "ui" / "src" / "lib" / "themes" / "token-values.json");
    std::stringstream text;
    text << file.rdbuf();
    const Json table = Json::parse(text.str());
    // An empty list would let the second loop pass without testing anything.
    ASSERT_FALSE(table["refused"].empty());
    // Every round reuses the id "t", so each save replaces the last and the listing's first entry
    // is the theme just written.
    for (const std::string accepted : table["accepted"]) {
        const Json theme = {{"id", "t"}, {"label", "T"}, {"tokens", {{"--t", accepted}}}};
        EXPECT_TRUE(write(theme).ok) << accepted;
        EXPECT_EQ(listed()[0]["tokens"]["--t"], accepted) << accepted;
    }
    for (const std::string refused : table["refused"]) {
        const Json theme = {{"id", "t"}, {"label", "T"}, {"tokens", {{"--t", refused}, {"--fine", "#fff"}}}};
        auto reply = write(theme);
        ASSERT_FALSE(reply.ok) << refused;
        EXPECT_TRUE(reply.error.starts_with("tokens refused: --t; ")) << reply.error;
        // Replaces any `t.json` left by the accepted values, so the listing below reads the
        // refused one.
        put("t.json", theme.dump());
        EXPECT_EQ(listed()[0]["refusedTokens"], Json::array({"--t"})) << refused;
        EXPECT_EQ(listed()[0]["tokens"], Json({{"--fine", "#fff"}})) << refused;
    }
}

TEST_F(ThemeCommandsTest, AFileThatIsNoThemeIsNeverSavedOver) {
    const Json theme = {{"id", "ocean"}, {"label", "Ocean"}};
    // Three ways to be no theme: JSON cut short, valid JSON without a label, and a merge conflict
    // marker.
    for (const char* text : {R"({"id": "ocean", "label": "Ocean",)", R"({"id": "ocean"})", "<<<<<<< HEAD\n"}) {
        put("ocean.json", text);
        auto reply = write(theme);
        ASSERT_FALSE(reply.ok) << text;
        EXPECT_TRUE(reply.error.starts_with("cannot save over " + (folder / "ocean.json").string() + ": ")) << reply.error;
        EXPECT_TRUE(reply.error.ends_with("; fix or move the file first")) << reply.error;
        // The refused save must leave the file byte for byte as it was, so that work in it is not
        // lost.
        EXPECT_EQ(contents("ocean.json"), text);
    }
    // A file that does read as a theme may be replaced; its unknown `extra` key is not carried
    // over.
    put("ocean.json", R"({"id": "ocean", "label": "Old", "extra": 1})");
    ASSERT_TRUE(write(theme).ok);
    EXPECT_EQ(listed(), Json::array({{{"id", "ocean"}, {"label", "Ocean"}, {"dark", false}, {"tokens", Json::object()}}}));
}

TEST_F(ThemeCommandsTest, ThemesWithoutAnIdOrOfTheWrongShapeAreRefused) {
    auto empty = write({{"id", ""}, {"label", "Nameless"}});
    ASSERT_FALSE(empty.ok);
    EXPECT_EQ(empty.error, "a theme needs an id before it can be saved");
    // An empty id would otherwise give a file named just `.json`.
    EXPECT_FALSE(fs::exists(folder / ".json"));

    auto no_label = write({{"id", "x"}});
    ASSERT_FALSE(no_label.ok);
    EXPECT_EQ(no_label.error, "invalid args `theme` for command `theme_write`: missing field `label`");
    // Null is not the same as missing: a theme without `dark` is saved as false, but an explicit
    // null is refused.
    auto null_dark = write({{"id", "x"}, {"label", "x"}, {"dark", nullptr}});
    ASSERT_FALSE(null_dark.ok);
    EXPECT_TRUE(null_dark.error.starts_with("invalid args `theme` for command `theme_write`: ")) << null_dark.error;
    EXPECT_FALSE(fs::exists(folder / "x.json"));
}

}  // namespace
}  // namespace morvane::desktop
