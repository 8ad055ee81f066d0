/*
 * Checks without_sent_values, which replaces a sent value in a text with "•••" even where the
 * value appears encoded. The helpers at the top are small encoders, with plain base64 taken from
 * the engine, and encodings() gathers them in a table whose flags say which may be nested. The
 * main test runs each secret through each encoding and each permitted pair, and expects the marker
 * in place of exactly the encoded part. The other tests cover deeper nesting, text that must stay
 * as it is, base64 runs that contain more than the value, and very long input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <morvane/engine/base64.hpp>
#include <morvane/engine/redactor.hpp>

namespace morvane::engine {
namespace {

// Code points of a UTF-8 value, for the encoders that work a character at a time.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    // Expects valid UTF-8: the lead byte alone decides the length, and the following bytes are
    // read without a check that they exist.
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask removes the length bits of the lead byte, and each continuation byte then adds
        // six bits. For "é", C3 A9: 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
        char32_t cp = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
        out.push_back(cp);
        at += n;
    }
    return out;
}

// Covers code points up to U+FFFF, which is enough for the secrets here. "ж", U+0436, becomes 0xC0
// | 0x10 and 0x80 | 0x36, that is D0 B6.
std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::string hex_of(unsigned v, int digits, bool upper = true) {
    const char* letters = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(static_cast<std::size_t>(digits), '0');
    // Fills the digits from the right over a string of zeros, so short values keep leading zeros:
    // 0x436 with four digits gives "0436" in either case. Digits beyond the width are dropped.
    for (std::size_t at = out.size(); at > 0 && v != 0; v >>= 4) out[--at] = letters[v & 15];
    return out;
}

// The range check comes first because isalnum is defined only for unsigned char values and EOF.
bool alnum(char32_t c) { return c < 0x80 && std::isalnum(static_cast<int>(c)); }

// Works on bytes, so "é" becomes %C3%A9. In form mode a space is written as "+", while a real plus
// sign becomes %2B, which keeps the two apart.
std::string percent(std::string_view v, bool upper, bool form) {
    std::string out;
    for (unsigned char c : v) {
        if (alnum(c) || std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos) out += static_cast<char>(c);
        else if (form && c == ' ') out += '+';
        else out += "%" + hex_of(c, 2, upper);
    }
    return out;
}

std::string base64url(std::string_view v, bool padded) {
    std::string out = base64(v);
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    if (!padded)
        while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string wrapped(std::string text, std::size_t width) {
    // Each step skips the two inserted characters as well. With width 8 the breaks go in at 8 and
    // then at 18, leaving eight characters per line, and no break follows a line that ends the
    // text.
    for (std::size_t at = width; at < text.size(); at += width + 2) text.insert(at, "\r\n");
    return text;
}

std::string hex(std::string_view v, std::string_view separator, bool upper) {
    std::string out;
    for (unsigned char c : v) out += (out.empty() ? "" : std::string(separator)) + hex_of(c, 2, upper);
    return out;
}

// Characters without an entry in the table are written as they are, so the result mixes plain text
// and named entities.
std::string html_named(std::string_view v) {
    static const std::vector<std::pair<char32_t, std::string>> names = {
        {'"', "&quot;"}, {'+', "&plus;"}, {'/', "&sol;"}, {'%', "&percnt;"}, {'\\', "&bsol;"},
        {'&', "&amp;"},  {U'é', "&eacute;"}, {U'ж', "&zhcy;"}, {'\'', "&apos;"}};
    std::string out;
    for (char32_t c : code_points(v)) {
        std::string spelled = utf8(c);
        for (const auto& [cp, name] : names)
            if (cp == c) spelled = name;
        out += spelled;
    }
    return out;
}

// Escapes every character, letters included: "a" becomes &#97; or &#x0061;.
std::string html_numeric(std::string_view v, bool hexadecimal) {
    std::string out;
    for (char32_t c : code_points(v))
        out += hexadecimal ? "&#x" + hex_of(c, 4, false) + ";" : "&#" + std::to_string(static_cast<unsigned>(c)) + ";";
    return out;
}

std::string json(std::string_view v) {
    std::string out;
    for (char32_t c : code_points(v)) {
        // JSON permits "\/" but does not demand it, so a slash may turn up in either spelling;
        // this encoder produces the escaped one.
        if (c == '"' || c == '\\' || c == '/') out += std::string("\\") + static_cast<char>(c);
        else if (c >= 0x80 || c < 0x20) out += "\\u" + hex_of(c, 4, false);
        else out += static_cast<char>(c);
    }
    return out;
}

std::string js_hex(std::string_view v) {
    std::string out;
    for (char32_t c : code_points(v)) out += c < 0x100 ? "\\x" + hex_of(c, 2, false) : "\\u" + hex_of(c, 4, false);
    return out;
}

// JavaScript's escape(): letters, digits and @*_+-./ kept.
std::string js_escape(std::string_view v) {
    std::string out;
    for (char32_t c : code_points(v)) {
        // The range check must precede the cast, which keeps only the low byte: U+0440 would
        // otherwise be cut to 0x40 and taken for "@".
        if (alnum(c) || (c < 0x80 && std::string_view("@*_+-./").find(static_cast<char>(c)) != std::string_view::npos))
            out += static_cast<char>(c);
        else out += c < 0x100 ? "%" + hex_of(c, 2) : "%u" + hex_of(c, 4);
    }
    return out;
}

std::string css(std::string_view v) {
    std::string out;
    // The closing space ends the escape. Without it a following hex digit would be read as part of
    // the number: "p a" has to become "p\20 a", since "\20a" would name another character.
    for (char32_t c : code_points(v)) out += alnum(c) ? utf8(c) : "\\" + hex_of(c, c < 0x100 ? 2 : 4, false) + " ";
    return out;
}

std::string quoted_printable(std::string_view v) {
    std::string out;
    std::size_t line = 0;
    for (unsigned char c : v) {
        const std::string spelled = (c >= 33 && c <= 126 && c != '=') ? std::string(1, static_cast<char>(c)) : "=" + hex_of(c, 2);
        // Breaks before an item that would pass nine columns, so an "=C3" is not split. After
        // eight characters, those three would make eleven, so "=" and a line break go in first and
        // the count restarts.
        if (line + spelled.size() > 9) {
            out += "=\r\n";
            line = 0;
        }
        out += spelled;
        line += spelled.size();
    }
    return out;
}

// Writes one two-byte unit per character, without surrogate pairs, so it holds for code points up
// to U+FFFF. "ж" gives 04 36 in big-endian order and 36 04 in little-endian order.
std::string utf16(std::string_view v, bool big_endian) {
    std::string out;
    for (char32_t c : code_points(v)) {
        const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
        out += big_endian ? std::string{high, low} : std::string{low, high};
    }
    return out;
}

// "é" as "e" and a combining acute accent.
std::string decomposed(std::string_view v) {
    std::string out(v);
    // "é" takes two bytes in UTF-8 and is replaced by three. The search resumes at the same
    // position, which now holds a plain "e", so it cannot match its own output.
    for (std::size_t at = out.find("é"); at != std::string::npos; at = out.find("é", at)) out.replace(at, 2, "e\xcc\x81");
    return out;
}

struct Encoding {
    const char* name;
    std::function<std::string(std::string_view)> encode;
    bool innermost_only = false;  // its bytes are not text another encoding is read through
    bool characters = false;      // encodes characters, so it takes only UTF-8 text
    // The output is raw bytes that a character encoder would misread: "é" in UTF-16LE is E9 00,
    // and code_points would take E9 for the start of a three-byte character.
    bool not_utf8 = false;
};

// Rows give name, encoder, then the flags innermost_only, characters and not_utf8, with omitted
// ones false. The MIME row wraps at eight columns so that even short values are broken: sixteen
// bytes make 24 base64 characters, hence three lines.
const std::vector<Encoding>& encodings() {
    static const std::vector<Encoding> all = {
        {"as written", [](auto v) { return std::string(v); }},
        {"percent", [](auto v) { return percent(v, true, false); }},
        {"percent, lower-case", [](auto v) { return percent(v, false, false); }},
        {"form", [](auto v) { return percent(v, true, true); }},
        {"base64", [](auto v) { return base64(v); }},
        {"base64url unpadded", [](auto v) { return base64url(v, false); }},
        {"base64url padded", [](auto v) { return base64url(v, true); }},
        {"MIME base64", [](auto v) { return wrapped(base64(v), 8); }},
        {"Basic credential", [](auto v) { return base64("user:" + std::string(v)); }},
        {"hex", [](auto v) { return hex(v, "", false); }},
        {"hex, upper-case, colons", [](auto v) { return hex(v, ":", true); }},
        {"hex, spaces", [](auto v) { return hex(v, " ", false); }},
        {"HTML named", html_named, false, true},
        {"HTML decimal", [](auto v) { return html_numeric(v, false); }, false, true},
        {"HTML hex", [](auto v) { return html_numeric(v, true); }, false, true},
        {"JSON", json, false, true},
        {"JavaScript \\x", js_hex, false, true},
        {"JavaScript escape()", js_escape, false, true},
        {"CSS", css, false, true},
        {"quoted-printable", quoted_printable},
        {"UTF-16LE hex", [](auto v) { return hex(utf16(v, false), "", false); }, true},
        {"UTF-16BE base64", [](auto v) { return base64(utf16(v, true)); }, true},
        {"UTF-16LE as written", [](auto v) { return utf16(v, false); }, true, false, true},
        {"NFD", decomposed, true},
    };
    return all;
}

// The first value holds characters that the encoders treat specially, along with "%41", which
// itself looks like an escape and must not be lost by decoding. The second consists of characters
// that could belong to base64 text.
const std::vector<std::string> secrets = {"p a+s/s%41\"q\\é-ж", "tok_9f8E/7d+6c=="};

// A value the call sent stays hidden in each encoding and in every pair of them, one inside
// the other, with the text around it left as it was.
TEST(Redactor, HidesEveryEncodingAndEveryPairOfThem) {
    for (const std::string& secret : secrets) {
        for (const Encoding& inner : encodings()) {
            const std::string once = inner.encode(secret);
            const std::string text = "before <" + once + "> end";
            EXPECT_EQ(without_sent_values(text, {secret}), "before <•••> end") << inner.name << " of " << secret;
            for (const Encoding& outer : encodings()) {
                // Leaves out pairs that make no sense: an outer encoding marked innermost_only, or
                // a character encoder around bytes that are not UTF-8.
                if (outer.innermost_only || (outer.characters && inner.not_utf8)) continue;
                const std::string twice = outer.encode(once);
                const std::string hidden = without_sent_values("before <" + twice + "> end", {secret});
                EXPECT_EQ(hidden, "before <•••> end") << outer.name << " of " << inner.name << " of " << secret;
            }
        }
    }
}

TEST(Redactor, HidesThreeLayersDeep) {
    const std::string secret = secrets[0];
    const std::vector<std::string> texts = {
        "?q=" + percent(base64(base64(secret)), true, false),
        "{\"v\":\"" + json(percent(base64(secret), true, true)) + "\"}",
        hex(base64(percent(secret, false, false)), "", false),
        html_named(json(base64(utf16(secret, true)))),
    };
    for (const std::string& text : texts) EXPECT_EQ(without_sent_values(text, {secret}).find(secret.substr(0, 3)), std::string::npos) << text;
    // None of the encoded texts spells "p a" in the clear, so this comparison is the one that
    // shows something was replaced.
    for (const std::string& text : texts) EXPECT_NE(without_sent_values(text, {secret}), text) << text;
}

// Text that holds no sent value is left alone, however much of it looks encoded; a short value
// is hidden only as a word, and only where the text spells its characters.
TEST(Redactor, LeavesOrdinaryTextAlone) {
    struct Case {
        std::string text;
        std::vector<std::string> sent;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the quick brown fox", {"tok_9f8E/7d+6c=="}, "the quick brown fox"},
        {"{\"id\":\"5f3a9c0e1b2d\",\"etag\":\"d41d8cd98f00b204e9800998ecf8427e\",\"q\":\"a%20b&amp;c\\n\"}",
         {"hunter2-Secret"},
         "{\"id\":\"5f3a9c0e1b2d\",\"etag\":\"d41d8cd98f00b204e9800998ecf8427e\",\"q\":\"a%20b&amp;c\\n\"}"},
        {"data: SGVsbG8sIHdvcmxkIQ== =41=42", {"hunter2-Secret"}, "data: SGVsbG8sIHdvcmxkIQ== =41=42"},
        {"a cat and a catalogue, cat=1", {"cat"}, "a ••• and a catalogue, •••=1"},
        {"short in base64: Y2F0Y2F0, in hex: 636174", {"cat"}, "short in base64: Y2F0Y2F0, in hex: 636174"},
        {"short in escapes: c%61t \\u0063at", {"cat"}, "short in escapes: ••• •••"},
        {"nothing sent", {"", ""}, "nothing sent"},
        {"", {"tok_9f8E/7d+6c=="}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(without_sent_values(c.text, c.sent), c.expected) << c.text;
}

// A run of base64 that holds a value is hidden whole: its neighbouring characters carry some of
// the value's bits.
TEST(Redactor, HidesTheWholeRunAroundAnEncodedValue) {
    const std::string secret = "tok_9f8E/7d+6c==";
    // Base64 turns three bytes into four characters. The nine bytes of "id=1&key=" fill whole
    // groups, so the value starts on a boundary, but its sixteenth byte shares a group with "&m".
    // No cut between characters separates the two there.
    EXPECT_EQ(without_sent_values("x " + base64("id=1&key=" + secret + "&more") + " y", {secret}), "x ••• y");
    EXPECT_EQ(without_sent_values("auth=" + base64url(secret, false) + "&n=2", {secret}), "auth=•••&n=2");
}

// Nested escapes of escapes multiply what a naive decoder reads; the work stays bounded and
// the value under them is still found.
TEST(Redactor, DecodingStaysBoundedOnHostileText) {
    std::string text;
    // Each piece decodes to a character that can begin another escape: "%", "&", a backslash and
    // "=". At 13 characters a piece the text reaches 260,000 characters before the value is added.
    for (int k = 0; k < 20000; ++k) text += "%25&amp;\\\\=3D";
    const std::string secret = "tok_9f8E/7d+6c==";
    text += percent(secret, true, false);
    const std::string out = without_sent_values(text, {secret});
    EXPECT_EQ(out.find(percent(secret, true, false)), std::string::npos);
    // The marker is shorter than the 24 characters of the percent-encoded value, so hiding it must
    // shrink the text.
    EXPECT_LT(out.size(), text.size());
}

}  // namespace
}  // namespace morvane::engine
