#include <morvane/engine/contract/schema.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "protocol/grpc/internal.hpp"

namespace morvane::engine::contract {

namespace {

namespace pb = google::protobuf;

constexpr int max_message_depth = 7;

std::string kind_text(const pb::FieldDescriptor& field) {
    if (const pb::Descriptor* message = field.message_type()) return message->full_name();
    if (const pb::EnumDescriptor* enumeration = field.enum_type()) return enumeration->full_name();
    return field.type_name();
}

void flatten_message(const pb::Descriptor& message, const std::string& prefix, int depth,
                     std::vector<std::string>& visited, std::vector<SchemaField>& out) {
    if (out.size() >= max_side_fields) return;
    if (depth == max_message_depth) return;
    if (std::find(visited.begin(), visited.end(), message.full_name()) != visited.end()) return;
    visited.push_back(message.full_name());

    std::vector<const pb::FieldDescriptor*> fields;
    fields.reserve(static_cast<std::size_t>(message.field_count()));
    for (int i = 0; i < message.field_count(); ++i) fields.push_back(message.field(i));
    std::stable_sort(fields.begin(), fields.end(),
                     [](const pb::FieldDescriptor* a, const pb::FieldDescriptor* b) { return a->number() < b->number(); });

    for (const pb::FieldDescriptor* field : fields) {
        if (out.size() >= max_side_fields) break;
        std::string path = prefix.empty() ? field->name() : fmt::format("{}.{}", prefix, field->name());
        std::string type = kind_text(*field);
        if (field->is_map()) {
            type = "map " + type;
        } else if (field->is_repeated()) {
            type = "repeated " + type;
        }
        out.push_back(SchemaField{path, std::move(type), field->is_required(), false, false});
        if (field->message_type() != nullptr && !field->is_map()) {
            flatten_message(*field->message_type(), path, depth + 1, visited, out);
        }
    }
    visited.pop_back();
}

std::vector<SchemaField> message_fields(const pb::Descriptor& message) {
    std::vector<SchemaField> out;
    std::vector<std::string> visited;
    flatten_message(message, "", 0, visited, out);
    return sorted(std::move(out));
}

std::string shape_of(const pb::MethodDescriptor& method) {
    if (method.client_streaming() && method.server_streaming()) return "bidi";
    if (method.client_streaming()) return "client-streaming";
    if (method.server_streaming()) return "server-streaming";
    return "unary";
}

}  // namespace

ResolvedSchema ResolvedSchema::from_grpc(const protocol::grpc::PoolPtr& pool, std::string source) {
    std::vector<SchemaOperation> operations;
    if (pool) {
        for (const pb::FileDescriptor* file : pool->files) {
            for (int s = 0; s < file->service_count(); ++s) {
                const pb::ServiceDescriptor& service = *file->service(s);
                if (std::string_view(service.full_name()).starts_with("grpc.reflection.")) continue;
                for (int m = 0; m < service.method_count(); ++m) {
                    const pb::MethodDescriptor& method = *service.method(m);
                    operations.push_back(SchemaOperation{
                        fmt::format("{}/{}", service.full_name(), method.name()), service.full_name(), std::nullopt,
                        shape_of(method), false, false, message_fields(*method.input_type()),
                        message_fields(*method.output_type())});
                }
            }
        }
    }
    return ResolvedSchema{SchemaKind::grpc, std::move(source), sorted_operations(std::move(operations)), {}};
}

}  // namespace morvane::engine::contract
