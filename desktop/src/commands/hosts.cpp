/*
 * Works out which host each typed URL would reach and which variables decide it. url_hosts fills
 * the variables into a URL and reads its authority through host_of, while url_host_names searches
 * the URL as typed, because substitution would remove the very placeholders it looks for. Neither
 * command keeps anything between calls.
 */
#include "commands/hosts.hpp"

#include <algorithm>

#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>
#include <morvane/engine/substitute.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/engine/url_reader.hpp>

#include "lib/command_table.hpp"

namespace morvane::desktop::commands::hosts {

namespace {

std::optional<std::string> host_of(std::string_view written, const schema::TextMap& variables) {
    const std::string url = engine::substitute(engine::trim(written), variables);
    std::string text = url;
    // A gRPC target's own schemes name http and https, as its channel reads them.
    const std::string scheme = engine::ascii_lowercase(std::string_view(url).substr(0, 8));
    if (scheme.starts_with("grpc://") || scheme.starts_with("grpcs://")) {
        auto target = engine::protocol::grpc::grpc_target(url);
        if (!target) return std::nullopt;
        text = target->uri;
    }
    auto read = engine::read_url(text, engine::MissingScheme::Http);
    if (!read) return std::nullopt;
    // An unfilled placeholder decides nothing yet: its braces read as a host name.
    if (engine::written_authority(text).find("{{") != std::string_view::npos) return std::nullopt;
    return read->authority();
}

// The names of the {{name}} placeholders in `text`, with the spaces inside the braces left out.
std::vector<std::string_view> placeholders_in(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t open = text.find("{{"); open != std::string_view::npos; open = text.find("{{", open + 2)) {
        // "{{a}}.{{ b }}" gives "a" and "b"; an opening pair that is never closed ends the search.
        // The views point into `text`, which has to outlive them.
        const std::size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        out.push_back(engine::trim(text.substr(open + 2, close - open - 2)));
    }
    return out;
}

}  // namespace

std::vector<std::string> url_host_names(const std::vector<std::string>& urls, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& url : urls) {
        for (std::string_view used : placeholders_in(engine::written_authority(url))) {
            for (const std::string& name : names) {
                if (used == name && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
            }
        }
    }
    return out;
}

schema::Json url_hosts(const std::vector<std::string>& urls, const std::optional<schema::TextMap>& variables) {
    static const schema::TextMap none;
    schema::Json out = schema::Json::array();
    for (const std::string& url : urls) {
        auto host = host_of(url, variables ? *variables : none);
        // A refused URL still takes its place as null, so the answer lines up with `urls` by
        // position.
        out.push_back(host ? schema::Json(*host) : schema::Json(nullptr));
    }
    return out;
}

void register_commands(CommandTable& table) {
    table.sync("url_hosts", url_hosts, key<std::vector<std::string>>("urls"),
               key<std::optional<schema::TextMap>>("variables"));
    table.sync("url_host_names", url_host_names, key<std::vector<std::string>>("urls"),
               key<std::vector<std::string>>("names"));
}

}  // namespace morvane::desktop::commands::hosts
