/*
 * Turns the services of a protobuf descriptor pool into a resolved schema. Each method becomes an
 * operation whose input and output messages are walked level by level within a budget, with a
 * warning where a side had to be cut. Each message those methods reach is then added as an
 * operation of its own, one level deep, which covers what the walks leave out. The two steps share
 * message_children, so a field gets the same type label in both.
 */
#include <morvane/engine/contract/schema.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "contract/level_walk.hpp"
#include "protocol/grpc/internal.hpp"

namespace morvane::engine::contract {

namespace {

namespace pb = google::protobuf;

// Messages and enums go by their full name, so renaming one shows as a type change on the fields
// that use it. The scalar name is the fallback when the field refers to neither.
std::string kind_text(const pb::FieldDescriptor& field) {
    if (const pb::Descriptor* message = field.message_type()) return message->full_name();
    if (const pb::EnumDescriptor* enumeration = field.enum_type()) return enumeration->full_name();
    return field.type_name();
}

using MessageNode = LevelNode<const pb::Descriptor*>;

// Fields in field-number order; a map's entries are not expanded, other message fields (repeated
// ones too) are.
void message_children(const pb::Descriptor* message, std::string_view prefix, std::size_t parent,
                      std::vector<MessageNode>& out) {
    std::vector<const pb::FieldDescriptor*> fields;
    fields.reserve(static_cast<std::size_t>(message->field_count()));
    for (int i = 0; i < message->field_count(); ++i) fields.push_back(message->field(i));
    // Sorting by number makes the result independent of the order fields are declared in. That
    // matters when the first level alone is over the budget, because walk_levels then keeps the
    // fields that come first.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const pb::FieldDescriptor* a, const pb::FieldDescriptor* b) { return a->number() < b->number(); });
    for (const pb::FieldDescriptor* field : fields) {
        std::string type = kind_text(*field);
        // Has to be tested before is_repeated, since protobuf represents a map as a repeated field
        // of entry messages. The label names the entry: a map field "labels" in pkg.M reads "map
        // pkg.M.LabelsEntry". A new value type therefore does not show here, but in the entry's
        // own operation.
        if (field->is_map()) {
            type = "map " + type;
        } else if (field->is_repeated()) {
            type = "repeated " + type;
        }
        // A null key marks a leaf for walk_levels. Scalars and enums have no message type and
        // become leaves in the same way.
        const pb::Descriptor* expands = field->is_map() ? nullptr : field->message_type();
        out.push_back(MessageNode{SchemaField{child_path(prefix, field->name()), std::move(type), field->is_required(),
                                              false, false},
                                  expands, parent});
    }
}

// Every message a side reaches, map entries and what they hold too, each once. Without
// recursion: a server's reflection can describe a chain of messages of any length.
void reach(const pb::Descriptor* message, std::set<const pb::Descriptor*>& reached) {
    std::vector<const pb::Descriptor*> pending{message};
    while (!pending.empty()) {
        const pb::Descriptor* next = pending.back();
        pending.pop_back();
        // The failed insert both skips repeats and ends cycles, such as A holding B holding A. The
        // set may already be filled by earlier calls: what lies below a message found there was
        // queued when it was first added.
        if (!reached.insert(next).second) continue;
        for (int i = 0; i < next->field_count(); ++i) {
            if (const pb::Descriptor* inner = next->field(i)->message_type()) pending.push_back(inner);
        }
    }
}

// A message's own fields, one level: as a side of a method lists them, without the prefix.
std::vector<SchemaField> own_fields(const pb::Descriptor* message) {
    // The nodes' links to parents and to deeper messages are dropped, as nothing is expanded here.
    // The empty prefix makes each path just the field's name.
    std::vector<MessageNode> nodes;
    message_children(message, "", 0, nodes);
    std::vector<SchemaField> fields;
    fields.reserve(nodes.size());
    for (MessageNode& node : nodes) fields.push_back(std::move(node.field));
    return fields;
}

WalkedSide message_fields(const pb::Descriptor& message, std::size_t budget) {
    // Must match what message_children appends, one node per field, because walk_levels relies on
    // it to turn down a level before building it.
    auto width = [](const pb::Descriptor* message) { return static_cast<std::size_t>(message->field_count()); };
    return walk_levels(&message, {}, message_children, width, budget, max_walk_segments);
}

std::string shape_of(const pb::MethodDescriptor& method) {
    // Both directions are tested together first, or a bidirectional method would be taken for
    // client streaming.
    if (method.client_streaming() && method.server_streaming()) return "bidi";
    if (method.client_streaming()) return "client-streaming";
    if (method.server_streaming()) return "server-streaming";
    return "unary";
}

}  // namespace

ResolvedSchema ResolvedSchema::from_grpc(const protocol::grpc::PoolPtr& pool, std::string source) {
    std::vector<const pb::MethodDescriptor*> methods;
    // A null pool gives a schema without operations.
    if (pool) {
        for (const pb::FileDescriptor* file : pool->files) {
            for (int s = 0; s < file->service_count(); ++s) {
                const pb::ServiceDescriptor& service = *file->service(s);
                // Leaves out the reflection services, which describe the server's interface and
                // are not part of it.
                if (std::string_view(service.full_name()).starts_with("grpc.reflection.")) continue;
                for (int m = 0; m < service.method_count(); ++m) methods.push_back(service.method(m));
            }
        }
    }
    // The budget depends on the number of methods, so they are all collected before the first one
    // is walked.
    const std::size_t budget = side_budget(methods.size());
    std::vector<SchemaOperation> operations;
    std::vector<std::string> warnings;
    for (const pb::MethodDescriptor* method : methods) {
        WalkedSide inputs = message_fields(*method->input_type(), budget);
        WalkedSide outputs = message_fields(*method->output_type(), budget);
        const std::string& service = method->service()->full_name();
        // The reference is good only until the next emplace_back, which may move the vector's
        // elements, so it is not kept beyond this round.
        SchemaOperation& operation = operations.emplace_back(SchemaOperation{
            fmt::format("{}/{}", service, method->name()), service, std::nullopt, shape_of(*method), false, false,
            std::move(inputs.fields), std::move(outputs.fields), inputs.cutAt, outputs.cutAt});
        if (operation.inputsCutAt) warnings.push_back(cut_warning(operation, true));
        if (operation.outputsCutAt) warnings.push_back(cut_warning(operation, false));
    }
    // Each message the methods reach is also whole, on the sides it is reached from, so a change
    // below a cut, or inside a map's values, is still seen.
    std::set<const pb::Descriptor*> sent, received;
    // The two directions are kept apart because the same change to a message can break those who
    // send it and not those who receive it.
    for (const pb::MethodDescriptor* method : methods) {
        reach(method->input_type(), sent);
        reach(method->output_type(), received);
    }
    auto add_message = [&](const pb::Descriptor* message) {
        std::vector<SchemaField> fields = sorted(own_fields(message));
        // Members of a braced list are initialized from left to right, so the inputs copy the
        // fields before the outputs take them by move. Swapping the two would leave a message used
        // in both directions with empty inputs.
        operations.push_back(SchemaOperation{fmt::format("{} {}", message_word, message->full_name()), "types",
                                             std::nullopt, "message", false, false,
                                             sent.contains(message) ? fields : std::vector<SchemaField>{},
                                             received.contains(message) ? std::move(fields) : std::vector<SchemaField>{}});
    };
    // The operations are sorted by id below, so the order they are added in does not matter.
    for (const pb::Descriptor* message : sent) add_message(message);
    // A message found in both sets was added by the loop above with both sides filled. Adding it
    // again would give two operations with one id.
    for (const pb::Descriptor* message : received) {
        if (!sent.contains(message)) add_message(message);
    }
    // The sets are ordered by pointer, which can differ from run to run, so it is this sort that
    // makes the result repeatable.
    return ResolvedSchema{SchemaKind::grpc, std::move(source), sorted_operations(std::move(operations)),
                          std::move(warnings)};
}

}  // namespace morvane::engine::contract
