#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "commands/sync/client.hpp"

// One backup of the page's settings in the cloud account, versioned like a document.
namespace morvane::desktop::commands::sync {

// The document as a backup may carry it, with names of secrets and never their values: a backup
// leaves the machine. Every header, at any depth, whose name or value carries a credential is
// left out unless its value only refers to secrets by name; every other text loses the
// credentials the shared credential rule finds in it (a URL's password, a credential query
// parameter's value, a token, a key).
Json without_secrets(Json doc);

boost::asio::awaitable<Result<Json>> sync_settings_fetch(Transfers& transfers);
boost::asio::awaitable<Result<std::int64_t>> sync_settings_backup(Transfers& transfers, Json doc);

}  // namespace morvane::desktop::commands::sync
