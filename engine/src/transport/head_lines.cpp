/*
 * Builds a list of logical lines: one starting with a space or tab is folded into the entry before
 * it, and others become entries of their own.
 */
#include <morvane/engine/transport/head_lines.hpp>

namespace morvane::engine::transport {

void add_head_line(std::vector<std::string>& lines, std::string_view line) {
    if (line.empty()) return;
    if (line.front() != ' ' && line.front() != '\t') {
        lines.emplace_back(line);
        return;
    }
    // A continuation with no entry before it is dropped.
    if (lines.empty()) return;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return;
    // Folding "a: b " and "\tc " gives "a: b c".
    std::string& previous = lines.back();
    while (!previous.empty() && (previous.back() == ' ' || previous.back() == '\t')) previous.pop_back();
    // "name:" with nothing after it yet takes the continuation as its whole value.
    if (!previous.empty() && previous.back() != ':') previous += ' ';
    std::string_view rest = line.substr(first);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    previous += rest;
}

}  // namespace morvane::engine::transport
