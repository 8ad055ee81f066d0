#include <string>

#include <fmt/format.h>
#include <yaml.h>

#include "morvane/schema/detail/messages.hpp"
#include "morvane/schema/detail/yaml_raw.hpp"
#include "morvane/schema/yaml.hpp"

namespace morvane::schema {
namespace {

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
    if (detail::resolve_plain(s).type != detail::PlainType::String || leading_zero_digits(s))
        return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    return YAML_PLAIN_SCALAR_STYLE;
}

class Emitter {
public:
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

    void document(const YamlValue& root) {
        yaml_event_t e;
        yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
        emit(e);
        yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
        emit(e);
        node(root, nullptr);
        yaml_document_end_event_initialize(&e, 1);
        emit(e);
        yaml_stream_end_event_initialize(&e);
        emit(e);
        yaml_emitter_flush(&emitter_);
    }

private:
    void emit(yaml_event_t& e) { yaml_emitter_emit(&emitter_, &e); }

    void scalar(const std::string& text, yaml_scalar_style_t style, const std::string* tag) {
        yaml_event_t e;
        const auto* t = tag ? reinterpret_cast<const yaml_char_t*>(tag->c_str()) : nullptr;
        yaml_scalar_event_initialize(&e, nullptr, t, reinterpret_cast<const yaml_char_t*>(text.data()),
                                     static_cast<int>(text.size()), tag == nullptr, tag == nullptr, style);
        emit(e);
    }

    void node(const YamlValue& v, const std::string* tag) {
        yaml_event_t e;
        const auto* t = tag ? reinterpret_cast<const yaml_char_t*>(tag->c_str()) : nullptr;
        switch (v.kind()) {
            case YamlValue::Kind::Null: scalar(tag ? "" : "null", YAML_PLAIN_SCALAR_STYLE, tag); return;
            case YamlValue::Kind::Bool: scalar(v.as_bool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE, tag); return;
            case YamlValue::Kind::Number: scalar(number_text(v), YAML_PLAIN_SCALAR_STYLE, tag); return;
            case YamlValue::Kind::String: scalar(v.as_string(), text_style(v.as_string()), tag); return;
            case YamlValue::Kind::Tagged: node(v.tagged_value(), &v.tag()); return;
            case YamlValue::Kind::Sequence:
                yaml_sequence_start_event_initialize(&e, nullptr, t, tag == nullptr,
                                                     v.items().empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
                emit(e);
                for (const auto& item : v.items()) node(item, nullptr);
                yaml_sequence_end_event_initialize(&e);
                emit(e);
                return;
            case YamlValue::Kind::Mapping:
                yaml_mapping_start_event_initialize(&e, nullptr, t, tag == nullptr,
                                                    v.entries().empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
                emit(e);
                for (const auto& entry : v.entries()) {
                    node(entry.key, nullptr);
                    node(entry.value, nullptr);
                }
                yaml_mapping_end_event_initialize(&e);
                emit(e);
                return;
        }
    }

    static std::string number_text(const YamlValue& v) {
        switch (v.number_type()) {
            case YamlValue::NumberType::PosInt: return fmt::format("{}", v.as_pos_int());
            case YamlValue::NumberType::NegInt: return fmt::format("{}", v.as_neg_int());
            case YamlValue::NumberType::Float: break;
        }
        double d = v.as_double();
        if (d != d) return ".nan";
        if (d == HUGE_VAL) return ".inf";
        if (d == -HUGE_VAL) return "-.inf";
        return detail::float_text(d);
    }

    yaml_emitter_t emitter_;
};

}  // namespace

std::string emit_yaml(const YamlValue& value) {
    std::string out;
    Emitter(out).document(value);
    return out;
}

}  // namespace morvane::schema
