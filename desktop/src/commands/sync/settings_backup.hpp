#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "commands/sync/client.hpp"

// One backup of the page's settings in the cloud account, versioned like a document.
namespace morvane::desktop::commands::sync {

// The document without the default headers that carry credentials (Authorization, Cookie,
// API keys): a backup leaves the machine, and the page keeps secrets out of its settings.
Json without_credential_headers(Json doc);

boost::asio::awaitable<Result<Json>> sync_settings_fetch(Transfers& transfers);
boost::asio::awaitable<Result<std::int64_t>> sync_settings_backup(Transfers& transfers, Json doc);

}  // namespace morvane::desktop::commands::sync
