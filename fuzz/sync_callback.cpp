// The sign-in listener's reader of the one request that reaches it on the loopback.
#include "commands/sync/callback.hpp"

#include "readers.hpp"

namespace morvane::fuzz::sync_callback_target {

MORVANE_FUZZ_TARGET(sync_callback) {
    auto token = morvane::desktop::commands::sync::callback_token(morvane::fuzz::text_of(data, size), "0123abcd");
    if (token) (void)token->size();
    return 0;
}

}  // namespace morvane::fuzz::sync_callback_target
