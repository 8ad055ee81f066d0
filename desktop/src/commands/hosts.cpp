#include "commands/hosts.hpp"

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
    const std::size_t start = text.find("://");
    const std::string_view rest = std::string_view(text).substr(start == std::string::npos ? 0 : start + 3);
    if (rest.substr(0, rest.find_first_of("/?#")).find("{{") != std::string_view::npos) return std::nullopt;
    return read->authority();
}

}  // namespace

schema::Json url_hosts(const std::vector<std::string>& urls, const std::optional<schema::TextMap>& variables) {
    static const schema::TextMap none;
    schema::Json out = schema::Json::array();
    for (const std::string& url : urls) {
        auto host = host_of(url, variables ? *variables : none);
        out.push_back(host ? schema::Json(*host) : schema::Json(nullptr));
    }
    return out;
}

void register_commands(CommandTable& table) {
    table.sync("url_hosts", url_hosts, key<std::vector<std::string>>("urls"),
               key<std::optional<schema::TextMap>>("variables"));
}

}  // namespace morvane::desktop::commands::hosts
