#include <morvane/engine/protocol/http/response_parts.hpp>

#include <algorithm>

#include <morvane/engine/text.hpp>

namespace morvane::engine::protocol::http {

namespace {

std::string lower(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool plain_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

void collect(CollectedHeaders& out, std::string_view raw_name, std::string raw_value) {
    std::string name = lower(raw_name);
    std::string value = plain_ascii(raw_value) ? std::move(raw_value) : utf8_lossy(raw_value);
    auto [entry, inserted] = out.map.try_emplace(name, value);
    auto at = out.list.end();
    if (!inserted) {
        entry->second += ", ";
        entry->second += value;
        // After the last line of the same name, so that each name's lines stay together.
        at = std::find_if(out.list.rbegin(), out.list.rend(), [&](const auto& h) { return h.first == name; }).base();
    }
    out.list.emplace(at, std::move(name), std::move(value));
}

}  // namespace

std::string_view trim_ows(std::string_view text) {
    // By hand: find_first_not_of would search its set once for every byte.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

CollectedHeaders collect_headers(std::vector<HeaderLine> lines) {
    CollectedHeaders out;
    out.list.reserve(lines.size());
    for (auto& [name, value] : lines) collect(out, name, std::move(value));
    return out;
}

CollectedHeaders collect_head_lines(const std::vector<std::string>& head) {
    CollectedHeaders out;
    out.list.reserve(head.size());
    for (std::string_view line : head) {
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) collect(out, line.substr(0, colon), std::string(trim_ows(line.substr(colon + 1))));
    }
    return out;
}

void cap_body(std::string& body, std::size_t max_bytes) {
    if (max_bytes == 0 || body.size() <= max_bytes) return;
    for (std::size_t drop = 0; drop <= 3 && drop <= max_bytes; ++drop) {
        if (is_valid_utf8(std::string_view(body).substr(0, max_bytes - drop))) {
            body.resize(max_bytes - drop);
            return;
        }
    }
    body.resize(max_bytes);
}

BodyText body_text(std::string body) {
    if (is_valid_utf8(body)) return {std::move(body), std::nullopt};
    std::string text = utf8_lossy(body);
    return {std::move(text), std::move(body)};
}

}  // namespace morvane::engine::protocol::http
