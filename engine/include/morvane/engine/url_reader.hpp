#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <morvane/schema/result.hpp>

namespace morvane::engine {

// A URL of http, https, ws or wss as every road reads it: `host` and `port` are where it
// connects. The host is read by the browser's rules: a name in lower-case ASCII, an IPv4
// address in dotted decimal whatever form it was written in, an IPv6 address in brackets.
struct ReadUrl {
    std::string scheme;    // lower case
    std::string userinfo;  // as written; empty when none
    std::string host;
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string tail;                   // path, query and fragment; the path starts with "/"

    std::uint16_t effective_port() const;
    // host[:port], as a card shows it and a Host header carries it.
    std::string authority() const;
    // The host without the brackets of an IPv6 address, as a name lookup takes it.
    std::string bare_host() const;
    std::string href() const;
};

// A typed URL without a scheme ("127.0.0.1:8080/x", "example.com") is taken as http.
enum class MissingScheme { Refuse, Http };

// Refuses an authority holding "\", white space, a control character or a second "@", a host
// the browser's host reader refuses, and a port that is not a number up to 65535.
schema::Result<ReadUrl> read_url(std::string_view text, MissingScheme missing = MissingScheme::Refuse);

// The authority of a URL as written, before any variable fills it, delimited as `read_url`
// delimits it (a scheme of any name, its slashes, up to "/", "?" or "#"); empty without one.
std::string_view written_authority(std::string_view text, MissingScheme missing = MissingScheme::Http);

// A URL of any scheme, or an authority alone, as a text names it (a proxy's, say): its user
// part, which may hold a password or a token, shown as "•••" ("http://•••@proxy:3128"). The
// error texts of the URL readers show an authority so too.
std::string userinfo_hidden(std::string_view url);

// A URI reference (a Location, say) resolved against `base` by the browser's rules for these
// schemes: "127.0.0.1:8080/x" and "http:x@host/y" are paths on the base's host.
// A reference naming another scheme is refused, with that scheme named.
schema::Result<ReadUrl> resolve_reference(const ReadUrl& base, std::string_view reference);

// The scheme a reference names, when it names one that is not http, https, ws or wss.
std::optional<std::string> foreign_scheme(std::string_view reference);

// For a URL of any scheme ("socks5://..."), why its authority is refused by the rule above.
std::optional<std::string> authority_problem(std::string_view url);

// A host name in UTF-8 in the ASCII form name lookups take ("xn--bcher-kva"), whatever the
// process locale; none when IDNA refuses it.
std::optional<std::string> ascii_domain(const std::string& name);

// The browser's host reader: percent-decoded, IDNA to ASCII, IPv4 numbers in any base, IPv6.
schema::Result<std::string> read_host(std::string_view host);

}  // namespace morvane::engine
