// URLs and Locations as servers and documents write them: the first line is read as a URL, each
// further line resolved against it as a Location, and every result read back by the same reader.
#include <string>

#include <morvane/engine/url_reader.hpp>

#include "readers.hpp"

namespace morvane::fuzz::url_reader_target {

using namespace morvane::engine;

void read_back(const ReadUrl& url) {
    auto again = read_url(url.href());
    // What the reader writes it reads back as the same host and port.
    if (!again || again->host != url.host || again->port != url.port) __builtin_trap();
}

MORVANE_FUZZ_TARGET(url_reader) {
    std::string_view rest = morvane::fuzz::text_of(data, size);
    const std::size_t end = rest.find('\n');
    auto base = read_url(rest.substr(0, end), MissingScheme::Http);
    if (!base) return 0;
    read_back(*base);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    while (!rest.empty()) {
        const std::size_t stop = rest.find('\n');
        if (auto next = resolve_reference(*base, rest.substr(0, stop))) read_back(*next);
        (void)foreign_scheme(rest.substr(0, stop));
        (void)authority_problem(rest.substr(0, stop));
        (void)written_authority(rest.substr(0, stop));
        rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop + 1);
    }
    return 0;
}

}  // namespace morvane::fuzz::url_reader_target
