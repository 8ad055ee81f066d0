#pragma once

#include <optional>
#include <string>

#include "lib/app_config.hpp"
#include "plugins/minisign.hpp"

namespace morvane::desktop::plugins {

// One release as the update feed describes it for this platform.
struct FeedRelease {
    std::string version;
    std::string date;
    std::string notes;
    std::string url;
    std::string signature;  // the minisign signature file's text
};

// Reads the feed ({"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url",
// "signature"}}}); the signature is the signature file's text or its base64.
schema::Result<FeedRelease> parse_feed(std::string_view text, std::string_view platform);

// The package's bytes are accepted only with a signature by the built-in key.
schema::Result<void> verify_package(const UpdaterSettings& settings, std::string_view signature,
                                    std::string_view package);

// The version a package signature is for: the "version:" item of its trusted comment (as
// "timestamp:… file:… version:0.3.0"), which the signer vouches for. The feed's own "version" is
// not signed, so only this one is compared and offered; a signature without one is refused.
schema::Result<std::string> signed_version(const UpdaterSettings& settings, std::string_view signature);

// The feed's "minVersion" when the feed text carries a signature (the feed address with
// ".minisig") by the built-in key; nothing when it has none. The check answers it only then,
// so an unsigned claim never forces an update.
schema::Result<std::optional<std::string>> signed_min_version(const UpdaterSettings& settings, std::string_view feed,
                                                               std::string_view signature);

}  // namespace morvane::desktop::plugins
