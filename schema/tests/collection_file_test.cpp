/*
 * Follows a collection from YAML text to a record and back. load_collection reads the declared
 * version, upgrades a version 1 tree or prunes a newer one, and returns the document with its
 * warnings; to_yaml then writes the document or refuses. The version stored in the document ties
 * the two halves together: a newer file keeps its own number after loading, and that number makes
 * the later save fail. Error and warning texts are part of what is checked, so rewording a message
 * breaks tests here.
 */
#include <gtest/gtest.h>

#include "morvane/schema/collection_file.hpp"
#include "support/data_files.hpp"

using namespace fixture;
using namespace morvane::schema;

namespace {

// Used for a document loaded from a version 3 file and for a record built in memory, because the
// refusal depends on the version number and not on where the record came from.
const std::string refusal_3 =
    "refusing to save this collection: it declares formatVersion 3 but this build of Morvane understands 2. It was "
    "written by a newer Morvane, and fields this build does not model were ignored when it was loaded \u2014 writing "
    "it back would delete them. Update Morvane, or edit this file in the newer build.";

// Success becomes the text "loaded", so a case that should fail but loads shows up as a plain
// mismatch, and error() is not called on a good result.
std::string load_error(std::string_view text) {
    auto loaded = load_collection(text);
    return loaded ? "loaded" : loaded.error().message;
}

}  // namespace

TEST(CollectionFile, LoadsTheCorpusAndSavesWhatItLoaded) {
    for (const char* name : {"corpus/bookshop.yaml", "corpus/payments.yaml"}) {
        const std::string text = data_file(name);
        // An empty text would otherwise fail below as a missing formatVersion and hide that the
        // data file is the trouble.
        ASSERT_FALSE(text.empty()) << name;
        auto loaded = load_collection(text);
        // The text after << is evaluated on failure alone, so error() is not reached when loading
        // worked.
        ASSERT_TRUE(loaded) << name << ": " << loaded.error().message;
        EXPECT_TRUE(loaded->warnings.empty()) << name;
        EXPECT_EQ(loaded->file_version, 2u);
        auto saved = to_yaml(loaded->document);
        ASSERT_TRUE(saved);
        auto again = from_yaml(*saved);
        ASSERT_TRUE(again) << again.error().message;
        // Records are compared, not texts, so the saved file may differ from the corpus file in
        // layout.
        EXPECT_TRUE(*again == loaded->document) << name;
    }
    auto bookshop = from_yaml(data_file("corpus/bookshop.yaml"));
    ASSERT_TRUE(bookshop);
    // The round trip would also pass if both reads dropped the same items; the counts rule that
    // out.
    EXPECT_EQ(bookshop->requests.size(), 11u);
    EXPECT_EQ(bookshop->environments.size(), 3u);
}

TEST(CollectionFile, UpgradesVersionOneInOneStep) {
    auto loaded = load_collection(data_file("versions/collection_v1.yaml"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->warnings.size(), 1u);
    // The whole warning is compared: kind, text, the version found, the version reached and an
    // empty list of removed fields.
    EXPECT_EQ(loaded->warnings[0],
              (LoadWarning{LoadWarningKind::Migrated,
                           "This collection was migrated from formatVersion 1 to 2; saving it writes the current version.",
                           1, 2, {}}));
    // file_version keeps what the file declared, while the document already carries the version it
    // was migrated to.
    EXPECT_EQ(loaded->file_version, 1u);
    EXPECT_EQ(loaded->document.formatVersion, 2u);
    EXPECT_EQ(loaded->document.environments.at(0).variables.at("host"), "localhost");
    EXPECT_TRUE(to_yaml(loaded->document)->starts_with("formatVersion: 2\n"));
}

// Version 0 is an error and not a warning: no migration starts there, so no document comes back.
TEST(CollectionFile, RefusesVersionZero) {
    EXPECT_EQ(load_error(data_file("versions/collection_v0.yaml")),
              "no migration path from collection formatVersion 0 (this build understands 2); the file may predate the "
              "released format");
}

TEST(CollectionFile, LoadsANewerFileWithKnownKeysButRefusesToSaveIt) {
    auto loaded = load_collection(data_file("versions/collection_v3.yaml"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    // One warning, since a newer file whose keys are all known has nothing to prune.
    ASSERT_EQ(loaded->warnings.size(), 1u);
    EXPECT_EQ(loaded->warnings[0].kind, LoadWarningKind::NewerVersion);
    EXPECT_EQ(loaded->warnings[0].message,
              "This collection was written by a newer Morvane (formatVersion 3; this build understands 2). It was "
              "loaded, but saving it is refused so nothing the newer build wrote is lost.");
    // The version must stay 3. Lowering it to 2 on loading would let to_yaml accept the document.
    EXPECT_EQ(loaded->document.formatVersion, 3u);
    auto saved = to_yaml(loaded->document);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, refusal_3);
}

// What a newer build wrote is never lost: its unknown keys are dropped on loading, and so
// the loaded document cannot be written back.
TEST(CollectionFile, PrunesANewerFileAndNeverSavesLess) {
    auto loaded = load_collection(data_file("versions/collection_v5.yaml"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->warnings.size(), 2u);
    EXPECT_EQ(loaded->warnings[0].kind, LoadWarningKind::NewerVersion);
    // The paths are sorted and carry no list positions: an unknown key in a request is
    // requests.alpha, not requests[0].alpha.
    const std::vector<std::string> removed = {"authProviders.oauth.dpop", "defaults.settings.retries",
                                              "environments.color",       "requests.alpha",
                                              "requests.body.encoding",   "requests.tests.severity",
                                              "zeta"};
    EXPECT_EQ(loaded->warnings[1],
              (LoadWarning{LoadWarningKind::UnknownFields,
                           "This collection was written by a newer Morvane; unknown fields were ignored: "
                           "authProviders.oauth.dpop, defaults.settings.retries, environments.color, requests.alpha, "
                           "requests.body.encoding, requests.tests.severity, zeta",
                           5, 2, removed}));
    const Collection& c = loaded->document;
    EXPECT_EQ(c.formatVersion, 5u);
    // Header names are the user's data, so pruning must not treat an unfamiliar one as an unknown
    // field.
    EXPECT_EQ(c.requests.at(0).headers.at("X-Unknown-To-The-Model"), "kept");
    // timeoutMs sits beside the removed retries, which shows that pruning takes the single key and
    // not the settings around it.
    EXPECT_EQ(c.defaults->settings->timeoutMs, 1000u);

    auto saved = to_yaml(c);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("refusing to save this collection: it declares formatVersion 5 but"));
    // Even an edited copy is refused while it keeps the version it was loaded with.
    Collection edited = c;
    edited.name = "renamed";
    EXPECT_FALSE(to_yaml(edited));
}

TEST(CollectionFile, TakesTheCurrentVersionWhenTheFileDeclaresNoneUsable) {
    // None of these errors has the "this collection declares formatVersion" wrapper, so the text
    // is read as a current file; even the quoted '3' does not count as a newer version. Column 16
    // is where the value starts, after the 15 characters of "formatVersion: ". 4294967296 is one
    // more than a u32 can hold, which makes it an invalid value and not an invalid type.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"name: c\n", "missing field `formatVersion`"},
        {"formatVersion: -1\nname: c\n", "formatVersion: invalid type: integer `-1`, expected u32 at line 1 column 16"},
        {"formatVersion: 2.0\nname: c\n", "formatVersion: invalid type: floating point `2.0`, expected u32 at line 1 column 16"},
        {"formatVersion: 4294967296\nname: c\n",
         "formatVersion: invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
        {"formatVersion: '3'\nname: c\n", "formatVersion: invalid type: string \"3\", expected u32 at line 1 column 16"},
        {"- a\n", "invalid type: sequence, expected struct Collection"},
        {"", "missing field `formatVersion`"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text;
}

TEST(CollectionFile, LocatesAReadingErrorByReadingTheTextAgain) {
    EXPECT_EQ(load_error("formatVersion: 2\nname: c\nrequests:\n- name: a\n  method: GET\n  url: u\n"
                         "- name: b\n  method: get\n  url: u\n"),
              "requests[1].method: unknown variant `get`, expected one of `GET`, `HEAD`, `POST`, `PUT`, `PATCH`, "
              "`DELETE`, `OPTIONS` at line 8 column 11");
    // For an unknown key the position is the key itself. In a version 2 file such a key is an
    // error, whereas a newer file has it pruned with a warning.
    EXPECT_EQ(load_error("formatVersion: 2\nname: c\nzeta: 1\n"),
              "unknown field `zeta`, expected one of `formatVersion`, `name`, `requests`, `environments`, `pipelines`, "
              "`specSources`, `authProviders`, `routeMatchers`, `defaults` at line 3 column 1");
    // The text reader takes a bare number as a name; the tree reader's message stands.
    EXPECT_EQ(load_error("formatVersion: 2\nname: 2024\n"), "invalid type: integer `2024`, expected a string");
    // Syntax errors and repeated keys come from parsing the tree, with their place.
    EXPECT_EQ(load_error("formatVersion: 2\nname: a\ndefaults:\n  headers: {}\n  headers: {}\n"),
              "duplicate entry with key \"headers\" at line 4 column 3");
}

// Versions 1 and 3 both get the wrapper, which names the declared version and carries no line or
// column.
TEST(CollectionFile, WrapsAReadingErrorAfterReconciling) {
    EXPECT_EQ(load_error("formatVersion: 3\nname: c\nrequests: {name: a}\n"),
              "this collection declares formatVersion 3 (this build understands 2) and could not be loaded even after "
              "reconciling versions: invalid type: map, expected a sequence");
    EXPECT_EQ(load_error("formatVersion: 1\nname: [c]\n"),
              "this collection declares formatVersion 1 (this build understands 2) and could not be loaded even after "
              "reconciling versions: invalid type: sequence, expected a string");
}

TEST(CollectionFile, SavesTheVersionTheRecordHolds) {
    Collection c;
    c.name = "c";
    // to_yaml neither migrates nor stamps: versions 0 and 1 are written as they stand, and refusal
    // begins above 2.
    for (std::uint32_t v : {0u, 1u, 2u}) {
        c.formatVersion = v;
        EXPECT_EQ(*to_yaml(c), fmt::format("formatVersion: {}\nname: c\n", v));
    }
    c.formatVersion = 3;
    EXPECT_EQ(to_yaml(c).error().message, refusal_3);
}

TEST(CollectionFile, ASaveFailsWhenATextCannotBeWritten) {
    Collection c;
    // In UTF-8 the byte e9 opens a three-byte character, and nothing follows it here.
    c.name = "caf\xe9";
    c.formatVersion = current_collection_version;
    auto saved = to_yaml(c);
    ASSERT_FALSE(saved) << *saved;
    EXPECT_EQ(saved.error().message, "cannot write YAML: a text or tag is not valid UTF-8");
}

TEST(MigrateCollection, StampsTheCurrentVersionOnAnUntaggedMapping) {
    // The version is the second key on purpose: the upgrade replaces the value in place and keeps
    // the key order, while a missing key is added at the end.
    auto tree = parse_yaml_tree("name: c\nformatVersion: 1\n");
    ASSERT_TRUE(migrate_collection(*tree, 1));
    EXPECT_EQ(*emit_yaml(*tree), "name: c\nformatVersion: 2\n");
    auto missing = parse_yaml_tree("name: c\n");
    ASSERT_TRUE(migrate_collection(*missing, 1));
    EXPECT_EQ(*emit_yaml(*missing), "name: c\nformatVersion: 2\n");
    // A tagged mapping is left as it was, and the call still reports success.
    auto tagged = parse_yaml_tree("!old {formatVersion: 1}\n");
    ASSERT_TRUE(migrate_collection(*tagged, 1));
    EXPECT_EQ(*tagged, *parse_yaml_tree("!old {formatVersion: 1}\n"));
    // The argument decides, not the tree, which already says version 2 by now.
    EXPECT_EQ(migrate_collection(*tree, 3).error().message,
              "cannot migrate a collection *down* from formatVersion 3 to 2");
}
