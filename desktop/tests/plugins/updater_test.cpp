#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>

#include "plugins/updater.hpp"

namespace morvane::desktop::plugins {
namespace {

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string blake2b(std::string_view data) {
    unsigned char digest[64];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), size);
}

// A minisign key pair made for the test, with what the release process would produce.
struct Signer {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::string key_id;

    explicit Signer(std::string id) : key_id(std::move(id)) {
        EVP_PKEY* pkey = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &pkey);
        key.reset(pkey);
    }

    std::string sign(std::string_view data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        std::string sig(64, '\0');
        std::size_t size = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return sig;
    }

    UpdaterSettings settings() const {
        std::string pk(32, '\0');
        std::size_t size = pk.size();
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pk.data()), &size);
        std::string file = "untrusted comment: minisign public key\n" + base64("Ed" + key_id + pk) + "\n";
        return {{"https://updates.test/latest.json"}, base64(file)};
    }

    std::string signature_file(std::string_view package, bool prehashed = true,
                               std::string comment = "timestamp:1 file:morvane.AppImage") const {
        std::string sig = sign(prehashed ? blake2b(package) : std::string(package));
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
    EXPECT_EQ(release_info->version, "0.2.0");
    EXPECT_EQ(release_info->signature, sig);

    feed["platforms"]["linux-x86_64"]["url"] = "http://updates.test/m.AppImage";
    EXPECT_EQ(parse_feed(feed.dump(), "linux-x86_64").error().message,
              "The update feed is not usable: its package address is not an HTTPS address.");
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
    const std::string raised = R"({"version":"0.3.0","minVersion":"9.0.0"})";
    EXPECT_FALSE(signed_min_version(release.settings(), raised, release.signature_file(feed)).ok());

    const std::string without = R"({"version":"0.3.0"})";
    auto none = signed_min_version(release.settings(), without, release.signature_file(without));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace morvane::desktop::plugins
