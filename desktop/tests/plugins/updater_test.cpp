/*
 * Checks the updater against signatures made on the spot: Signer generates an Ed25519 key pair and
 * writes minisign key and signature files, which the updater's functions then have to accept or
 * refuse. The tests go from the package signature, through the feed's fields and the signed
 * minimum version, to a whole check run by the app against a local server. Most refusals are made
 * by changing one thing, such as the key, the comment or the content, while the rest stays valid.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "plugins/updater.hpp"
#include "support/harness.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop::plugins {
namespace {

// Every 3 bytes, or part of 3, become 4 characters: the 74 bytes of a signature line (2 + 8 + 64)
// need 25 groups, so 100 characters. EVP_EncodeBlock also writes a closing NUL, which lands on the
// string's own terminator.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Gives the 64 raw digest bytes, not hex, since these bytes are what a prehashed signature signs.
std::string blake2b(std::string_view data) {
    unsigned char digest[64];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), size);
}

// A minisign key pair made for the test, with what the release process would produce.
struct Signer {
    // The key is owned here and freed with the Signer, which therefore can't be copied.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::string key_id;

    // The id is free text that is not derived from the key. It has to be 8 bytes long, as the
    // minisign format gives it a fixed width between the algorithm letters and the key or
    // signature.
    explicit Signer(std::string id) : key_id(std::move(id)) {
        EVP_PKEY* pkey = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &pkey);
        // Keygen hands over ownership through the raw pointer, so it goes straight into the member
        // that frees it.
        key.reset(pkey);
    }

    std::string sign(std::string_view data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // The digest argument has to be null for Ed25519, which hashes internally. It also signs
        // in one call only, so there is no update step between this and EVP_DigestSign.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        std::string sig(64, '\0');
        // Goes in as the room available and comes back as the length written; an Ed25519 signature
        // is 64 bytes.
        std::size_t size = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return sig;
    }

    UpdaterSettings settings() const {
        std::string pk(32, '\0');
        std::size_t size = pk.size();
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pk.data()), &size);
        // The key line holds 42 bytes: "Ed", the 8-byte id and the 32-byte public key. The whole
        // file, comment line included, is then encoded once more for the settings.
        std::string file = "untrusted comment: minisign public key\n" + base64("Ed" + key_id + pk) + "\n";
        return {{"https://updates.test/latest.json"}, base64(file)};
    }

    // Builds the four lines of a minisign signature file. "ED" marks a signature over the
    // package's BLAKE2b digest, "Ed" the legacy one over the package itself, so the letters and
    // the signed bytes have to change together.
    std::string signature_file(std::string_view package, bool prehashed = true,
                               std::string comment = "timestamp:1 file:morvane.AppImage") const {
        std::string sig = sign(prehashed ? blake2b(package) : std::string(package));
        // The last line signs the first signature joined with the trusted comment. This ties the
        // comment to this package: neither can be swapped without breaking it.
        return "untrusted comment: signature from minisign secret key\n" + base64((prehashed ? "ED" : "Ed") + key_id + sig) +
               "\ntrusted comment: " + comment + "\n" + base64(sign(sig + comment)) + "\n";
    }
};

TEST(UpdaterSignature, AcceptsOnlyPackagesSignedByTheBuiltInKey) {
    const Signer release("RELEASE1"), stranger("STRANGER");
    const std::string package = "the new AppImage";
    const auto settings = release.settings();

    EXPECT_TRUE(verify_package(settings, release.signature_file(package), package).ok());
    EXPECT_TRUE(verify_package(settings, release.signature_file(package, false), package).ok()) << "legacy form";

    std::string swapped = release.signature_file(package);
    // The new text has the same length and only the comment changes, so the package signature
    // still matches and just the last line's signature can catch it.
    swapped.replace(swapped.find("timestamp:1"), 11, "timestamp:2");

    struct Case {
        std::string name, signature, package, error;
    } cases[] = {
        {"missing", "", package, "The update carries no signature."},
        {"tampered package", release.signature_file(package), package + "!",
         "The update's signature does not verify against Morvane's update key."},
        {"another key", stranger.signature_file(package), package,
         "The update was signed with a key other than Morvane's update key."},
        {"swapped trusted comment", swapped, package,
         "The update's signature does not verify against Morvane's update key."},
        {"not a signature", "hello\n", package, "The update's signature does not verify against Morvane's update key."},
    };
    for (const auto& c : cases) {
        auto checked = verify_package(settings, c.signature, c.package);
        // An assert, because the next line reads error(), which is there only when the check
        // failed.
        ASSERT_FALSE(checked.ok()) << c.name;
        EXPECT_EQ(checked.error().message, c.error) << c.name;
    }
}

TEST(UpdaterFeed, ReadsThisPlatformsPackage) {
    const Signer release("RELEASE1");
    std::string sig = release.signature_file("pkg");
    Json feed = {{"version", "v0.2.0"}, {"notes", "n"}, {"pub_date", "2025-01-01T00:00:00Z"},
                 {"platforms", {{"linux-x86_64", {{"url", "https://updates.test/m.AppImage"}, {"signature", base64(sig)}}}}}};
    auto release_info = parse_feed(feed.dump(), "linux-x86_64");
    ASSERT_TRUE(release_info.ok()) << release_info.error().message;
    // The feed said v0.2.0: the leading v is dropped. The signature below likewise comes back
    // decoded from its base64.
    EXPECT_EQ(release_info->version, "0.2.0");
    EXPECT_EQ(release_info->signature, sig);

    feed["platforms"]["linux-x86_64"]["url"] = "http://updates.test/m.AppImage";
    EXPECT_EQ(parse_feed(feed.dump(), "linux-x86_64").error().message,
              "The update feed is not usable: its package address is not an HTTPS address.");
    // The feed still carries the http address, but for another platform, so the missing package is
    // what gets reported.
    EXPECT_EQ(parse_feed(feed.dump(), "linux-aarch64").error().message,
              "The update feed is not usable: it has no package for linux-aarch64.");
}

TEST(UpdaterFeed, TakesTheMinimumVersionOnlyFromASignedFeed) {
    // A key id with bytes from 0x80 up, as real key ids have.
    const Signer release("\x8c\xff\x01RELE\x90");
    const Signer stranger("STRANGER");
    const std::string feed = R"({"version":"0.3.0","minVersion":"0.2.0"})";
    auto min = signed_min_version(release.settings(), feed, release.signature_file(feed));
    ASSERT_TRUE(min.ok()) << min.error().message;
    EXPECT_EQ(*min, "0.2.0");

    EXPECT_FALSE(signed_min_version(release.settings(), feed, stranger.signature_file(feed)).ok());
    // Reuses the signature of the original feed, so a raised minimum is refused although the
    // signing key is the right one.
    const std::string raised = R"({"version":"0.3.0","minVersion":"9.0.0"})";
    EXPECT_FALSE(signed_min_version(release.settings(), raised, release.signature_file(feed)).ok());

    const std::string without = R"({"version":"0.3.0"})";
    auto none = signed_min_version(release.settings(), without, release.signature_file(without));
    ASSERT_TRUE(none.ok());
    // A signed feed without minVersion is a success that holds no value, which callers have to
    // tell apart from a failed check.
    EXPECT_FALSE(none->has_value());
}

TEST(UpdaterFeed, TakesTheVersionFromThePackagesTrustedComment) {
    const Signer release("RELEASE1");
    const Signer stranger("STRANGER");
    // The version has to be a word of its own in the comment, in any place: "myversion:0.3.0" does
    // not count, nor does "latest", which is no version number. A leading v is dropped here too.
    const struct {
        const char* comment;
        std::optional<std::string> version;  // none: refused
    } cases[] = {
        {"timestamp:1 file:morvane.AppImage version:0.3.0", "0.3.0"},
        {"version:v1.2.3-rc.1 timestamp:1", "1.2.3-rc.1"},
        {"timestamp:1 file:morvane.AppImage", std::nullopt},
        {"timestamp:1 version:latest", std::nullopt},
        {"timestamp:1 myversion:0.3.0", std::nullopt},
    };
    for (const auto& c : cases) {
        auto version = signed_version(release.settings(), release.signature_file("pkg", true, c.comment));
        // Folds a refusal into nullopt, so one comparison covers both outcomes.
        EXPECT_EQ(version.ok() ? std::optional(*version) : std::nullopt, c.version) << c.comment;
    }
    EXPECT_FALSE(signed_version(release.settings(), stranger.signature_file("pkg", true, "version:9.0.0")).ok());
    // A trusted comment edited after signing no longer verifies.
    std::string edited = release.signature_file("pkg", true, "version:0.1.0");
    edited.replace(edited.find("version:0.1.0"), 13, "version:9.0.0");
    EXPECT_FALSE(signed_version(release.settings(), edited).ok());
}

std::string percent_encoded(std::string_view text) {
    std::string out;
    // Taken as unsigned char because isalnum is undefined for negative values, which bytes from
    // 0x80 up would be where char is signed. A "+" from base64 becomes %2B, so it can't be read as
    // a space in the query.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The check against a feed served on loopback: a feed naming a newer version over a package
// signed as an older one is refused, and one whose package is signed for it is offered.
TEST(UpdaterFeed, ACheckOffersOnlyTheVersionThePackageIsSignedFor) {
    const Signer release("RELEASE1");
    engine::testing::TestServer server;
    // Returns an address whose query carries the entire feed, which the server sends back as its
    // reply. Both architectures get the same entry, so the test works on either.
    const auto feed = [&](const std::string& version, const std::string& signed_as) {
        const Json entry = {{"url", "https://updates.test/m.AppImage"},
                            {"signature", base64(release.signature_file("pkg", true, "timestamp:1 version:" + signed_as))}};
        const Json text = {{"version", version}, {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}};
        return server.url("/reply?body=" + percent_encoded(text.dump()));
    };
    const struct {
        std::string endpoint;
        std::optional<std::string> error;  // none: offered as 99.1.0
    } cases[] = {
        {feed("99.0.0", "0.0.1"), "The update feed names version 99.0.0, but its package is signed as version 0.0.1."},
        {feed("99.1.0", "99.1.0"), std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TestApp app([&](AppContext& context) {
            context.updater = release.settings();
            // Has to follow the line above, which replaces the whole settings object, endpoints
            // included.
            context.updater.endpoints = {c.endpoint};
            context.updater.allow_http = true;
        });
        auto checked = app("plugin:updater|check").reply;
        if (c.error) {
            ASSERT_FALSE(checked.ok);
            EXPECT_EQ(checked.error, *c.error);
            continue;
        }
        ASSERT_TRUE(checked.ok) << checked.error;
        EXPECT_EQ(checked.value["version"], "99.1.0");
    }
}

}  // namespace
}  // namespace morvane::desktop::plugins
