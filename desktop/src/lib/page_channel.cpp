/*
 * Sends numbered messages to the page and opens the channel a call carries. On destruction the
 * close callback gets the number sent.
 */
#include "lib/page_channel.hpp"

namespace morvane::desktop {

PageChannel::~PageChannel() {
    if (close_) close_(id_, sent_);
}

bool PageChannel::send(const Json& message) {
    // Held across delivery so that numbers go out in order; a refused message leaves its number to
    // the next.
    std::lock_guard lock(mutex_);
    if (!deliver_ || !deliver_(id_, sent_, message)) return false;
    ++sent_;
    return true;
}

std::optional<std::uint64_t> channel_id(const Json& args) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(channel_key);
    // Parsed text gives unsigned numbers, values built in code signed ones; either names a channel.
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    // Read as unsigned, -1 would turn into 18446744073709551615.
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::uint64_t>();
}

Result<Channel> open_page_channel(const Call& call, std::string_view key) {
    // Both callbacks share ownership, so the channel outlives the call.
    if (call.channel && key == channel_key)
        return Channel([channel = call.channel](const Json& message) { return channel->send(message); },
                       [channel = call.channel] { return channel->unread(); });
    const auto* args = std::get_if<Json>(&call.payload);
    if (!args || !args->is_object() || !args->contains(key))
        return Error::format("command {} missing required key {}", call.command, key);
    // The key is present, but no channel came with the call for it.
    return Error("a channel is named by a number");
}

}  // namespace morvane::desktop
