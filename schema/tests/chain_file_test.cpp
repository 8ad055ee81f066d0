/*
 * Tests loading and saving of chain files across format versions. load_chain migrates an older
 * file, reads a current one strictly and prunes unknown keys from a newer one, returning the
 * document with its warnings, or an error. The version the document then carries matters for
 * chain_to_yaml: a migrated chain has 3 and is written, a newer one still declares 4 and is
 * refused.
 */
#include <gtest/gtest.h>

#include "morvane/schema/chain_file.hpp"
#include "morvane/schema/collection_file.hpp"
#include "support/data_files.hpp"

using namespace fixture;
using namespace morvane::schema;

TEST(ChainFile, UpgradesEachOlderVersionToThree) {
    struct Case {
        const char* file;
        std::uint32_t version;
    } cases[] = {{"versions/chain_v1.yaml", 1}, {"versions/chain_v2.yaml", 2}};
    for (const auto& c : cases) {
        auto loaded = load_chain(data_file(c.file));
        ASSERT_TRUE(loaded) << c.file << ": " << loaded.error().message;
        // One warning covers the whole way to 3, even from version 1, which is two versions
        // behind.
        ASSERT_EQ(loaded->warnings.size(), 1u) << c.file;
        EXPECT_EQ(loaded->warnings[0],
                  (LoadWarning{LoadWarningKind::Migrated,
                               fmt::format("This chain was migrated from formatVersion {} to 3; saving it writes the "
                                           "current version.",
                                           c.version),
                               c.version, 3, {}}));
        EXPECT_EQ(loaded->document.formatVersion, 3u);
        EXPECT_TRUE(chain_to_yaml(loaded->document)->starts_with("formatVersion: 3\n"));
    }
    // chain_from_yaml takes an older file too, but gives the chain alone, without warnings.
    auto v2 = chain_from_yaml(data_file("versions/chain_v2.yaml"));
    EXPECT_EQ(v2->nodes.at(0).type, ChainNodeKind::Generator);
}

TEST(ChainFile, RefusesVersionZeroWithoutAFurtherSentence) {
    auto loaded = load_chain(data_file("versions/chain_v0.yaml"));
    ASSERT_FALSE(loaded);
    // The message is compared in full, so an added sentence would fail the test.
    EXPECT_EQ(loaded.error().message, "no migration path from chain formatVersion 0 (this build understands 3)");
}

TEST(ChainFile, ReadsTheCurrentVersionUnchangedAndSavesWhatItRead) {
    const std::string text = data_file("versions/chain_v3.yaml");
    auto loaded = load_chain(text);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->warnings.empty());
    const Chain& chain = loaded->document;
    EXPECT_EQ(chain.nodes.size(), 4u);
    EXPECT_EQ(chain.nodes[0].request->inlineRequest->url, "{{baseUrl}}/orders");
    EXPECT_EQ(chain.nodes[0].ports.retry, 2u);
    auto saved = chain_to_yaml(chain);
    ASSERT_TRUE(saved);
    // Records are compared and not texts, because writing may reorder keys and drop defaults.
    EXPECT_TRUE(*chain_from_yaml(*saved) == chain);
}

TEST(ChainFile, PrunesANewerFileAndRefusesToSaveIt) {
    auto loaded = load_chain(data_file("versions/chain_v4.yaml"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->warnings.size(), 2u);
    EXPECT_EQ(loaded->warnings[0].message,
              "This chain was written by a newer Morvane (formatVersion 4; this build understands 3). It was loaded, "
              "but saving it is refused so nothing the newer build wrote is lost.");
    // The paths carry no list index: nodes.color does not tell which node had the key.
    EXPECT_EQ(loaded->warnings[1].unknown_paths,
              (std::vector<std::string>{"layout", "nodes.color", "nodes.ports.inputs.transform"}));
    // config is a map with free keys, so jitter is data there and survives the pruning.
    EXPECT_EQ(loaded->document.nodes.at(0).config.at("jitter"), "10");
    auto saved = chain_to_yaml(loaded->document);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with(
        "refusing to save this chain: it declares formatVersion 4 but this build of Morvane understands 3."));
}

TEST(ChainFile, NeverPrunesTheCurrentVersion) {
    auto loaded = load_chain("formatVersion: 3\nname: c\nnodes:\n- id: a\n  type: set\n  position: {x: 0, y: 0}\n"
                             "  colour: red\n");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message,
              "nodes[0]: unknown field `colour`, expected one of `id`, `type`, `position`, `request`, `extract`, "
              "`utility`, `rules`, `config`, `script`, `assertions`, `fields`, `ports`, `onError`, `region` at line 7 "
              "column 3");
    // No version is assumed when the key is absent; the load fails.
    EXPECT_EQ(load_chain("name: c\n").error().message, "missing field `formatVersion`");
}

TEST(ChainFile, ThreeIsNewerForACollectionAndCurrentForAChain) {
    const std::string text = "formatVersion: 3\nname: x\n";
    EXPECT_EQ(load_collection(text)->warnings.size(), 1u);
    EXPECT_TRUE(load_chain(text)->warnings.empty());
    auto tree = parse_yaml_tree(text);
    // The starting version is the argument 4, not the 3 in the tree, and migration does not go
    // downwards.
    EXPECT_EQ(migrate_chain(*tree, 4).error().message,
              "cannot migrate a chain *down* from formatVersion 4 to 3");
}
