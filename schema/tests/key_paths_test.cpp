/*
 * Checks the sets of known field paths and the pruning that uses them. A path joins key names with
 * dots and leaves out list positions, so one path stands for that key in each element of a list.
 * The pruned() helper parses a YAML text, lets prune_unknown_fields drop from the tree what the
 * set does not hold, and emits the rest, so a test can compare both the text that stays and the
 * paths recorded as removed.
 */
#include <gtest/gtest.h>

#include "morvane/schema/exemplars.hpp"
#include "morvane/schema/key_paths.hpp"

using namespace morvane::schema;

namespace {

// The tree of a YAML text, pruned against a set; the removed paths come back in `removed`.
std::string pruned(std::string_view yaml, const KeyPathSet& known, KeyPathSet& removed) {
    auto tree = parse_yaml_tree(yaml);
    EXPECT_TRUE(tree) << tree.error().message;
    // The walk starts from the empty path, so a top-level key is looked up and recorded by its
    // bare name, such as "zeta".
    prune_unknown_fields(*tree, "", known, removed);
    return *emit_yaml(*tree);
}

}  // namespace

TEST(KnownKeyPaths, AreEveryKeyTheWritersEmitForTheExemplars) {
    const KeyPathSet& collection = known_collection_field_paths();
    const KeyPathSet& chain = known_chain_field_paths();
    // The counts pin the whole set: a field added to or dropped from what the exemplars write
    // changes them, even when none of the paths listed below is touched.
    EXPECT_EQ(collection.size(), 323u);
    EXPECT_EQ(chain.size(), 153u);
    // Both calls must return the same object, not merely an equal one.
    EXPECT_EQ(&collection, &known_collection_field_paths());
    for (const char* path : {"formatVersion", "requests", "requests.headers", "requests.body.parts.fileName",
                             "authProviders.request.auth.inline.valueRef", "authProviders.senders.vars",
                             "authProviders.oauth.extraParams", "defaults.variables", "pipelines.steps.extract.path", "requests.scripts.extract.path"})
        EXPECT_TRUE(collection.contains(path)) << path;
    // Keys inside a free-form map such as headers are the user's and form no path, nor does a list
    // index. A key of chains, "nodes", is not one of collections.
    for (const char* path : {"requests.headers.k", "defaults.headers.k", "requests[0]", "nodes"})
        EXPECT_FALSE(collection.contains(path)) << path;
    for (const char* path : {"nodes.request.inline.url", "nodes.ports.inputEnabled", "nodes.ports.outputEnabled",
                             "nodes.utility.args", "nodes.config", "settings.teardownTimeoutMs", "edges.sourceHandle"})
        EXPECT_TRUE(chain.contains(path)) << path;
    EXPECT_FALSE(chain.contains("nodes.utility.args.k"));
}

TEST(PruneUnknownFields, RemovesWhatIsNotKnownAndRecordsEachPathOnce) {
    const KeyPathSet& known = known_collection_field_paths();
    KeyPathSet removed;
    // The top-level zeta goes with all beneath it and leaves one path, not zeta.deep as well. Both
    // requests hold a zeta, yet requests.zeta is recorded once. X-Zeta and nested stay because
    // headers is free-form, and the keys 1 and 2 share one placeholder name under their parents.
    EXPECT_EQ(pruned("zeta: {deep: {deeper: 1}}\nformatVersion: 3\nrequests:\n- name: a\n  zeta: 1\n  url: u\n"
                     "- zeta: 2\n  name: b\n  headers: {X-Zeta: 1, nested: {any: thing}}\n"
                     "1: number key\ndefaults: {2: x, headers: {a: b}}\nname: c\n",
                     known, removed),
              "formatVersion: 3\nrequests:\n- name: a\n  url: u\n- name: b\n  headers:\n    X-Zeta: 1\n    nested:\n"
              "      any: thing\ndefaults:\n  headers:\n    a: b\nname: c\n");
    EXPECT_EQ(removed, (KeyPathSet{"<non-string key>", "defaults.<non-string key>", "requests.zeta", "zeta"}));
}

TEST(PruneUnknownFields, WalksAKnownKeyAsWhatItHolds) {
    KeyPathSet removed;
    // A mapping where a list is expected: its inner keys are pruned by their paths, and the
    // record reader refuses the value afterwards.
    EXPECT_EQ(pruned("requests: {name: a, zeta: 1}\nenvironments: [!tagged {zeta: 1}]\n", known_collection_field_paths(),
                     removed),
              "requests:\n  name: a\nenvironments:\n- !tagged\n  zeta: 1\n");
    // Only the zeta in the requests mapping is recorded. The one under !tagged stays in the
    // output, so a tagged value is not entered.
    EXPECT_EQ(removed, (KeyPathSet{"requests.zeta"}));
}

TEST(PruneUnknownFields, NeverEntersFreeFormMapsOfChains) {
    KeyPathSet removed;
    EXPECT_EQ(pruned("nodes:\n- config: {anything: 1}\n  utility: {args: {x: {y: z}}, extra: 1}\n",
                     known_chain_field_paths(), removed),
              "nodes:\n- config:\n    anything: 1\n  utility:\n    args:\n      x:\n        y: z\n");
    EXPECT_EQ(removed, (KeyPathSet{"nodes.utility.extra"}));
}
