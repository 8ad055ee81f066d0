/*
 * Turns the text of pasted curl commands into requests, the secrets they need, and notes on what
 * could not be carried over. parse_curl splits the text into words, group_commands cuts those into
 * commands, and read_command folds the options into one CommandState per --next section. A section
 * is read to its end before build_request runs, because a later option can change what an earlier
 * one means, as -G does to a -d before it. build_request then gets its own copy of the state for
 * each URL and decides target, body, method, headers and credentials in that order. Anything
 * dropped on the way goes into the state's notes, which end up in the result under the request's
 * name.
 */
#include "morvane/engine/import/curl.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "curl_globs.hpp"
#include "curl_options.hpp"
#include "morvane/engine/base64.hpp"
#include "morvane/engine/header_check.hpp"
#include "morvane/engine/import/helpers.hpp"
#include "morvane/engine/import/secrets.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/engine/url_reader.hpp"
#include "morvane/schema/slug.hpp"

namespace morvane::engine::import {

namespace {

using schema::Body;
using schema::BodyKind;
using schema::BodyPart;
using schema::BodyPartKind;
using schema::HttpMethod;
using schema::Request;

// Compares the whole word, so a path such as "/usr/bin/curl" does not match.
bool is_command_word(std::string_view word) {
    return equals_ignoring_ascii_case(word, "curl") || equals_ignoring_ascii_case(word, "curl.exe");
}

// Returns the words of each command without the "curl" word itself. The words $, curl, A,
// separator, jq, .x, curl, B give two commands, {A} and {B}: the separator switches to another
// program, whose words are dropped until the next curl.
std::vector<std::vector<std::string>> group_commands(std::vector<std::string> words) {
    std::vector<std::vector<std::string>> commands;
    std::size_t first = 0;
    if (!words.empty()) {
        // A prompt is removed only when curl follows it. Alone it is skipped through first; glued
        // to the word it is erased, so that "$curl" passes is_command_word in the loop below.
        if (words[0] == "$" && words.size() > 1 && is_command_word(words[1])) first = 1;
        else if (words[0].starts_with('$') && is_command_word(std::string_view(words[0]).substr(1)))
            words[0].erase(0, 1);
    }
    // After a separator the words are another program's until the next curl.
    bool other_program = false;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (words[i] == command_separator) {
            // A separator does not close the current command by itself: if no curl follows, the
            // words after it are simply ignored.
            other_program = true;
        } else if (is_command_word(words[i])) {
            // A curl word opens a new command even with no separator before it, and one followed
            // by nothing leaves an empty list.
            commands.emplace_back();
            other_program = false;
        } else if (!other_program) {
            // Words that come before a curl word open a command of their own, so options pasted
            // without the leading "curl" are still read.
            if (commands.empty()) commands.emplace_back();
            commands.back().push_back(std::move(words[i]));
        }
    }
    return commands;
}

// What an option does to a CommandState. Several long names may share one effect.
// CommandState::apply handles the options that read a value and apply_switch those that do not,
// while Next is acted on in read_command, because it starts another state.
enum class Effect {
    None,
    Method,
    Header,
    Data,        // -d, --data-ascii: "@file" reads the file without its line breaks
    DataRaw,     // --data-raw: taken as written
    DataBinary,  // "@file" reads the file as it is
    DataUrlencode,
    Json,
    Form,
    FormString,
    Get,
    Head,
    Cookie,
    UserAgent,
    Referer,
    Url,
    Upload,
    User,
    Bearer,
    Next,
    GlobOff,
    OtherAuth,  // an auth scheme other than basic, for the credentials of -u
    Noted,      // changes what curl sends, and a request cannot carry it
    // As Noted, with a value that can hold a password: the notes reach a toast and an agent.
    NotedProxy,        // a proxy URL, with perhaps a user part
    NotedCredentials,  // user:password, file:password
};

// Matches exactly and with regard to case, so callers pass the long name from the option table,
// not what the user typed. An option that is missing here gets None: read_command still consumes
// its value, so the value is not mistaken for a URL, and nothing else happens.
Effect effect_of(std::string_view long_name) {
    static constexpr std::pair<std::string_view, Effect> effects[] = {
        {"request", Effect::Method},
        {"header", Effect::Header},
        {"data", Effect::Data},
        {"data-ascii", Effect::Data},
        {"data-raw", Effect::DataRaw},
        {"data-binary", Effect::DataBinary},
        {"data-urlencode", Effect::DataUrlencode},
        {"json", Effect::Json},
        {"form", Effect::Form},
        {"form-string", Effect::FormString},
        {"get", Effect::Get},
        {"head", Effect::Head},
        {"cookie", Effect::Cookie},
        {"user-agent", Effect::UserAgent},
        {"referer", Effect::Referer},
        {"url", Effect::Url},
        {"upload-file", Effect::Upload},
        {"user", Effect::User},
        {"oauth2-bearer", Effect::Bearer},
        {"next", Effect::Next},
        {"globoff", Effect::GlobOff},
        {"digest", Effect::OtherAuth},
        {"ntlm", Effect::OtherAuth},
        {"ntlm-wb", Effect::OtherAuth},
        {"negotiate", Effect::OtherAuth},
        {"anyauth", Effect::OtherAuth},
        {"proxy", Effect::NotedProxy},
        {"preproxy", Effect::NotedProxy},
        {"proxy-user", Effect::NotedCredentials},
        {"socks4", Effect::NotedProxy},
        {"socks4a", Effect::NotedProxy},
        {"socks5", Effect::NotedProxy},
        {"socks5-hostname", Effect::NotedProxy},
        {"cert", Effect::NotedCredentials},
        {"key", Effect::Noted},
        {"aws-sigv4", Effect::Noted},
        {"range", Effect::Noted},
        {"url-query", Effect::Noted},
        {"time-cond", Effect::Noted},
        {"config", Effect::Noted},
        {"resolve", Effect::Noted},
        {"connect-to", Effect::Noted},
        {"request-target", Effect::Noted},
        {"unix-socket", Effect::Noted},
        {"abstract-unix-socket", Effect::Noted},
        {"netrc", Effect::Noted},
        {"netrc-file", Effect::Noted},
        {"netrc-optional", Effect::Noted},
    };
    // A linear search is enough: the table is small and is consulted once per option.
    for (const auto& [name, effect] : effects)
        if (name == long_name) return effect;
    return Effect::None;
}

// A noted value as the notes may show it: a proxy's user part, or what follows the first ":" of
// user:password and file:password, masked.
std::string without_password(std::string_view value, bool proxy) {
    // For the other kind, "alice:pw" becomes "alice:•••", and a value without a colon is shown
    // whole.
    if (proxy) return userinfo_hidden(value);
    const std::size_t cut = value.find(':');
    return cut == std::string_view::npos ? std::string(value) : fmt::format("{}:•••", value.substr(0, cut));
}

// The default, no effect and no value, is also the answer for a name that resolves to nothing.
struct Resolved {
    Effect effect = Effect::None;
    bool takes_value = false;
};

// A long name as curl matches it: exactly, then as the unique option it abbreviates, both
// without regard to letter case. Anything else, "--no-" forms and ambiguous abbreviations
// included, reads no value.
Resolved resolve_long(std::string_view name) {
    // Counts the options the name could abbreviate and remembers the last one. The count matters
    // more than the pointer, since hit is also set when the abbreviation is ambiguous.
    const auto options = detail::curl_options();
    const detail::CurlOption* hit = nullptr;
    int hits = 0;
    for (const auto& option : options) {
        if (equals_ignoring_ascii_case(option.long_name, name)) {
            // An exact match resets the count to 1, whatever prefixes were counted before it.
            // Without this, "head" would be ambiguous in a table that also has "header".
            hit = &option;
            hits = 1;
            break;
        }
        if (option.long_name.size() > name.size() &&
            equals_ignoring_ascii_case(option.long_name.substr(0, name.size()), name)) {
            hit = &option;
            ++hits;
        }
    }
    // An empty name, as in the word "--=x", is a prefix of every long name and must not resolve,
    // whatever the count says.
    if (hits == 1 && !name.empty()) return {effect_of(hit->long_name), hit->takes_value};
    return {};
}

// A long name curl matches to an option, its "--no-" form included; curl refuses any other.
bool known_long(std::string_view name) {
    const auto starts = [](std::string_view long_name, std::string_view part) {
        return long_name.size() >= part.size() && equals_ignoring_ascii_case(long_name.substr(0, part.size()), part);
    };
    // More than three characters are required, so that "no-" with nothing behind it does not count
    // as the negation of every option.
    const bool negated = name.size() > 3 && equals_ignoring_ascii_case(name.substr(0, 3), "no-");
    for (const auto& option : detail::curl_options())
        if (starts(option.long_name, name) || (negated && starts(option.long_name, name.substr(3)))) return true;
    return false;
}

// Letter case matters here, unlike for long names: curl gives -d and -D different meanings. The
// result is null for an unknown letter.
const detail::CurlOption* find_short(char letter) {
    for (const auto& option : detail::curl_options())
        if (option.short_name == letter) return &option;
    return nullptr;
}

// --data-urlencode's encoding in curl 7.88: unreserved characters stay, a space is "+". A
// variable reference the shell expanded stays readable, to be filled in at the send.
std::string urlencoded(std::string_view text) {
    // Escapes the text between variable references and copies the references through: "a b{{X}}c
    // d" becomes "a+b{{X}}c+d".
    std::string out;
    while (!text.empty()) {
        const auto open = text.find("{{");
        // When there is no opening "{{", close takes over npos, so the single test below covers
        // both a missing start and a missing end. The remaining text is then escaped whole, lone
        // braces included.
        const auto close = open == std::string_view::npos ? open : text.find("}}", open + 2);
        if (close == std::string_view::npos) {
            out += form_escape(text, "-._~");
            break;
        }
        out += form_escape(text.substr(0, open), "-._~");
        out += text.substr(open, close + 2 - open);
        // Continues behind the closing braces, so a text with several references keeps each of
        // them.
        text.remove_prefix(close + 2);
    }
    return out;
}

// curl 7.88 writes the escapes of the data -G puts in the query with lower-case hex digits.
std::string escapes_in_lower_case(std::string text) {
    // Lowers the digits of complete escapes only: "A%2F" becomes "A%2f", with the first A
    // untouched. The percent sign in "100%" has no two hex digits after it and stays as it is.
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '%' || !hex(text[i + 1]) || !hex(text[i + 2])) continue;
        for (std::size_t k = i + 1; k <= i + 2; ++k)
            if (text[k] >= 'A' && text[k] <= 'F') text[k] = static_cast<char>(text[k] - 'A' + 'a');
        // Steps over the two digits just handled; the loop's own increment then moves past the
        // escape.
        i += 2;
    }
    return text;
}

// Removes the characters without putting anything in their place, so "a\r\nb" becomes "ab".
std::string without_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// The content type curl gives a file part from the file's extension.
std::optional<std::string> guessed_part_type(std::string_view path) {
    // The comparison is made on a lower-cased path, so "Photo.JPG" is image/jpeg. A path that
    // consists of nothing but an extension gets no type, and neither does an extension that is not
    // listed; add_form then leaves the part untyped.
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".gif", "image/gif"},       {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
        {".png", "image/png"},       {".svg", "image/svg+xml"},    {".txt", "text/plain"},
        {".htm", "text/html"},       {".html", "text/html"},       {".pdf", "application/pdf"},
        {".xml", "application/xml"},
    };
    const std::string lowered = ascii_lowercase(path);
    for (const auto& [extension, type] : types)
        if (lowered.size() > extension.size() && lowered.ends_with(extension)) return std::string(type);
    return std::nullopt;
}

// One word of a form value as curl reads it: a quoted word ends at its closing quote (a
// backslash escapes a quote or a backslash), any other at the next ";".
std::string form_word(std::string_view& rest) {
    // Takes the word off the front of rest and leaves rest either empty or starting at a ";",
    // which is what the parameter loop of add_form relies on. From "a;b" in quotes followed by
    // ;type=x it returns a;b and leaves ;type=x.
    std::string word;
    if (rest.starts_with('"')) {
        std::size_t i = 1;
        for (; i < rest.size() && rest[i] != '"'; ++i) {
            // Skips the backslash so that the character after it is taken literally. Before any
            // other character the backslash is kept, so \n stays two characters.
            if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\')) ++i;
            word += rest[i];
        }
        // With no closing quote i is already at the end and i + 1 would go past it, hence the min.
        rest.remove_prefix(std::min(rest.size(), i + 1));
        // Text between the closing quote and the next ";" is dropped. When there is no ";", find
        // returns npos and min turns that into the rest of the text.
        rest.remove_prefix(std::min(rest.size(), rest.find(';')));
        return word;
    }
    const auto semi = rest.find(';');
    word = std::string(rest.substr(0, semi));
    rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi);
    return word;
}

// What one command's words say, gathered before the request is built.
struct CommandState {
    // One -d style option. It holds either its text or a file path; build_request reads the file
    // later, because a file that stands alone can become the request's body file without being
    // copied into it.
    struct Piece {
        std::string text;
        bool json = false;
        std::optional<std::string> file;  // a path inside the project, its content not read yet
        bool keep_line_breaks = true;
    };

    // Each URL the command names, in order: curl sends the same options to each.
    std::vector<std::string> urls;
    // Empty while the options are read. parse_curl sets it on the copy it hands to build_request.
    std::optional<std::string> url;  // the one a request is built for
    // What -X named. When it is empty, build_request derives the method from the other options.
    std::optional<HttpMethod> method;
    bool head = false;
    // Names keep the letter case the command used, so look them up with header_value rather than
    // by key.
    schema::TextMap headers;
    std::vector<Piece> data;
    bool had_data = false;  // data was given, even when none of it could be carried
    bool json = false;
    std::vector<BodyPart> parts;
    // Each -T in order; curl pairs them with the URLs in order.
    struct Upload {
        std::optional<std::string> path;  // nothing when its file cannot be carried
        std::string name;
    };
    // An upload that cannot be carried still takes its place here, since the position is what ties
    // a file to its URL.
    std::vector<Upload> upload_list;
    bool uploads = false;  // the request's URL has a -T, even when its file could not be carried
    std::optional<std::string> upload;
    std::string upload_name;
    bool get = false;
    bool globoff = false;
    // One entry per -b; build_request joins them into a single Cookie header.
    std::vector<std::string> cookies;
    // Either "name:password" or a name alone, which apply_credentials treats as a password still
    // to be supplied.
    std::optional<std::string> user;
    bool user_from_url = false;
    // The option as the user wrote it, kept for the text of the note.
    std::optional<std::string> other_auth;
    std::optional<std::string> bearer;
    std::vector<std::string> notes;  // each without the request's name in front
    // Borrowed, not owned. read_command sets it on every state it creates; placed and content_of
    // dereference it without a check, as does build_request when a piece names a file.
    const ProjectFiles* files = nullptr;

    // A path an option names, inside the project, or nothing (with its note) when it leads out.
    std::optional<std::string> placed(std::string_view path) {
        auto inside = files->place(path);
        if (!inside) notes.push_back(ProjectFiles::outside_note(path));
        return inside;
    }

    // Reads the file at once, for callers that need its text while the options are read. Both ways
    // to fail have already left a note, so a caller just stops when it gets nothing.
    std::optional<std::string> content_of(std::string_view path) {
        auto inside = placed(path);
        if (!inside) return std::nullopt;
        auto text = files->read(*inside);
        if (!text) {
            notes.push_back(fmt::format("{} could not be read, so it was left out: {}", path, text.error().message));
            return std::nullopt;
        }
        return std::move(*text);
    }

    // Expects the value with its "@" already removed. True means the option has been dealt with:
    // the note is written and the caller returns.
    bool from_standard_input(std::string_view option, std::string_view value) {
        if (value != "-") return false;
        notes.push_back(fmt::format("`{} @-` reads standard input, which an import cannot carry; it was left out", option));
        return true;
    }

    void set_header(std::string_view line) {
        // "Name:" sends nothing (it only removes a header curl adds itself) and "Name;" sends
        // the header empty, as curl reads them.
        const auto colon = line.find(':');
        // "X-Empty;" has no colon and is kept with an empty value. A lone ";" is too short to hold
        // a name, and a line with neither mark adds no header.
        if (colon == std::string::npos) {
            const std::string_view name = trim(line);
            if (name.size() > 1 && name.back() == ';') keep_header(trim(name.substr(0, name.size() - 1)), "");
            return;
        }
        const std::string_view value = trim(line.substr(colon + 1));
        if (!value.empty()) keep_header(trim(line.substr(0, colon)), value);
    }

    // One that would end its line at the send is left out here, with a note.
    void keep_header(std::string_view name, std::string_view value) {
        if (auto problem = written_header_problem(name, value)) {
            notes.push_back(left_out_header_note(*problem));
            return;
        }
        // A later header with the same spelling replaces the earlier one.
        headers[std::string(name)] = std::string(value);
    }

    void add_data(std::string_view option, std::string value, Effect effect) {
        // Set before anything can fail: the method is POST even if the file turns out to lie
        // outside the project.
        had_data = true;
        // --data-raw is the one data option for which a leading "@" is plain text.
        const bool reads_file = effect != Effect::DataRaw && value.starts_with('@');
        if (!reads_file) {
            data.push_back({std::move(value), effect == Effect::Json, std::nullopt, true});
            return;
        }
        const std::string_view path = std::string_view(value).substr(1);
        if (from_standard_input(option, path)) return;
        // Records the path without reading the file. Only the Data effect loses line breaks;
        // --data-binary and --json keep the content as it is.
        if (auto inside = placed(path))
            data.push_back({"", effect == Effect::Json, std::move(inside), effect != Effect::Data});
    }

    void add_text(std::string text) { data.push_back({std::move(text), false, std::nullopt, true}); }

    // Handles the forms content, =content, name=content, @file and name@file. The name is copied
    // unencoded and only the part after the mark is encoded, so "q=a b" becomes "q=a+b" and "=a b"
    // becomes "a+b".
    void add_urlencoded(std::string_view option, std::string_view value) {
        had_data = true;
        // Whichever mark comes first decides: "q=a@b" is the text a@b under the name q, while
        // "q@b" reads the file b.
        const auto mark = value.find_first_of("=@");
        if (mark != std::string_view::npos && value[mark] == '@') {
            const std::string_view path = value.substr(mark + 1);
            if (from_standard_input(option, path)) return;
            // The file is read now rather than recorded as a path, since what is sent is its
            // encoded text and not its bytes.
            auto content = content_of(path);
            if (!content) return;
            const std::string_view name = value.substr(0, mark);
            add_text(name.empty() ? urlencoded(*content) : std::string(name) + "=" + urlencoded(*content));
        } else if (mark != std::string_view::npos) {
            const std::string_view name = value.substr(0, mark);
            if (value.find("{{", mark) != std::string_view::npos)
                notes.push_back(fmt::format("`{} {}` reads a variable, which the request sends as the environment holds it, "
                                            "where curl sends the shell's value form-encoded",
                                            option, value));
            const std::string encoded = urlencoded(value.substr(mark + 1));
            add_text(name.empty() ? encoded : std::string(name) + "=" + encoded);
        } else {
            add_text(urlencoded(value));
        }
    }

    // Adds one part per option, so a repeated name gives several parts. A value without "=" adds
    // nothing.
    void add_form(std::string_view value, bool literal) {
        const auto eq = value.find('=');
        if (eq == std::string_view::npos) return;
        had_data = true;
        BodyPart part;
        part.name = std::string(trim(value.substr(0, eq)));
        std::string_view rest = value.substr(eq + 1);
        // For --form-string the characters "@", "<" and ";" have no meaning, so the value is taken
        // before they are looked at.
        if (literal) {
            part.value = std::string(rest);
            parts.push_back(std::move(part));
            return;
        }
        // "@" attaches the file itself as a file part, while "<" uses the file's content as the
        // value of a text part.
        const bool file = rest.starts_with('@');
        const bool content_file = rest.starts_with('<');
        if (file || content_file) rest.remove_prefix(1);
        const std::string word = form_word(rest);
        // Reads the parameters behind the word. form_word leaves rest empty or at a ";", so each
        // round starts at a parameter and the loop ends with the text.
        while (rest.starts_with(';')) {
            rest.remove_prefix(1);
            while (rest.starts_with(' ')) rest.remove_prefix(1);
            const auto at = rest.find('=');
            const auto semi = rest.find(';');
            // The next "=" belongs to a later parameter, or there is none, so this one has no
            // value and is skipped. In ";foo;type=text/plain" the first round drops foo and the
            // second reads the type.
            if (at == std::string_view::npos || (semi != std::string_view::npos && semi < at)) {
                rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi);
                continue;
            }
            const std::string key = ascii_lowercase(trim(rest.substr(0, at)));
            rest.remove_prefix(at + 1);
            // Goes through form_word again, so a quoted file name may contain a ";".
            std::string param = form_word(rest);
            if (key == "type") part.contentType = std::string(trim(param));
            else if (key == "filename") part.fileName = std::move(param);
        }
        if (file) {
            // A path outside the project drops the whole part, but had_data is already set and the
            // method stays POST.
            auto inside = placed(trim(word));
            if (!inside) return;
            part.kind = BodyPartKind::File;
            // A type the command gives takes precedence over the one guessed from the extension.
            if (!part.contentType) part.contentType = guessed_part_type(*inside);
            part.filePath = std::move(inside);
        } else if (content_file) {
            auto content = content_of(trim(word));
            if (!content) return;
            part.value = std::move(*content);
            // Only file parts keep a file name, so one given for a text part is discarded.
            part.fileName.reset();
        } else {
            part.value = word;
            part.fileName.reset();
        }
        parts.push_back(std::move(part));
    }

    // Feeds each non-blank line of the file to set_header, so the rules for "Name:" and "Name;"
    // hold there too.
    void add_header_file(std::string_view option, std::string_view path) {
        if (from_standard_input(option, path)) return;
        auto content = content_of(path);
        if (!content) return;
        std::string_view rest = *content;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // Files with CRLF line ends leave a "\r" before the "\n" the line was cut at.
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!trim(line).empty()) set_header(line);
            // The last line may have no line break; rest is then emptied, which ends the loop.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    }

    // Applies an option that reads a value. Repeated options either add up, as data, headers,
    // cookies and URLs do, or replace the earlier value, as the method, user and bearer token do.
    void apply(Effect effect, std::string_view option, std::string value) {
        switch (effect) {
        case Effect::None:
        case Effect::Get:
        case Effect::Head:
        case Effect::Next:
        case Effect::GlobOff:
        case Effect::OtherAuth:
            break;
        case Effect::Method:
            method = parse_method(value);
            break;
        case Effect::Header:
            // "-H @file" reads headers from a file; other values are one header line.
            if (value.starts_with('@')) add_header_file(option, std::string_view(value).substr(1));
            else set_header(value);
            break;
        case Effect::Data:
        case Effect::DataRaw:
        case Effect::DataBinary:
            add_data(option, std::move(value), effect);
            break;
        case Effect::Json:
            json = true;
            add_data(option, std::move(value), effect);
            break;
        case Effect::DataUrlencode:
            add_urlencoded(option, value);
            break;
        case Effect::Form:
        case Effect::FormString:
            add_form(value, effect == Effect::FormString);
            break;
        case Effect::Cookie:
            // curl takes a value with "=" as the cookies themselves and one without it as the name
            // of a cookie file.
            if (value.find('=') != std::string::npos)
                cookies.push_back(std::move(value));
            else
                notes.push_back(fmt::format("`{} {}` reads cookies from a file, which an import does not carry; it was left out",
                                            option, value));
            break;
        case Effect::UserAgent:
            headers["User-Agent"] = std::move(value);
            break;
        case Effect::Referer:
            headers["Referer"] = std::move(value);
            break;
        case Effect::Url:
            urls.push_back(std::move(value));
            break;
        case Effect::Upload:
            if (value == "-" || value == ".") {
                notes.push_back(fmt::format("`{} {}` reads standard input, which an import cannot carry; it was left out",
                                            option, value));
                // The empty entry keeps the numbering: with "-T - -T b.txt" the file b.txt must
                // still go to the second URL.
                upload_list.push_back({});
                break;
            }
            // The name is the last component of the path, "a.txt" for "dir/a.txt". It is kept even
            // when placed returns nothing, because it can still become part of the URL.
            upload_list.push_back({placed(value), std::filesystem::path(value).filename().string()});
            break;
        case Effect::User:
            user = std::move(value);
            break;
        case Effect::Bearer:
            bearer = std::move(value);
            break;
        case Effect::Noted:
            notes.push_back(fmt::format("`{} {}` is not carried into the request", option, credentials_masked(value)));
            break;
        case Effect::NotedProxy:
        case Effect::NotedCredentials:
            notes.push_back(fmt::format("`{} {}` is not carried into the request", option,
                                        without_password(value, effect == Effect::NotedProxy)));
            break;
        }
    }

    // Applies an option without a value. Effects not named here change nothing, so a harmless
    // switch such as -s leaves no note.
    void apply_switch(Effect effect, std::string_view option) {
        if (effect == Effect::Get) get = true;
        else if (effect == Effect::Head) head = true;
        else if (effect == Effect::OtherAuth) other_auth = std::string(option);
        else if (effect == Effect::GlobOff) globoff = true;
        else if (effect == Effect::Noted || effect == Effect::NotedProxy || effect == Effect::NotedCredentials)
            notes.push_back(fmt::format("`{}` is not carried into the request", option));
    }
};

// Recognises shell operators left among a command's words, which read_command would otherwise take
// for URLs.
bool is_separator(std::string_view word) { return word == ";" || word == "|" || word == "&&" || word == "||"; }

// One command's words; `--next` ends one request's options and starts the next one's.
std::vector<CommandState> read_command(std::vector<std::string>& words, const ProjectFiles& files) {
    // There is at least one state from the start, so states.back() is valid throughout, also for a
    // command without words.
    std::vector<CommandState> states(1);
    states.back().files = &files;
    auto next_request = [&] {
        states.emplace_back();
        states.back().files = &files;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        // This reference is valid only until next_request, because growing the vector can move its
        // elements. The long-option branch does not touch it after that call, and the short-option
        // loop goes through states.back() instead.
        CommandState& state = states.back();
        std::string& word = words[i];
        const bool last = i + 1 == words.size();
        // A lone "-" does not get in here; it reaches the short-option branch, whose loop has no
        // letters to look at.
        if (word.starts_with("--") && word.size() > 2) {
            // The first "=" separates name and value, so "--data=a=b" is the option --data with
            // the value a=b.
            const auto eq = word.find('=');
            const std::string option = word.substr(0, eq);
            const Resolved resolved = resolve_long(std::string_view(option).substr(2));
            if (!known_long(std::string_view(option).substr(2)))
                state.notes.push_back(fmt::format("`{}` is not an option curl knows, so curl refuses the command; the "
                                                  "request was read without it",
                                                  option));
            if (resolved.effect == Effect::Next) {
                next_request();
            } else if (!resolved.takes_value) {
                state.apply_switch(resolved.effect, option);
            } else if (eq != std::string::npos) {
                state.apply(resolved.effect, option, word.substr(eq + 1));
            } else if (!last) {
                // The next word is the value even if it starts with "-". Advancing i keeps it from
                // being read again as an option or a URL.
                state.apply(resolved.effect, option, std::move(words[++i]));
            } else if (resolved.effect == Effect::Url) {
                // A closing --url without its value discards the URLs gathered in this section, so
                // no request is built from it.
                state.urls.clear();
            }
        } else if (word.starts_with('-')) {
            // Short options group as curl groups them: switches may be followed by more
            // letters, and the first letter that reads a value takes the rest of the word, or
            // the next word when nothing of this one is left.
            for (std::size_t k = 1; k < word.size(); ++k) {
                // In "-sXPOST" the s is a switch and the loop goes on; X reads a value and takes
                // POST, the rest of the word. An unknown letter is passed over.
                const detail::CurlOption* option = find_short(word[k]);
                if (!option) continue;
                const Effect effect = effect_of(option->long_name);
                const std::string name = std::string("-") + word[k];
                if (effect == Effect::Next) {
                    next_request();
                    // The letters behind a next option in the same word are not read.
                    break;
                }
                if (!option->takes_value) {
                    states.back().apply_switch(effect, name);
                    continue;
                }
                if (k + 1 < word.size()) states.back().apply(effect, name, word.substr(k + 1));
                else if (i + 1 < words.size()) states.back().apply(effect, name, std::move(words[++i]));
                // The letter that reads a value ends the word, even when no value was left to
                // take.
                break;
            }
        } else if (!is_separator(word)) {
            state.urls.push_back(std::move(word));
        }
    }
    return states;
}

// Needed because the map holds names as they were typed: a command may say "content-type" where
// the code asks for another spelling.
std::optional<std::string> header_value(const schema::TextMap& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (equals_ignoring_ascii_case(key, name)) return value;
    return std::nullopt;
}

// The name of a text that is one variable reference and nothing else, {{NAME}}.
std::optional<std::string> whole_variable(std::string_view text) {
    // Five characters is the shortest reference, one character between the braces, as in {{A}}.
    if (text.size() < 5 || !text.starts_with("{{") || !text.ends_with("}}")) return std::nullopt;
    const std::string_view name = text.substr(2, text.size() - 4);
    // Braces inside mean there is more than one reference: {{A}}{{B}} starts and ends correctly,
    // but its middle is A}}{{B.
    if (name.find_first_of("{}") != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

// A credential the store refused stays in the request as curl sends it: a value never leaves a
// request before it is kept elsewhere.
void send_as_written(CommandState& state, Request& request, std::string authorization, const ImportSecrets& secrets) {
    // Expects the complete header value, scheme included, and starts from a fresh AuthRef so that
    // no inline auth stands beside the injected header.
    request.auth = schema::AuthRef{};
    request.auth->inject = schema::AuthInject{schema::InjectTarget::Header, "Authorization", std::move(authorization)};
    state.notes.push_back(fmt::format("the credentials of {} stay in the request as written: their secret could not be "
                                      "stored ({})",
                                      state.user ? "-u" : "--oauth2-bearer", secrets.refusal()));
}

// Turns -u, the URL's user part or --oauth2-bearer into the request's auth. The request's headers
// must already be in place, since an Authorization header there ends the matter. When both a user
// and a bearer token are set, the user is taken.
void apply_credentials(CommandState& state, Request& request, ImportSecrets& secrets) {
    if (!state.user && !state.bearer) return;
    // A header the command sets itself is what curl sends.
    if (header_value(request.headers, "authorization")) return;
    schema::InlineAuth auth;
    if (state.user) {
        // Basic would be the wrong scheme for these credentials, so the request gets no auth at
        // all and a note says why.
        if (state.other_auth) {
            state.notes.push_back(fmt::format("`{}` authentication is not supported, so the credentials of -u were left out",
                                              *state.other_auth));
            return;
        }
        // A password may contain colons, so the first one is the cut: "bob:a:b" is the user bob
        // with the password a:b.
        const auto colon = state.user->find(':');
        // The shell expands ${NAME} and $NAME before curl reads them: the user name reads the
        // variable, and a password that is one names the secret to add.
        const std::string username = state.user->substr(0, colon);
        auth.scheme = schema::InlineAuthScheme::Basic;
        auth.username = username;
        // The braces are stripped only for the secret's name: the user {{USER}} is slugged as
        // USER, while auth.username keeps the reference. An empty user name falls back to "user".
        std::string plain = username;
        replace_all(plain, "{{", "");
        replace_all(plain, "}}", "");
        const std::string base = "curl-basic-" + schema::slug(plain.empty() ? "user" : plain);
        const std::string password = colon == std::string::npos ? "" : state.user->substr(colon + 1);
        if (colon == std::string::npos) {
            // Nothing is stored here: the auth refers to a secret that does not exist yet, and the
            // note asks for it.
            auth.valueRef = base;
            state.notes.push_back(fmt::format(
                "curl would ask for the password of `{}`; add it as the project secret `{}`", username, base));
        } else if (const auto variable = whole_variable(password)) {
            // The variable's own name becomes the secret's name, instead of one made from the user
            // name.
            auth.valueRef = *variable;
            state.notes.push_back(fmt::format(
                "the password of -u is the shell variable `${}`; add its value as the project secret `{}`", *variable, *variable));
        } else if (password.find("{{") != std::string::npos) {
            auth.valueRef = base;
            state.notes.push_back(fmt::format(
                "the password of -u reads shell variables; add what it stands for as the project secret `{}`", base));
        } else {
            const auto kept = secrets.keep(base, password);
            if (!kept) return send_as_written(state, request, "Basic " + base64(username + ":" + password), secrets);
            // The reference uses the name keep returned, not the one that was proposed.
            auth.valueRef = *kept;
            if (state.user_from_url)
                state.notes.push_back(fmt::format(
                    "the user and password of the URL became the request's inline auth, the password kept as the "
                    "project secret `{}`",
                    auth.valueRef));
        }
    } else {
        auth.scheme = schema::InlineAuthScheme::Bearer;
        const auto kept = secrets.keep("curl-bearer", *state.bearer);
        if (!kept) return send_as_written(state, request, "Bearer " + *state.bearer, secrets);
        auth.valueRef = *kept;
    }
    request.auth = schema::AuthRef{};
    request.auth->inlineAuth = std::move(auth);
}

// Runs on the finished target, after -G data and an upload's file name have been worked into it.
void place_query(std::string target, Request& request) {
    auto [url, query] = placed_query(std::move(target));
    request.url = std::move(url);
    request.query = std::move(query);
}

// %XX as the byte it stands for, as curl reads a URL's user part.
std::string percent_decoded(std::string_view text) {
    // "p%40ss" becomes "p@ss". A percent sign without two hex digits behind it is copied as it is,
    // and so is "+", which stands for itself in this part of a URL.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned byte = 0;
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            byte = static_cast<unsigned>(std::stoul(std::string(text.substr(i + 1, 2)), nullptr, 16));
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A URL's user:password@ is the credential curl sends unless -u names one; it leaves the URL.
void take_url_user(CommandState& state) {
    std::string& url = *state.url;
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return;
    const auto start = scheme + 3;
    // The host part ends at the first of these marks, so an "@" in the path or query is not taken
    // for the end of a user part.
    const auto end = url.find_first_of("/?#", start);
    // The last "@" is the cut, which leaves an unescaped "@" within the password.
    const auto at = url.substr(0, end).rfind('@');
    if (at == std::string::npos || at < start) return;
    const std::string user = url.substr(start, at - start);
    url.erase(start, at + 1 - start);
    // The user part is already erased at this point, so it leaves the URL even when -u wins.
    if (state.user || user.empty()) return;
    state.user_from_url = true;
    const auto colon = user.find(':');
    state.user = colon == std::string::npos ? percent_decoded(user)
                                            : percent_decoded(user.substr(0, colon)) + ":" + percent_decoded(user.substr(colon + 1));
}

// `<API_KEY>` and `‹token›`: a documentation line's word for what the reader fills in.
void placeholders_in(std::string_view text, std::vector<std::string>& found) {
    const auto add = [&](std::string_view word) {
        // The list is shared by the calls for URL, query, headers and body, so a word found in
        // several of them is noted once.
        if (std::find(found.begin(), found.end(), word) == found.end()) found.emplace_back(word);
    };
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        std::size_t end = at + 1;
        bool letter = false;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' || text[end] == '-' ||
                                     text[end] == ' ' || text[end] == '.')) {
            letter = letter || std::isalpha(static_cast<unsigned char>(text[end]));
            ++end;
        }
        // Requires a letter and no space after the opening mark, so "<3>" and the comparison "a <
        // b > c" are not reported.
        if (letter && end < text.size() && text[end] == '>' && text[at + 1] != ' ') add(text.substr(at, end + 1 - at));
    }
    constexpr std::string_view open = "\u2039", close = "\u203a";
    for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
        const std::size_t end = text.find(close, at + open.size());
        // If no closing mark follows this opening one, none follows a later one either.
        if (end == std::string_view::npos) break;
        if (text.substr(at, end - at).find('\n') == std::string_view::npos) add(text.substr(at, end + close.size() - at));
    }
}

// Searches the values, not the names, of query and headers. It needs url, query, headers and body
// to be filled in.
void note_placeholders(const Request& request, std::vector<std::string>& notes) {
    std::vector<std::string> found;
    placeholders_in(request.url, found);
    for (const auto& [name, value] : request.query) placeholders_in(value, found);
    for (const auto& [name, value] : request.headers) placeholders_in(value, found);
    // A markup body is made of tags.
    if (request.body && request.body->content.find_first_not_of(" \t\r\n") != std::string::npos &&
        request.body->content[request.body->content.find_first_not_of(" \t\r\n")] != '<')
        placeholders_in(request.body->content, found);
    for (const std::string& word : found)
        notes.push_back(fmt::format("`{}` looks like a placeholder of the documentation the command was copied from: "
                                    "replace it with its value before sending",
                                    word));
}

// Takes the state by value because it moves data, headers and parts out of it.
std::optional<Request> build_request(CommandState state, CurlImport& out, ImportSecrets& secrets) {
    if (!state.url) return std::nullopt;
    // Must come before the URL is copied into target below, or the user and password would stay in
    // the request's URL.
    take_url_user(state);
    Request request;

    std::string data_text;
    bool file_body = false;
    // With -G the data belongs in the URL, so even a single file has to be read as text.
    if (state.data.size() == 1 && state.data.front().file && !state.get) {
        // One file alone is the body file, unless curl would send it changed: -d drops its
        // line breaks.
        const CommandState::Piece& only = state.data.front();
        file_body = true;
        if (!only.keep_line_breaks) {
            // The file stays a body file when it has no line breaks to lose, and also when it
            // cannot be read here. Otherwise its text without line breaks becomes the body.
            if (auto content = state.files->read(*only.file); content && content->find_first_of("\r\n") != std::string::npos) {
                data_text = without_line_breaks(*content);
                file_body = false;
            }
        }
    } else {
        for (std::size_t i = 0; i < state.data.size(); ++i) {
            CommandState::Piece& piece = state.data[i];
            if (piece.file) {
                auto content = state.files->read(*piece.file);
                if (!content) {
                    state.notes.push_back(
                        fmt::format("{} could not be read, so it was left out: {}", *piece.file, content.error().message));
                    continue;
                }
                piece.text = piece.keep_line_breaks ? std::move(*content) : without_line_breaks(*content);
            }
            // "a=1" and "b=2" become "a=1&b=2". Pieces of --json are appended directly, so a JSON
            // text may be split over several options.
            if (i > 0 && !piece.json) data_text += '&';
            data_text += piece.text;
        }
    }

    std::string target = *state.url;
    if (state.get && !data_text.empty()) {
        const auto hash = target.find('#');
        const std::string fragment = hash == std::string::npos ? "" : target.substr(hash);
        target = target.substr(0, hash);
        target += target.find('?') == std::string::npos ? '?' : '&';
        target += escapes_in_lower_case(data_text) + fragment;
    }
    if (!state.upload_name.empty()) {
        // curl names the uploaded file in a URL that ends with a folder.
        const std::string path_part = target.substr(0, target.find_first_of("?#"));
        const auto scheme = path_part.find("://");
        const bool no_path = scheme != std::string::npos && path_part.find('/', scheme + 3) == std::string::npos;
        if (no_path || path_part.ends_with('/')) target.insert(path_part.size(), (no_path ? "/" : "") + state.upload_name);
    }

    const auto header_content_type = header_value(state.headers, "content-type");
    // The order decides when a command mixes options: form parts come before an upload, and an
    // upload before data.
    if (!state.parts.empty()) {
        request.body = Body{"multipart/form-data", "", BodyKind::Multipart, std::move(state.parts), std::nullopt};
    } else if (state.upload) {
        // curl sends the file of -T with no Content-Type unless the command names one.
        request.body = Body{header_content_type.value_or(""), "", BodyKind::File, {}, std::move(state.upload),
                            !header_content_type};
    } else if (file_body) {
        // curl sends the file's bytes as it sends any data: as a form, unless the command types it.
        const std::string fallback = state.json ? "application/json" : "application/x-www-form-urlencoded";
        request.body = Body{header_content_type.value_or(fallback), "", BodyKind::File, {}, state.data.front().file};
    } else if (!state.get && !data_text.empty()) {
        // Without a Content-Type header curl sends -d as a form, whatever it looks like.
        if (!header_content_type && !state.json && default_content_type(data_text) == "application/json")
            state.notes.push_back("the data looks like JSON, but without a Content-Type header curl sends it as "
                                  "application/x-www-form-urlencoded, and so does the request");
        // A Content-Type header in the command comes first, then the JSON type of --json, then the
        // form type.
        std::string content_type = header_content_type.value_or(state.json ? "application/json" : "application/x-www-form-urlencoded");
        request.body = Body::text(std::move(content_type), std::move(data_text));
    }
    if (state.json && !state.get && !header_value(state.headers, "accept")) state.headers["Accept"] = "application/json";
    // A Cookie header the command sets itself stands, and the -b values are then not added.
    if (!state.cookies.empty() && !header_value(state.headers, "cookie")) {
        std::string cookie;
        // "a=1" and "b=2" give "a=1;b=2".
        for (const auto& piece : state.cookies) cookie += (cookie.empty() ? "" : ";") + piece;
        state.headers["Cookie"] = std::move(cookie);
    }

    // From strongest to weakest: the method of -X, then -I, then -T, and last whether there is
    // data.
    if (state.method) request.method = *state.method;
    else if (state.head) request.method = HttpMethod::Head;
    else if (state.uploads) request.method = HttpMethod::Put;
    // Data makes curl post even when it is empty or could not be carried.
    else request.method = request.body || (state.had_data && !state.get) ? HttpMethod::Post : HttpMethod::Get;
    place_query(std::move(target), request);
    // The name is made from the method and the URL, so both must be final here.
    request.name = request_name(request.method, request.url);
    request.headers = std::move(state.headers);
    // These three calls depend on their order: placeholders and an own Authorization header are
    // looked for while the headers still stand as the command gave them, before move_credentials
    // works on the request.
    note_placeholders(request, state.notes);
    apply_credentials(state, request, secrets);
    move_credentials(request, "curl", secrets, state.notes);
    // Comes last because the steps above still add notes. A command with several URLs repeats its
    // option notes under each request's name.
    for (const auto& note : state.notes) out.notes.push_back(request.name + ": " + note);
    return request;
}

}  // namespace

EngineResult<CurlImport> parse_curl(std::string_view text, const ProjectFiles& files, const ImportSecrets::Held& held,
                                    const ImportSecrets::Keep& keep) {
    // A prompt glued to the first command word ($curl) is no shell variable.
    std::string command_text(text);
    // Has to happen on the raw text: once curl_words has run, the "$curl" would already have been
    // read as a variable.
    if (const auto first = command_text.find_first_not_of(" \t\r\n"); first != std::string::npos && command_text[first] == '$' &&
        equals_ignoring_ascii_case(std::string_view(command_text).substr(first + 1, 4), "curl"))
        command_text.erase(first, 1);
    std::vector<std::string> variables;
    auto commands = group_commands(curl_words(command_text, &variables));
    if (commands.empty()) return EngineError(EngineError::Import{"no curl command found"});
    CurlImport out;
    // One object serves all commands, so that added() at the end covers every request.
    ImportSecrets secrets(held, keep);
    std::optional<std::string> refused;
    for (auto& words : commands) {
        for (auto& state : read_command(words, files)) {
            // k counts the URLs as written, before globs are expanded, because that is how -T
            // files are paired with them.
            for (std::size_t k = 0; k < state.urls.size(); ++k) {
                // Starts as the plain URL, which is what is used when -g turns globbing off.
                detail::Globbed globbed{{state.urls[k]}, std::nullopt};
                if (!state.globoff) globbed = detail::expand_globs(state.urls[k]);
                if (globbed.refusal) {
                    out.notes.push_back(*globbed.refusal);
                    // A refused URL does not stop the import; the reason is kept in case no
                    // request comes out of the whole text.
                    refused = globbed.refusal;
                }
                for (std::string& url : globbed.urls) {
                    // build_request consumes its state, and the next URL needs the same options
                    // again.
                    CommandState one = state;
                    one.url = std::move(url);
                    if (k < state.upload_list.size()) {
                        // Set even if the path is empty, so that a file that could not be carried
                        // still makes the method PUT. URLs beyond the last -T are requested
                        // without an upload.
                        one.uploads = true;
                        one.upload = state.upload_list[k].path;
                        one.upload_name = state.upload_list[k].name;
                    }
                    if (auto request = build_request(std::move(one), out, secrets)) out.requests.push_back(std::move(*request));
                }
            }
        }
    }
    // Tested before the general error, since a refusal tells the user more than "no URL found".
    if (out.requests.empty() && refused) return EngineError(EngineError::Import{*refused});
    if (out.requests.empty()) return EngineError(EngineError::Import{"no URL found in curl command"});
    // Read after the loop, since the secrets are added while the requests are built.
    out.secrets = secrets.added();
    // Keeps the first occurrence of each name, in the order the command reads them.
    for (const std::string& name : variables)
        if (std::find(out.variables.begin(), out.variables.end(), name) == out.variables.end()) out.variables.push_back(name);
    return out;
}

}  // namespace morvane::engine::import
