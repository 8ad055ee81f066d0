#include "shell/reply_wire.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <morvane/engine/text.hpp>

namespace morvane::desktop {
namespace {

void write(std::string& text, const Json& value) {
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(text), ' ',
                                             Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
}

// The walk keeps the way down as pointers, building a path only for a string it lifts.
using Step = std::variant<const std::string*, std::size_t>;

struct Lifter {
    explicit Lifter(const std::vector<Json>& checked) : checked(checked) {}

    const std::vector<Json>& checked;
    std::vector<Step> steps;
    Json paths = Json::array();
    std::vector<std::string> parts;

    // Whether the way down is one of the paths the command found valid UTF-8.
    bool at_checked() const {
        return std::any_of(checked.begin(), checked.end(), [&](const Json& path) {
            if (!path.is_array() || path.size() != steps.size()) return false;
            for (std::size_t i = 0; i < steps.size(); ++i) {
                const bool same = std::visit(
                    [&](const auto& step) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(step)>, std::size_t>)
                            return path[i].is_number_integer() && path[i] == step;
                        else return path[i].is_string() && path[i].get_ref<const std::string&>() == *step;
                    },
                    steps[i]);
                if (!same) return false;
            }
            return true;
        });
    }

    void visit(Json& value) {
        if (value.is_string()) {
            auto& text = value.get_ref<std::string&>();
            if (text.size() < min_part_bytes || (!at_checked() && !engine::is_valid_utf8(text))) return;
            parts.push_back(std::move(text));
            value = nullptr;
            Json path = Json::array();
            for (const Step& step : steps) {
                if (auto* key = std::get_if<const std::string*>(&step)) path.push_back(**key);
                else path.push_back(std::get<std::size_t>(step));
            }
            paths.push_back(std::move(path));
        } else if (value.is_object()) {
            for (auto& [key, item] : value.get_ref<Json::object_t&>()) {
                steps.emplace_back(&key);
                visit(item);
                steps.pop_back();
            }
        } else if (value.is_array()) {
            auto& items = value.get_ref<Json::array_t&>();
            for (std::size_t i = 0; i < items.size(); ++i) {
                steps.emplace_back(i);
                visit(items[i]);
                steps.pop_back();
            }
        }
    }
};

}  // namespace

WireReply wire_reply(Reply answer) {
    WireReply wire;
    if (!answer.ok) {
        wire.text = "{\"err\":";
        write(wire.text, answer.error_json());
        wire.text += '}';
        return wire;
    }
    if (answer.written.write) {
        // Written straight after its key: the one copy of the text this side makes. Its long
        // strings stay in the text, as the writer has no tree to lift them from.
        schema::JsonWriter out;
        out.begin_object().key("ok");
        answer.written.write(out);
        out.end_object();
        wire.text = out.take();
        return wire;
    }
    Lifter lifter(answer.utf8_paths);
    lifter.visit(answer.value);
    // The result is written straight after its key, not copied into a wrapping object first.
    wire.text = "{\"ok\":";
    write(wire.text, answer.value);
    if (!lifter.parts.empty()) {
        wire.text += ",\"parts\":";
        write(wire.text, lifter.paths);
    }
    for (std::size_t i = 0; i < lifter.parts.size(); ++i)
        if (lifter.parts[i].size() >= min_held_bytes) wire.held.push_back(i);
    if (!wire.held.empty()) {
        wire.text += ",\"held\":";
        write(wire.text, Json(wire.held));
    }
    wire.text += '}';
    wire.parts = std::move(lifter.parts);
    return wire;
}

}  // namespace morvane::desktop
