#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/engine/import/curl.hpp"
#include "morvane/engine/text.hpp"

namespace morvane::engine::import {

namespace {

// The length of the UTF-8 sequence starting at `text[i]` and its scalar value; a byte that
// starts no valid sequence is taken alone, so malformed text still splits.
std::pair<std::size_t, std::uint32_t> utf8_char_at(std::string_view text, std::size_t i) {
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
bool is_unicode_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v < base ? v : -1;
}

// Up to `most` digits of `base` from text[i]; the value and how many were read.
std::pair<std::uint32_t, std::size_t> read_digits(std::string_view text, std::size_t i, int base, std::size_t most) {
    std::uint32_t value = 0;
    std::size_t count = 0;
    while (count < most && i + count < text.size()) {
        const int d = digit_value(text[i + count], base);
        if (d < 0) break;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        ++count;
    }
    return {value, count};
}

// One escape of a bash $'…' stretch at text[i] (a backslash); appends what it stands for and
// answers where reading goes on.
std::size_t ansi_c_escape(std::string_view text, std::size_t i, std::string& word) {
    if (i + 1 == text.size()) {
        word += '\\';
        return i + 1;
    }
    const char e = text[i + 1];
    switch (e) {
        case 'a': word += '\a'; return i + 2;
        case 'b': word += '\b'; return i + 2;
        case 'e':
        case 'E': word += '\x1B'; return i + 2;
        case 'f': word += '\f'; return i + 2;
        case 'n': word += '\n'; return i + 2;
        case 'r': word += '\r'; return i + 2;
        case 't': word += '\t'; return i + 2;
        case 'v': word += '\v'; return i + 2;
        case '\\':
        case '\'':
        case '"':
        case '?': word += e; return i + 2;
        case 'c':
            if (i + 2 < text.size()) {
                const char control = text[i + 2];
                word += control == '?' ? '\x7F' : static_cast<char>(control & 0x1F);
                if (control != '\\' || i + 3 == text.size()) return i + 3;
                // The backslash paired with the next character when bash found the quote's end:
                // a second backslash goes with it, any other character is taken as it is.
                if (text[i + 3] != '\\') word += text[i + 3];
                return i + 4;
            }
            break;
        case 'x': {
            const auto [value, count] = read_digits(text, i + 2, 16, 2);
            if (count == 0) break;
            word += static_cast<char>(value);
            return i + 2 + count;
        }
        case 'u':
        case 'U': {
            const auto [value, count] = read_digits(text, i + 2, 16, e == 'u' ? 4 : 8);
            if (count == 0) break;
            if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
                word.append(text.substr(i, 2 + count));
            } else {
                append_utf8(word, value);
            }
            return i + 2 + count;
        }
        default:
            if (e >= '0' && e <= '7') {
                const auto [value, count] = read_digits(text, i + 1, 8, 3);
                word += static_cast<char>(value & 0xFF);
                return i + 1 + count;
            }
            break;
    }
    word += '\\';
    word += e;
    return i + 2;
}

bool starts_name(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool in_name(char c) { return starts_name(c) || (c >= '0' && c <= '9'); }

// The length of the variable reference the shell expands at text[i] (a "$"): $NAME, ${NAME},
// ${NAME} with a default part (${NAME:-x} and the like) and PowerShell's $env:NAME; 0 for any
// other "$". `name` receives the variable's name.
std::size_t shell_reference(std::string_view text, std::size_t i, std::string& name) {
    std::size_t at = i + 1;
    const bool braced = at < text.size() && text[at] == '{';
    if (braced) ++at;
    else if (text.substr(at, 4) == "env:" && at + 4 < text.size() && starts_name(text[at + 4])) at += 4;
    if (at >= text.size() || !starts_name(text[at])) return 0;
    const std::size_t start = at;
    while (at < text.size() && in_name(text[at])) ++at;
    name = std::string(text.substr(start, at - start));
    if (!braced) return at - i;
    if (at < text.size() && text[at] == '}') return at + 1 - i;
    const std::string_view rest = text.substr(at);
    const bool operation = rest.starts_with(':') ? rest.size() > 1 && std::string_view("-=+?").find(rest[1]) != std::string_view::npos
                                                 : !rest.empty() && std::string_view("-=+?").find(rest[0]) != std::string_view::npos;
    const std::size_t close = text.find('}', at);
    return operation && close != std::string_view::npos ? close + 1 - i : 0;
}

// A variable the shell expands becomes ours: {{NAME}}, with its name kept for the notes.
void expand_reference(const std::string& name, std::string& word, std::vector<std::string>* variables) {
    word += "{{" + name + "}}";
    if (variables) variables->push_back(name);
}

std::vector<std::string> bash_words(std::string_view text, std::vector<std::string>* variables) {
    enum class Quote { None, Single, Double, AnsiC };
    std::vector<std::string> words;
    std::string word;
    bool started = false;
    Quote quote = Quote::None;
    std::size_t ansi_from = 0;  // where the open $'…' stretch starts in `word`
    // bash hands on a $'…' stretch as a C string: a NUL an escape makes ends it.
    auto end_ansi_c = [&] {
        if (const auto nul = word.find('\0', ansi_from); nul != std::string::npos) word.resize(nul);
    };
    // A redirection's target is the shell's, never curl's: the word after the operator is
    // dropped, and so are a here-document's lines up to its delimiter.
    enum class Target { None, Drop, Delimiter };
    Target target = Target::None;
    std::optional<std::string> heredoc;  // the delimiter, once its line ends
    auto finish = [&] {
        if (started) {
            if (target == Target::Drop) target = Target::None;
            else if (target == Target::Delimiter) heredoc = std::move(word), target = Target::None;
            else words.push_back(std::move(word));
        }
        word.clear();
        started = false;
    };
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (quote == Quote::Single || quote == Quote::AnsiC) {
            if (c == '\'') {
                if (quote == Quote::AnsiC) end_ansi_c();
                quote = Quote::None;
                ++i;
            } else if (c == '\\' && quote == Quote::AnsiC) {
                i = ansi_c_escape(text, i, word);
            } else {
                word += c;
                ++i;
            }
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
            } else if (std::string name; c == '$' && shell_reference(text, i, name) > 0) {
                i += shell_reference(text, i, name);
                expand_reference(name, word, variables);
            } else {
                word += c;
                ++i;
            }
            continue;
        }
        if (c == '$' && i + 1 < n && (text[i + 1] == '\'' || text[i + 1] == '"')) {
            // $'…' is bash's C-style quoting, what browsers copy a command with; $"…" is
            // double quoting (a translation lookup that finds nothing).
            quote = text[i + 1] == '\'' ? Quote::AnsiC : Quote::Double;
            ansi_from = word.size();
            started = true;
            i += 2;
            continue;
        }
        if (std::string name; c == '$' && shell_reference(text, i, name) > 0) {
            i += shell_reference(text, i, name);
            expand_reference(name, word, variables);
            started = true;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c == '\'' ? Quote::Single : Quote::Double;
            started = true;
            ++i;
            continue;
        }
        if (c == '\\') {
            // A backslash followed by spaces and the end of the line is meant as a continuation,
            // though the shell would read an escaped space, a word of its own, and end the command.
            std::size_t blank = i + 1;
            while (!started && blank < n && (text[blank] == ' ' || text[blank] == '\t')) ++blank;
            if (blank > i + 1 && (blank == n || text[blank] == '\n' || text[blank] == '\r')) {
                i = std::min(n, blank + (blank + 1 < n && text[blank] == '\r' && text[blank + 1] == '\n' ? 2 : 1));
                continue;
            }
            if (i + 1 == n) {
                ++i;
            } else if (text[i + 1] == '\n') {
                i += 2;
            } else if (text[i + 1] == '\r') {
                i += (i + 2 < n && text[i + 2] == '\n') ? 3 : 2;
            } else {
                const std::size_t length = utf8_char_at(text, i + 1).first;
                word.append(text.substr(i + 1, length));
                started = true;
                i += 1 + length;
            }
            continue;
        }
        if (c == ';' || c == '|' || (c == '&' && i + 1 < n && text[i + 1] == '&')) {
            // The shell ends the command here: what follows is another command's, or a pipe's.
            finish();
            target = Target::None;
            words.emplace_back(command_separator);
            i += (c != ';' && i + 1 < n && text[i + 1] == c) ? 2 : 1;
            continue;
        }
        if (c == '`' || (c == '$' && i + 1 < n && text[i + 1] == '(')) {
            // A command substitution is one stretch of its word, kept as written: the import
            // cannot run it.
            std::size_t end = i + 1;
            if (c == '`') {
                end = std::min(n, text.find('`', end) + 1);
            } else {
                for (int depth = 0; end < n; ++end) {
                    if (text[end] == '(') ++depth;
                    else if (text[end] == ')' && --depth == 0) break;
                }
                end = std::min(n, end + 1);
            }
            if (end == 0) end = n;
            word.append(text.substr(i, end - i));
            started = true;
            i = end;
            continue;
        }
        if (c == '<' || c == '>' || (c == '&' && i + 1 < n && text[i + 1] == '>')) {
            // A word of digits just before it names the file descriptor (2>), part of the operator.
            if (started && !word.empty() && word.find_first_not_of("0123456789") == std::string::npos && c != '&') {
                word.clear();
                started = false;
            }
            finish();
            if (text.substr(i, 3) == "<<<") {
                i += 3;
                target = Target::Drop;
            } else if (text.substr(i, 2) == "<<") {
                i += text.substr(i, 3) == "<<-" ? 3 : 2;
                target = Target::Delimiter;
            } else {
                ++i;
                while (i < n && std::string_view("<>&|").find(text[i]) != std::string_view::npos) ++i;
                target = Target::Drop;
            }
            continue;
        }
        const auto [length, value] = utf8_char_at(text, i);
        if (is_unicode_space(value)) {
            finish();
            if (c == '\n' && heredoc) {
                // The here-document's lines, up to the one that holds its delimiter alone.
                std::size_t line = i + 1;
                while (line < n) {
                    const std::size_t end = std::min(n, text.find('\n', line));
                    std::string_view content = text.substr(line, end - line);
                    if (content.ends_with('\r')) content.remove_suffix(1);
                    while (content.starts_with('\t')) content.remove_prefix(1);
                    line = end + 1;
                    if (content == *heredoc) break;
                }
                heredoc.reset();
                i = std::min(n, line);
                continue;
            }
        } else {
            word.append(text.substr(i, length));
            started = true;
        }
        i += length;
    }
    if (quote == Quote::AnsiC) end_ansi_c();
    finish();
    return words;
}

// A name cmd.exe expands between two "%"; two hex digits are a percent-encoded byte of a URL
// (%E2%82 reads like %E2%), never a name.
bool percent_name(std::string_view name) {
    if (name.size() == 2 && digit_value(name[0], 16) >= 0 && digit_value(name[1], 16) >= 0) return false;
    if (name.empty() || !starts_name(name[0])) return false;
    for (char c : name)
        if (!in_name(c)) return false;
    return true;
}

// The lines cmd.exe hands to the program: "^" takes the next character literally (a line break
// after it continues the line, and the character after that break is taken literally too),
// quotes turn "^" off and stay in the text, and an unescaped line break ends a command.
std::vector<std::string> cmd_lines(std::string_view text, std::vector<std::string>* variables) {
    std::vector<std::string> lines(1);
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '^' && !quoted) {
            if (i + 1 == text.size()) break;
            std::size_t next = i + 1;
            if (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ++next;
            if (text[next] == '\n') {
                ++next;
                if (next == text.size()) break;
            }
            lines.back() += text[next];
            i = next;
        } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            if (c == '\r') ++i;
            quoted = false;
            lines.emplace_back();
        } else if (const std::size_t close = c == '%' ? text.find('%', i + 1) : std::string_view::npos;
                   close != std::string_view::npos && close > i + 1 && percent_name(text.substr(i + 1, close - i - 1))) {
            // cmd.exe expands %NAME% inside quotes too.
            expand_reference(std::string(text.substr(i + 1, close - i - 1)), lines.back(), variables);
            i = close;
        } else {
            if (c == '"') quoted = !quoted;
            lines.back() += c;
        }
    }
    return lines;
}

// A program's arguments as the Windows C runtime splits its command line: blanks separate
// outside quotes, 2n backslashes before a quote are n and the quote toggles, 2n+1 are n and a
// literal quote, "" inside quotes is a quote, other backslashes are literal.
void windows_arguments(std::string_view line, std::vector<std::string>& words) {
    std::string word;
    bool started = false;
    bool quoted = false;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if ((c == ' ' || c == '\t') && !quoted) {
            if (started) words.push_back(std::move(word));
            word.clear();
            started = false;
            ++i;
        } else if (c == '\\') {
            std::size_t count = 0;
            while (i + count < line.size() && line[i + count] == '\\') ++count;
            i += count;
            if (i < line.size() && line[i] == '"') {
                word.append(count / 2, '\\');
                if (count % 2 == 1) {
                    word += '"';
                    ++i;
                }
            } else {
                word.append(count, '\\');
            }
            started = true;
        } else if (c == '"') {
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                word += '"';
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            started = true;
        } else {
            word += c;
            started = true;
            ++i;
        }
    }
    if (started) words.push_back(std::move(word));
}

// Text copied for cmd.exe escapes with "^": a quote written ^" or a line that ends in " ^".
bool looks_like_cmd(std::string_view text) {
    if (text.find("^\"") != std::string_view::npos) return true;
    for (std::size_t at = text.find('^'); at != std::string_view::npos; at = text.find('^', at + 1)) {
        const std::string_view rest = text.substr(at + 1);
        if (rest.starts_with('\n') || rest.starts_with("\r\n")) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> curl_words(std::string_view text, std::vector<std::string>* variables) {
    if (!looks_like_cmd(text)) return bash_words(text, variables);
    std::vector<std::string> words;
    for (const auto& line : cmd_lines(text, variables)) windows_arguments(line, words);
    return words;
}

}  // namespace morvane::engine::import
