/*
 * Decides whether a string or a number satisfies a named schema format, by the rules of
 * ajv-formats. string_fits picks a check by exact name: some formats are settled by a regular
 * expression alone, while dates, times, durations, hostnames and base64 go through functions that
 * add arithmetic or length rules. RE2 has no lookaheads, so conditions that would need one are
 * written out in C++. The compiled expressions are the only lasting state, built when first asked
 * for and kept until exit. Names that no check knows are accepted.
 */
#include "spec/schema_formats.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <re2/re2.h>

#include "morvane/engine/text.hpp"

namespace morvane::engine::spec::formats {

namespace {

// The expressions are ajv-formats' own. They are matched byte by byte, as JavaScript matches
// them without its Unicode flag: their classes are ASCII, and case folds only within ASCII.
RE2::Options byte_options(bool ignore_case) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_case_sensitive(!ignore_case);
    options.set_log_errors(false);
    // This budget covers the compiled program and RE2's matching caches. An expression that
    // outgrows it fails to compile and then matches nothing, and with logging off above there
    // would be no message.
    options.set_max_mem(64 << 20);
    return options;
}

// PartialMatch looks for a match anywhere, so it is the ^ and $ in each pattern that make it cover
// the whole text. Outside multi-line mode RE2's $ holds only at the very end, so a trailing
// newline is not skipped over.
bool matches(std::string_view text, const RE2& expression) { return RE2::PartialMatch(text, expression); }

const RE2& expression_of(std::string_view format) {
    // Returned for a name without an entry below, so a name newly passed to this function needs
    // its own MORVANE_FORMAT line.
    static const RE2 none("$^", byte_options(false));
// Each use opens its own block with its own static, so a pattern is compiled only when its format
// is first requested. The language makes that first initialisation thread-safe, and the returned
// reference stays valid until exit.
#define MORVANE_FORMAT(name, ignore_case, pattern)                          \
    if (format == name) {                                                   \
        static const RE2 expression(pattern, byte_options(ignore_case));    \
        return expression;                                                  \
    }
    // Both the scheme and what follows it are optional here, so empty text fits. Host, path, query
    // and fragment also admit a double quote, which the "uri" pattern does not.
    MORVANE_FORMAT("uri-reference", true,
                   R"re(^(?:[a-z][a-z0-9+\-.]*:)?(?:\/?\/(?:(?:[a-z0-9\-._~!$&'()*+,;=:]|%[0-9a-f]{2})*@)?(?:\[(?:(?:(?:(?:[0-9a-f]{1,4}:){6}|::(?:[0-9a-f]{1,4}:){5}|(?:[0-9a-f]{1,4})?::(?:[0-9a-f]{1,4}:){4}|(?:(?:[0-9a-f]{1,4}:){0,1}[0-9a-f]{1,4})?::(?:[0-9a-f]{1,4}:){3}|(?:(?:[0-9a-f]{1,4}:){0,2}[0-9a-f]{1,4})?::(?:[0-9a-f]{1,4}:){2}|(?:(?:[0-9a-f]{1,4}:){0,3}[0-9a-f]{1,4})?::[0-9a-f]{1,4}:|(?:(?:[0-9a-f]{1,4}:){0,4}[0-9a-f]{1,4})?::)(?:[0-9a-f]{1,4}:[0-9a-f]{1,4}|(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?))|(?:(?:[0-9a-f]{1,4}:){0,5}[0-9a-f]{1,4})?::[0-9a-f]{1,4}|(?:(?:[0-9a-f]{1,4}:){0,6}[0-9a-f]{1,4})?::)|[Vv][0-9a-f]+\.[a-z0-9\-._~!$&'()*+,;=:]+)\]|(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?)|(?:[a-z0-9\-._~!$&'"()*+,;=]|%[0-9a-f]{2})*)(?::\d*)?(?:\/(?:[a-z0-9\-._~!$&'"()*+,;=:@]|%[0-9a-f]{2})*)*|\/(?:(?:[a-z0-9\-._~!$&'"()*+,;=:@]|%[0-9a-f]{2})+(?:\/(?:[a-z0-9\-._~!$&'"()*+,;=:@]|%[0-9a-f]{2})*)*)?|(?:[a-z0-9\-._~!$&'"()*+,;=:@]|%[0-9a-f]{2})+(?:\/(?:[a-z0-9\-._~!$&'"()*+,;=:@]|%[0-9a-f]{2})*)*)?(?:\?(?:[a-z0-9\-._~!$&'"()*+,;=:@/?]|%[0-9a-f]{2})*)?(?:#(?:[a-z0-9\-._~!$&'"()*+,;=:@/?]|%[0-9a-f]{2})*)?$)re")
    MORVANE_FORMAT("uri-template", true,
                   R"re(^(?:(?:[^\x00-\x20"'<>%\\^`{|}]|%[0-9a-f]{2})|\{[+#./;?&=,!@|]?(?:[a-z0-9_]|%[0-9a-f]{2})+(?::[1-9][0-9]{0,3}|\*)?(?:,(?:[a-z0-9_]|%[0-9a-f]{2})+(?::[1-9][0-9]{0,3}|\*)?)*\})*$)re")
    MORVANE_FORMAT("email", true,
                   R"re(^[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$)re")
    // Its length rule, a lookahead in ajv-formats, is checked beside it.
    MORVANE_FORMAT("hostname", true,
                   R"re(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[-0-9a-z]{0,61}[0-9a-z])?)*\.?$)re")
    MORVANE_FORMAT("ipv4", false, R"re(^(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)re")
    MORVANE_FORMAT("ipv6", true,
                   R"re(^((([0-9a-f]{1,4}:){7}([0-9a-f]{1,4}|:))|(([0-9a-f]{1,4}:){6}(:[0-9a-f]{1,4}|((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})|:))|(([0-9a-f]{1,4}:){5}(((:[0-9a-f]{1,4}){1,2})|:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})|:))|(([0-9a-f]{1,4}:){4}(((:[0-9a-f]{1,4}){1,3})|((:[0-9a-f]{1,4})?:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(([0-9a-f]{1,4}:){3}(((:[0-9a-f]{1,4}){1,4})|((:[0-9a-f]{1,4}){0,2}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(([0-9a-f]{1,4}:){2}(((:[0-9a-f]{1,4}){1,5})|((:[0-9a-f]{1,4}){0,3}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(([0-9a-f]{1,4}:){1}(((:[0-9a-f]{1,4}){1,6})|((:[0-9a-f]{1,4}){0,4}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(:(((:[0-9a-f]{1,4}){1,7})|((:[0-9a-f]{1,4}){0,5}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:)))$)re")
    MORVANE_FORMAT("uuid", true, R"re(^(?:urn:uuid:)?[0-9a-f]{8}-(?:[0-9a-f]{4}-){3}[0-9a-f]{12}$)re")
    MORVANE_FORMAT("json-pointer", false, R"re(^(?:\/(?:[^~/]|~0|~1)*)*$)re")
    MORVANE_FORMAT("json-pointer-uri-fragment", true,
                   R"re(^#(?:\/(?:[a-z0-9_\-.!$&'()*+,;:=@]|%[0-9a-f]{2}|~0|~1)*)*$)re")
    MORVANE_FORMAT("relative-json-pointer", false, R"re(^(?:0|[1-9][0-9]*)(?:#|(?:\/(?:[^~/]|~0|~1)*)*)$)re")
    // Its lookaheads (not "P" alone, a digit after "T") are checked beside it.
    MORVANE_FORMAT("duration", false, R"re(^P((\d+Y)?(\d+M)?(\d+D)?(T(\d+H)?(\d+M)?(\d+S)?)?|(\d+W)?)$)re")
    MORVANE_FORMAT("uri", true,
                   R"re(^(?:[a-z][a-z0-9+\-.]*:)(?:\/?\/(?:(?:[a-z0-9\-._~!$&'()*+,;=:]|%[0-9a-f]{2})*@)?(?:\[(?:(?:(?:(?:[0-9a-f]{1,4}:){6}|::(?:[0-9a-f]{1,4}:){5}|(?:[0-9a-f]{1,4})?::(?:[0-9a-f]{1,4}:){4}|(?:(?:[0-9a-f]{1,4}:){0,1}[0-9a-f]{1,4})?::(?:[0-9a-f]{1,4}:){3}|(?:(?:[0-9a-f]{1,4}:){0,2}[0-9a-f]{1,4})?::(?:[0-9a-f]{1,4}:){2}|(?:(?:[0-9a-f]{1,4}:){0,3}[0-9a-f]{1,4})?::[0-9a-f]{1,4}:|(?:(?:[0-9a-f]{1,4}:){0,4}[0-9a-f]{1,4})?::)(?:[0-9a-f]{1,4}:[0-9a-f]{1,4}|(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?))|(?:(?:[0-9a-f]{1,4}:){0,5}[0-9a-f]{1,4})?::[0-9a-f]{1,4}|(?:(?:[0-9a-f]{1,4}:){0,6}[0-9a-f]{1,4})?::)|[Vv][0-9a-f]+\.[a-z0-9\-._~!$&'()*+,;=:]+)\]|(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?)|(?:[a-z0-9\-._~!$&'()*+,;=]|%[0-9a-f]{2})*)(?::\d*)?(?:\/(?:[a-z0-9\-._~!$&'()*+,;=:@]|%[0-9a-f]{2})*)*|\/(?:(?:[a-z0-9\-._~!$&'()*+,;=:@]|%[0-9a-f]{2})+(?:\/(?:[a-z0-9\-._~!$&'()*+,;=:@]|%[0-9a-f]{2})*)*)?|(?:[a-z0-9\-._~!$&'()*+,;=:@]|%[0-9a-f]{2})+(?:\/(?:[a-z0-9\-._~!$&'()*+,;=:@]|%[0-9a-f]{2})*)*)(?:\?(?:[a-z0-9\-._~!$&'()*+,;=:@/?]|%[0-9a-f]{2})*)?(?:#(?:[a-z0-9\-._~!$&'()*+,;=:@/?]|%[0-9a-f]{2})*)?$)re")
    MORVANE_FORMAT("time", true, R"re(^(\d\d):(\d\d):(\d\d(?:\.\d+)?)(z|([+-])(\d\d)(?::?(\d\d))?)?$)re")
    MORVANE_FORMAT("byte", false, R"re(^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$)re")
#undef MORVANE_FORMAT
    return none;
}

// The caller must have checked that the text is all ASCII digits. Empty text gives 0, and there is
// no overflow check: callers here pass at most four digits.
int digits(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

// By the century rule 1900 is not a leap year, while 2000 is.
bool is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool is_date(std::string_view text) {
    // The length test comes first because the fixed positions read here and below rely on it.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!is_ascii_digit(text[at])) return false;
    }
    // Entry 0 is a filler so that the month number can be the index.
    static constexpr std::array<int, 13> days{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = digits(text.substr(0, 4));
    const int month = digits(text.substr(5, 2));
    const int day = digits(text.substr(8, 2));
    // The month range must be tested before days[month] is read, or a month such as 99 would index
    // past the array. 2024-02-29 passes; 2023-02-29 fails because 29 is over 28.
    return month >= 1 && month <= 12 && day >= 1 && day <= (month == 2 && is_leap_year(year) ? 29 : days[month]);
}

bool is_time(std::string_view text, bool zone_required) {
    std::string hour, minute, second, zone, sign, zone_hour, zone_minute;
    // The outputs follow the order of the pattern's groups, so a change to its parentheses must be
    // matched here. A group that took no part leaves its string empty, as the sign and offset are
    // after "z".
    if (!RE2::FullMatch(text, expression_of("time"), &hour, &minute, &second, &zone, &sign, &zone_hour, &zone_minute))
        return false;
    const int hr = digits(hour);
    const int min = digits(minute);
    double sec = 0;
    std::from_chars(second.data(), second.data() + second.size(), sec);
    // Without a sign the offset parts are empty too, so "z" and a missing zone both count as an
    // offset of zero.
    const int tz_sign = sign == "-" ? -1 : 1;
    const int tz_hour = zone_hour.empty() ? 0 : digits(zone_hour);
    const int tz_minute = zone_minute.empty() ? 0 : digits(zone_minute);
    if (tz_hour > 23 || tz_minute > 59 || (zone_required && zone.empty())) return false;
    // Ordinary times end here; a seconds value of 60 or more goes on to the leap second test.
    if (hr <= 23 && min <= 59 && sec < 60) return true;
    // A leap second is 23:59:60 in UTC.
    const int utc_minute = min - tz_minute * tz_sign;
    // A negative minute borrows one hour. For 00:29:60+00:30 the minute is 29 - 30 = -1 and the
    // hour 0 - 0 - 1 = -1.
    const int utc_hour = hr - tz_hour * tz_sign - (utc_minute < 0 ? 1 : 0);
    // Here -1 stands for the last hour or minute of the previous round, so that example is 23:59
    // in UTC and passes. So does 18:59:60-05:00, whose hour becomes 18 + 5 = 23.
    return (utc_hour == 23 || utc_hour == -1) && (utc_minute == 59 || utc_minute == -1) && sec < 61;
}

// The code point starting at `at` and its length in bytes; text is valid UTF-8.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. E2 80 A8 starts as 2, becomes 0x80, then 0x2028.
    char32_t point = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
        point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {point, length};
}

// JavaScript's \s.
bool is_script_space(char32_t c) {
    // These are code points, not bytes: 0xA0 takes two bytes in UTF-8, so the text has to be
    // decoded first.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The line terminators of JavaScript, at which its ^ and $ match in multi-line mode.
bool is_line_end(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// Date and time are split at a "T" or white space, as ajv-formats splits them; one split only.
bool is_date_time(std::string_view text, bool zone_required) {
    std::size_t split = std::string_view::npos;
    std::size_t split_length = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [point, length] = code_point_at(text, at);
        if (point == 't' || point == 'T' || is_script_space(point)) {
            if (split != std::string_view::npos) return false;
            split = at;
            // The separator's length is kept because white space may take several bytes: U+3000
            // takes three, and the time starts after all of them.
            split_length = length;
        }
        at += length;
    }
    if (split == std::string_view::npos) return false;
    return is_date(text.substr(0, split)) && is_time(text.substr(split + split_length), zone_required);
}

bool is_duration(std::string_view text) {
    // Every part of the pattern is optional, so "P" alone would match it; the length test rules
    // that out.
    if (text.size() < 2 || !matches(text, expression_of("duration"))) return false;
    const std::size_t time = text.find('T');
    // A matched text holds at most one "T". "P1DT" fails because nothing follows it, while
    // "P1DT2H" passes.
    return time == std::string_view::npos || (time + 1 < text.size() && is_ascii_digit(text[time + 1]));
}

bool is_hostname(std::string_view text) {
    // A closing dot is not counted towards the limit of 253, hence the single case of 254. The
    // pattern itself holds each label to 63 characters.
    const bool length_ok = (!text.empty() && text.size() <= 253) || (text.size() == 254 && text.back() == '.');
    return length_ok && matches(text, expression_of("hostname"));
}

// ajv-formats tests base64 line by line: any one line that is base64 will do.
bool is_byte(std::string_view text) {
    std::size_t start = 0;
    // The loop also runs at text.size(), so that the last line is tested though no terminator
    // follows it. For "!!" and "QUJD" on two lines, the first fails at the line end and the second
    // passes at the end of the text.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t length = 1;
        bool end = at == text.size();
        if (!end) {
            const auto [point, size] = code_point_at(text, at);
            length = size;
            end = is_line_end(point);
        }
        if (end) {
            // The pattern also matches an empty line, so empty text fits.
            if (matches(text.substr(start, at - start), expression_of("byte"))) return true;
            start = at + length;
        }
        at += length;
    }
    return false;
}

// The finite test is needed because truncating infinity gives infinity, which would compare equal.
bool is_integral(double value) { return std::isfinite(value) && std::trunc(value) == value; }

}  // namespace

bool string_fits(std::string_view format, std::string_view text) {
    if (format == "date") return is_date(text);
    if (format == "time") return is_time(text, true);
    if (format == "iso-time") return is_time(text, false);
    if (format == "date-time") return is_date_time(text, true);
    if (format == "iso-date-time") return is_date_time(text, false);
    if (format == "duration") return is_duration(text);
    if (format == "hostname") return is_hostname(text);
    if (format == "byte") return is_byte(text);
    // The pattern demands a scheme with its colon, so the search only spares it texts that could
    // not match.
    if (format == "uri") return text.find_first_of("/:") != std::string_view::npos && matches(text, expression_of("uri"));
    // For these formats the expression is the whole rule. A name added here also needs an entry in
    // expression_of.
    for (std::string_view name : {"uri-reference", "uri-template", "email", "ipv4", "ipv6", "uuid", "json-pointer",
                                  "json-pointer-uri-fragment", "relative-json-pointer"}) {
        if (format == name) return matches(text, expression_of(name));
    }
    return true;
}

bool is_number_format(std::string_view format) {
    return format == "int32" || format == "int64" || format == "float" || format == "double";
}

bool number_fits(std::string_view format, double value) {
    // Both bounds are exact as doubles, so the comparison loses nothing at the edges. 7.0 fits,
    // 7.5 does not.
    if (format == "int32") return is_integral(value) && value >= -2147483648.0 && value <= 2147483647.0;
    if (format == "int64") return is_integral(value);
    return true;
}

}  // namespace morvane::engine::spec::formats
