// The sign-in listener's reader of the one request that reaches it on the loopback.
#include "commands/sync/callback.hpp"

#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto token = morvane::desktop::commands::sync::callback_token(morvane::fuzz::text_of(data, size), "0123abcd");
    if (token) (void)token->size();
    return 0;
}
