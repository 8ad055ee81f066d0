/*
 * Writes a YamlValue tree as YAML text through libyaml's event emitter. emit_yaml owns the output
 * string and hands it to an Emitter, whose document method sends the stream and document events
 * around a recursive walk of the tree. Text that another type would claim is quoted, using the
 * same resolve_plain rules that the reader applies, so a string stays a string when read back. The
 * first failure stops the walk through the && chains and leaves its reason in problem_, which
 * document turns into the returned error.
 */
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <yaml.h>

#include "morvane/schema/detail/messages.hpp"
#include "morvane/schema/detail/yaml_raw.hpp"
#include "morvane/schema/yaml.hpp"

namespace morvane::schema {
namespace {

// libyaml calls this whenever its buffer is flushed, possibly several times for one document; 1
// tells it the write succeeded.
int append(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

// Two or more digits after an optional sign, beginning with 0: other YAML readers take
// these for octal numbers, so they are quoted too.
bool leading_zero_digits(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.size() < 2 || s[0] != '0') return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

yaml_scalar_style_t text_style(const std::string& s) {
    if (s.find('\n') != std::string::npos) return YAML_LITERAL_SCALAR_STYLE;
    // "true" resolves to a bool and "12" to an integer, so both are quoted. "007" already resolves
    // to a string here and is quoted by the second test alone.
    if (detail::resolve_plain(s).type != detail::PlainType::String || leading_zero_digits(s))
        return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    return YAML_PLAIN_SCALAR_STYLE;
}

class Emitter {
public:
    // The emitter keeps the address of out, so the string must outlive this object. Initialising
    // comes first because it clears the whole struct, settings included. A width of -1 turns off
    // line folding, and the unicode flag keeps non-ASCII characters from being escaped.
    explicit Emitter(std::string& out) {
        yaml_emitter_initialize(&emitter_);
        yaml_emitter_set_output(&emitter_, append, &out);
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_width(&emitter_, -1);
        yaml_emitter_set_indent(&emitter_, 2);
    }
    ~Emitter() { yaml_emitter_delete(&emitter_); }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    Result<void> document(const YamlValue& root) {
        yaml_event_t e;
        // One event variable serves all steps because yaml_emitter_emit takes over the event's
        // contents and releases them even when it fails. The final 1 in the document events marks
        // them implicit, so no "---" is asked for.
        bool ok = emit(yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING), e) &&
                  emit(yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1), e) && node(root, nullptr) &&
                  emit(yaml_document_end_event_initialize(&e, 1), e) && emit(yaml_stream_end_event_initialize(&e), e);
        // Text may still sit in libyaml's buffer; the flush moves the rest into the string before
        // success is reported.
        if (ok && !yaml_emitter_flush(&emitter_)) ok = refused();
        if (!ok) return Error::format("cannot write YAML: {}", problem_);
        return {};
    }

private:
    // An event whose initialisation failed (a text or tag that is not UTF-8) holds nothing to emit.
    bool emit(int initialized, yaml_event_t& e) {
        if (!initialized) {
            problem_ = "a text or tag is not valid UTF-8";
            return false;
        }
        return yaml_emitter_emit(&emitter_, &e) || refused();
    }
    bool refused() {
        problem_ = emitter_.problem ? emitter_.problem : "the YAML writer refused the document";
        return false;
    }

    bool scalar(const std::string& text, yaml_scalar_style_t style, const std::string* tag) {
        yaml_event_t e;
        const auto* t = tag ? reinterpret_cast<const yaml_char_t*>(tag->c_str()) : nullptr;
        // Both implicit flags are off when there is a tag, which makes libyaml write it; without
        // one they let the scalar stand untagged in either plain or quoted style.
        return emit(yaml_scalar_event_initialize(&e, nullptr, t, reinterpret_cast<const yaml_char_t*>(text.data()),
                                                 static_cast<int>(text.size()), tag == nullptr, tag == nullptr, style),
                    e);
    }

    bool node(const YamlValue& v, const std::string* tag) {
        yaml_event_t e;
        const auto* t = tag ? reinterpret_cast<const yaml_char_t*>(tag->c_str()) : nullptr;
        switch (v.kind()) {
            // A tagged null is given as empty text, leaving the tag to stand alone instead of
            // being followed by the word null.
            case YamlValue::Kind::Null: return scalar(tag ? "" : "null", YAML_PLAIN_SCALAR_STYLE, tag);
            case YamlValue::Kind::Bool: return scalar(v.as_bool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE, tag);
            case YamlValue::Kind::Number: return scalar(number_text(v), YAML_PLAIN_SCALAR_STYLE, tag);
            case YamlValue::Kind::String: return scalar(v.as_string(), text_style(v.as_string()), tag);
            case YamlValue::Kind::Tagged: return node(v.tagged_value(), &v.tag());
            case YamlValue::Kind::Sequence: {
                // An empty block sequence would have no item line to show it, so it is written as
                // []; an empty mapping becomes {} in the same way.
                const auto style = v.items().empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
                return emit(yaml_sequence_start_event_initialize(&e, nullptr, t, tag == nullptr, style), e) &&
                       std::all_of(v.items().begin(), v.items().end(),
                                   [&](const YamlValue& item) { return node(item, nullptr); }) &&
                       emit(yaml_sequence_end_event_initialize(&e), e);
            }
            case YamlValue::Kind::Mapping: {
                const auto style = v.entries().empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE;
                return emit(yaml_mapping_start_event_initialize(&e, nullptr, t, tag == nullptr, style), e) &&
                       std::all_of(v.entries().begin(), v.entries().end(),
                                   [&](const YamlEntry& entry) {
                                       return node(entry.key, nullptr) && node(entry.value, nullptr);
                                   }) &&
                       emit(yaml_mapping_end_event_initialize(&e), e);
            }
        }
        return false;
    }

    static std::string number_text(const YamlValue& v) {
        switch (v.number_type()) {
            case YamlValue::NumberType::PosInt: return fmt::format("{}", v.as_pos_int());
            case YamlValue::NumberType::NegInt: return fmt::format("{}", v.as_neg_int());
            case YamlValue::NumberType::Float: break;
        }
        // Infinities and NaN get the spellings resolve_plain reads as floats; NaN is found by
        // being unequal to itself.
        double d = v.as_double();
        if (d != d) return ".nan";
        if (d == HUGE_VAL) return ".inf";
        if (d == -HUGE_VAL) return "-.inf";
        return detail::float_text(d);
    }

    yaml_emitter_t emitter_;
    std::string problem_;
};

}  // namespace

Result<std::string> emit_yaml(const YamlValue& value) {
    std::string out;
    // The Emitter is a temporary that is gone once this initialiser ends, before out is returned.
    // On failure the partly written text is dropped.
    if (auto written = Emitter(out).document(value); !written) return std::move(written).error();
    return out;
}

}  // namespace morvane::schema
