#include "morvane/engine/import/curl.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "curl_options.hpp"
#include "morvane/engine/import/helpers.hpp"
#include "morvane/engine/text.hpp"

namespace morvane::engine::import {

namespace {

using schema::Body;
using schema::BodyKind;
using schema::BodyPart;
using schema::BodyPartKind;
using schema::HttpMethod;
using schema::Request;

// The length of the UTF-8 sequence starting at `text[i]` and its scalar value; a byte that
// starts no valid sequence is taken alone, so malformed text still splits.
std::pair<std::size_t, std::uint32_t> next_char(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::uint32_t value = lead;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, value = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, value = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, value = lead & 0x07;
    if (length == 1 || i + length > text.size()) return {1, lead};
    for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        if ((byte & 0xC0) != 0x80) return {1, lead};
        value = (value << 6) | (byte & 0x3F);
    }
    return {length, value};
}

// The Unicode White_Space set.
bool is_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_command_word(std::string_view word) {
    return equals_ignoring_ascii_case(word, "curl") || equals_ignoring_ascii_case(word, "curl.exe");
}

std::vector<std::vector<std::string>> group_commands(std::vector<std::string> words) {
    std::vector<std::vector<std::string>> commands;
    std::size_t first = 0;
    if (!words.empty()) {
        if (words[0] == "$" && words.size() > 1 && is_command_word(words[1])) first = 1;
        else if (words[0].starts_with('$') && is_command_word(std::string_view(words[0]).substr(1)))
            words[0].erase(0, 1);
    }
    for (std::size_t i = first; i < words.size(); ++i) {
        if (is_command_word(words[i])) {
            commands.emplace_back();
        } else {
            if (commands.empty()) commands.emplace_back();
            commands.back().push_back(std::move(words[i]));
        }
    }
    return commands;
}

enum class Effect {
    None,
    Method,
    Header,
    Data,
    DataBinary,
    Form,
    Get,
    Head,
    Cookie,
    UserAgent,
    Referer,
    Url,
};

Effect effect_of(std::string_view long_name) {
    static constexpr std::pair<std::string_view, Effect> effects[] = {
        {"request", Effect::Method},       {"header", Effect::Header},
        {"data", Effect::Data},            {"data-raw", Effect::Data},
        {"data-ascii", Effect::Data},      {"data-urlencode", Effect::Data},
        {"data-binary", Effect::DataBinary}, {"form", Effect::Form},
        {"get", Effect::Get},              {"head", Effect::Head},
        {"cookie", Effect::Cookie},        {"user-agent", Effect::UserAgent},
        {"referer", Effect::Referer},      {"url", Effect::Url},
    };
    for (const auto& [name, effect] : effects)
        if (name == long_name) return effect;
    return Effect::None;
}

struct Resolved {
    Effect effect = Effect::None;
    bool takes_value = false;
};

// A long name as curl matches it: exactly, then as the unique option it abbreviates, both
// without regard to letter case. Anything else, "--no-" forms and ambiguous abbreviations
// included, reads no value.
Resolved resolve_long(std::string_view name) {
    const auto options = detail::curl_options();
    const detail::CurlOption* hit = nullptr;
    int hits = 0;
    for (const auto& option : options) {
        if (equals_ignoring_ascii_case(option.long_name, name)) {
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
    if (hits == 1 && !name.empty()) return {effect_of(hit->long_name), hit->takes_value};
    return {};
}

const detail::CurlOption* find_short(char letter) {
    for (const auto& option : detail::curl_options())
        if (option.short_name == letter) return &option;
    return nullptr;
}

std::optional<BodyPart> form_part(std::string_view value) {
    const auto eq = value.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    BodyPart part;
    part.name = std::string(trim(value.substr(0, eq)));
    const std::string_view content = value.substr(eq + 1);
    if (!content.starts_with('@')) {
        part.value = std::string(content);
        return part;
    }
    part.kind = BodyPartKind::File;
    std::string_view rest = content.substr(1);
    bool first = true;
    while (true) {
        const auto semi = rest.find(';');
        const std::string_view piece = rest.substr(0, semi);
        if (first) {
            part.filePath = std::string(trim(piece));
            first = false;
        } else if (const auto at = piece.find('='); at != std::string_view::npos) {
            std::string key(trim(piece.substr(0, at)));
            for (char& c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            std::string_view param = trim(piece.substr(at + 1));
            while (!param.empty() && param.front() == '"') param.remove_prefix(1);
            while (!param.empty() && param.back() == '"') param.remove_suffix(1);
            if (key == "type") part.contentType = std::string(param);
            else if (key == "filename") part.fileName = std::string(param);
        }
        if (semi == std::string_view::npos) break;
        rest = rest.substr(semi + 1);
    }
    return part;
}

// What one command's words say, gathered before the request is built.
struct CommandState {
    std::optional<std::string> url;
    std::optional<HttpMethod> method;
    bool head = false;
    schema::TextMap headers;
    std::vector<std::string> data;
    std::vector<BodyPart> parts;
    std::optional<std::string> upload;
    bool get = false;

    void apply(Effect effect, std::string value) {
        switch (effect) {
        case Effect::None:
        case Effect::Get:
        case Effect::Head:
            break;
        case Effect::Method:
            method = parse_method(value);
            break;
        case Effect::Header:
            if (const auto colon = value.find(':'); colon != std::string::npos)
                headers[std::string(trim(std::string_view(value).substr(0, colon)))] =
                    std::string(trim(std::string_view(value).substr(colon + 1)));
            break;
        case Effect::Data:
            data.push_back(std::move(value));
            break;
        case Effect::DataBinary:
            if (value.starts_with('@')) upload = value.substr(1);
            else data.push_back(std::move(value));
            break;
        case Effect::Form:
            if (auto part = form_part(value)) parts.push_back(std::move(*part));
            break;
        case Effect::Cookie:
            headers.try_emplace("Cookie", std::move(value));
            break;
        case Effect::UserAgent:
            headers["User-Agent"] = std::move(value);
            break;
        case Effect::Referer:
            headers["Referer"] = std::move(value);
            break;
        case Effect::Url:
            url = std::move(value);
            break;
        }
    }

    void apply_switch(Effect effect) {
        if (effect == Effect::Get) get = true;
        else if (effect == Effect::Head) head = true;
    }
};

bool is_separator(std::string_view word) { return word == ";" || word == "|" || word == "&&" || word == "||"; }

CommandState read_command(std::vector<std::string>& words) {
    CommandState state;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string& word = words[i];
        const bool last = i + 1 == words.size();
        if (word.starts_with("--") && word.size() > 2) {
            const auto eq = word.find('=');
            const std::string_view name = std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const Resolved option = resolve_long(name);
            if (!option.takes_value) {
                state.apply_switch(option.effect);
            } else if (eq != std::string::npos) {
                state.apply(option.effect, word.substr(eq + 1));
            } else if (!last) {
                state.apply(option.effect, std::move(words[++i]));
            } else if (option.effect == Effect::Url) {
                state.url.reset();
            }
        } else if (word.starts_with('-')) {
            // Short options group as curl groups them: switches may be followed by more
            // letters, and the first letter that reads a value takes the rest of the word, or
            // the next word when nothing of this one is left.
            for (std::size_t k = 1; k < word.size(); ++k) {
                const detail::CurlOption* option = find_short(word[k]);
                if (!option) continue;
                const Effect effect = effect_of(option->long_name);
                if (!option->takes_value) {
                    state.apply_switch(effect);
                    continue;
                }
                if (k + 1 < word.size()) state.apply(effect, word.substr(k + 1));
                else if (i + 1 < words.size()) state.apply(effect, std::move(words[++i]));
                break;
            }
        } else if (!is_separator(word)) {
            if (!state.url) state.url = std::move(word);
        }
    }
    return state;
}

std::optional<Request> build_request(CommandState state) {
    if (!state.url) return std::nullopt;
    std::string data_text;
    for (std::size_t i = 0; i < state.data.size(); ++i) {
        if (i > 0) data_text += '&';
        data_text += state.data[i];
    }
    auto [base, query] = split_query(*state.url);
    if (state.get && !data_text.empty()) merge_query(query, data_text);

    auto header_content_type = [&]() -> std::optional<std::string> {
        for (const auto& [name, value] : state.headers)
            if (equals_ignoring_ascii_case(name, "content-type")) return value;
        return std::nullopt;
    };
    std::optional<Body> body;
    if (!state.parts.empty()) {
        body = Body{"multipart/form-data", "", BodyKind::Multipart, std::move(state.parts), std::nullopt};
    } else if (state.upload) {
        body = Body{header_content_type().value_or("application/octet-stream"), "", BodyKind::File, {},
                    std::move(state.upload)};
    } else if (!state.get && !data_text.empty()) {
        std::string content_type = header_content_type().value_or(default_content_type(data_text));
        body = Body::text(std::move(content_type), std::move(data_text));
    }

    Request request;
    if (state.method) request.method = *state.method;
    else if (state.head) request.method = HttpMethod::Head;
    // Data makes curl post even when it is empty, though an empty text carries no body.
    else request.method = body || (!state.data.empty() && !state.get) ? HttpMethod::Post : HttpMethod::Get;
    request.url = base.empty() ? std::move(*state.url) : std::move(base);
    request.name = request_name(request.method, request.url);
    request.query = std::move(query);
    request.headers = std::move(state.headers);
    request.body = std::move(body);
    return request;
}

}  // namespace

std::vector<std::string> curl_words(std::string_view text) {
    enum class Quote { None, Single, Double };
    std::vector<std::string> words;
    std::string word;
    bool started = false;
    Quote quote = Quote::None;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (quote == Quote::Single) {
            if (c == '\'') quote = Quote::None;
            else word += c;
            ++i;
            continue;
        }
        if (quote == Quote::Double) {
            if (c == '"') {
                quote = Quote::None;
                ++i;
            } else if (c == '\\') {
                if (i + 1 == n) {
                    ++i;
                } else if (text[i + 1] == '\n') {
                    // A line continuation, as the shell reads it inside double quotes too.
                    i += 2;
                } else if (text[i + 1] == '\r' && i + 2 < n && text[i + 2] == '\n') {
                    i += 3;
                } else if (const char next = text[i + 1]; next == '"' || next == '$' || next == '\\' || next == '`') {
                    word += next;
                    i += 2;
                } else {
                    word += c;
                    ++i;
                }
            } else {
                word += c;
                ++i;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c == '\'' ? Quote::Single : Quote::Double;
            started = true;
            ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 == n) {
                ++i;
            } else if (text[i + 1] == '\n') {
                i += 2;
            } else if (text[i + 1] == '\r') {
                i += (i + 2 < n && text[i + 2] == '\n') ? 3 : 2;
            } else {
                const std::size_t length = next_char(text, i + 1).first;
                word.append(text.substr(i + 1, length));
                started = true;
                i += 1 + length;
            }
            continue;
        }
        const auto [length, value] = next_char(text, i);
        if (is_space(value)) {
            if (started) words.push_back(std::move(word));
            word.clear();
            started = false;
        } else {
            word.append(text.substr(i, length));
            started = true;
        }
        i += length;
    }
    if (started) words.push_back(std::move(word));
    return words;
}

EngineResult<std::vector<Request>> parse_curl(std::string_view text) {
    auto commands = group_commands(curl_words(text));
    if (commands.empty()) return EngineError(EngineError::Import{"no curl command found"});
    std::vector<Request> requests;
    for (auto& words : commands)
        if (auto request = build_request(read_command(words))) requests.push_back(std::move(*request));
    if (requests.empty()) return EngineError(EngineError::Import{"no URL found in curl command"});
    return requests;
}

}  // namespace morvane::engine::import
