#include <morvane/engine/protocol/http/response_parts.hpp>

#include <algorithm>
#include <tuple>

#include <morvane/engine/text.hpp>

namespace morvane::engine::protocol::http {

namespace {

bool plain_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// The line goes into the list first, lower-cased where it lies, and the map copies it from there:
// each name and value is built once, not once for the call and again for each of the two.
void collect(CollectedHeaders& out, std::string_view raw_name, std::string_view raw_value) {
    HeaderLine& line =
        out.list.emplace_back(std::piecewise_construct, std::forward_as_tuple(raw_name), std::forward_as_tuple(raw_value));
    if (!plain_ascii(raw_value)) line.second = utf8_lossy(raw_value);
    for (char& c : line.first) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto [entry, inserted] = out.map.try_emplace(line.first, line.second);
    if (inserted) return;
    entry->second += ", ";
    entry->second += line.second;
    // After the last line of the same name, so that each name's lines stay together.
    const auto last = std::prev(out.list.end());
    const auto after_same = std::find_if(std::next(out.list.rbegin()), out.list.rend(),
                                         [&](const HeaderLine& h) { return h.first == last->first; }).base();
    std::rotate(after_same, last, out.list.end());
}

}  // namespace

std::string_view trim_ows(std::string_view text) {
    // By hand: find_first_not_of would search its set once for every byte.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

CollectedHeaders collect_headers(const std::vector<HeaderLine>& lines) {
    CollectedHeaders out;
    out.list.reserve(lines.size());
    for (const auto& [name, value] : lines) collect(out, name, value);
    return out;
}

CollectedHeaders collect_head_lines(const std::vector<std::string>& head) {
    CollectedHeaders out;
    out.list.reserve(head.size());
    for (std::string_view line : head) {
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) collect(out, line.substr(0, colon), trim_ows(line.substr(colon + 1)));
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
