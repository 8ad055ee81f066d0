/*
 * Checks how OpenAPI descriptions, GraphQL introspection replies, MCP tool lists and gRPC
 * descriptors are turned into one common model: operations sorted by id, each with sorted input
 * and output fields. The builder tests make a source, pass it to the matching from_ function and
 * read the snapshot through the small lookup helpers below. The later tests also hand two
 * snapshots to diff_schemas, to pin down which changes are reported once a side has been cut to
 * stay within a bound. Types compared on their own stand beside the root operations under the
 * group "types", so many checks first separate the two.
 */
#include "morvane/engine/contract/schema.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <morvane/engine/contract/diff.hpp>
#include <morvane/engine/introspect/graphql_schema.hpp>
#include <morvane/engine/protocol/mcp/mcp_protocol.hpp>
#include <morvane/engine/spec/resolved_spec.hpp>

#include <morvane/engine/spec/resolve_document.hpp>
#include <morvane/engine/spec/schema_fields.hpp>

#include "spec/yaml_doc.hpp"
#include "support/peers.hpp"

using namespace morvane::engine;
using namespace morvane::engine::contract;
using morvane::schema::Json;
namespace engine_testing = morvane::engine::testing;

namespace {

// Keeps the order and any repeats, so comparing the result with a list checks the sorting and the
// absence of duplicates along with the names.
std::vector<std::string> paths(const std::vector<SchemaField>& fields) {
    std::vector<std::string> out;
    for (const SchemaField& field : fields) out.push_back(field.path);
    return out;
}

// Takes in the operations of the types too. Use it where the whole list matters, for example to
// show that nothing extra was built.
std::vector<std::string> ids(const ResolvedSchema& schema) {
    std::vector<std::string> out;
    for (const SchemaOperation& operation : schema.operations) out.push_back(operation.id);
    return out;
}

// The operations of the roots, without the types compared on their own.
std::vector<std::string> root_ids(const ResolvedSchema& schema) {
    std::vector<std::string> out;
    for (const SchemaOperation& operation : schema.operations) {
        // The group is optional, and an absent one is unequal to "types", so operations without a
        // group are kept.
        if (operation.group != "types") out.push_back(operation.id);
    }
    return out;
}

// The reference points into the schema, which must outlive it, so keep the snapshot in a variable
// before calling this. With repeated ids the first is returned.
const SchemaOperation& operation_of(const ResolvedSchema& schema, std::string_view id) {
    for (const SchemaOperation& operation : schema.operations) {
        if (operation.id == id) return operation;
    }
    // Thrown rather than returned as null, so a missing id ends the test and names itself, and
    // callers can use the result directly.
    throw std::runtime_error("no operation " + std::string(id));
}

// Null is an expected answer here: the tests of the cuts use it to show that a path was left out.
// The pointer is valid as long as the vector is unchanged.
const SchemaField* field_of(const std::vector<SchemaField>& fields, std::string_view path) {
    for (const SchemaField& field : fields) {
        if (field.path == path) return &field;
    }
    return nullptr;
}

TEST(SchemaModel, FieldsSortByteWiseAndTheFirstOfAPathSurvives) {
    // The names share prefixes and differ where byte order and dictionary order part: an
    // upper-case letter, a dot and an underscore.
    auto fields = sorted({{"ab", "string"}, {"apple", "string"}, {"a_b", "string"}, {"Zebra", "string"},
                          {"a.b", "integer"}, {"a.b", "string", true}});
    // By bytes, Z comes before every lower-case letter, and after a shared "a" the order is dot,
    // underscore, b, p. A comparison that ignores case would put Zebra last.
    EXPECT_EQ(paths(fields), (std::vector<std::string>{"Zebra", "a.b", "a_b", "ab", "apple"}));
    // Of the two entries for a.b the earlier one, an optional integer, stays whole. Nothing is
    // merged in from the required string after it.
    EXPECT_EQ(fields[1].typeName, "integer");
    EXPECT_FALSE(fields[1].required);
}

TEST(SchemaModel, OperationsSortStablyAndKeepRepeatedIds) {
    // The group serves as a tag here: it tells the two operations with the same id apart after
    // sorting.
    auto named = [](std::string id, std::optional<std::string> group) {
        SchemaOperation operation;
        operation.id = std::move(id);
        operation.group = std::move(group);
        return operation;
    };
    auto operations = sorted_operations({named("b", "first"), named("b", "second"), named("a", std::nullopt)});
    // Must hold before the entries are read by index. Unlike fields of one path, operations of one
    // id are all kept.
    ASSERT_EQ(operations.size(), 3u);
    EXPECT_EQ(operations[0].id, "a");
    // The two entries named b keep the order they were given in, which an unstable sort would not
    // promise.
    EXPECT_EQ(operations[1].group, "first");
    EXPECT_EQ(operations[2].group, "second");
}

TEST(SchemaModel, JsonLeavesOutAbsentAndFalseMembers) {
    SchemaOperation bare;
    bare.id = "s/M";
    // Members are set by position, so a member added in the middle of one of these structs shifts
    // the values after it. The second operation sets every optional member, the first sets none.
    ResolvedSchema schema{SchemaKind::grpc, "localhost:50051",
                          {bare,
                           SchemaOperation{"s/N", "s", "finds", "unary", true, true,
                                           {SchemaField{"id", "string", true, true, true}},
                                           {SchemaField{"name", "string"}}}},
                          {}};
    // Compared as text, so the order of the members counts too. The inputs and outputs are written
    // even when empty, while absent texts, false flags and an empty list of warnings are left out.
    EXPECT_EQ(write_json(schema).dump(),
              R"({"kind":"grpc","source":"localhost:50051","operations":[{"id":"s/M","inputs":[],"outputs":[]},)"
              R"({"id":"s/N","group":"s","summary":"finds","shape":"unary","deprecated":true,"internal":true,)"
              R"("inputs":[{"path":"id","typeName":"string","required":true,"nullable":true,"deprecated":true}],)"
              R"("outputs":[{"path":"name","typeName":"string"}]}]})");
    // One warning is enough to make the member appear.
    schema.warnings = {"w"};
    EXPECT_EQ(write_json(schema)["warnings"], Json::array({"w"}));
}

TEST(SchemaBuilders, OpenapiEndpointsBecomeOperations) {
    spec::ResolvedEndpoint pet;
    pet.request.method = morvane::schema::HttpMethod::Get;
    // The URL holds a variable for the host. The id is expected to use the path instead, so that
    // it does not depend on where the API is served.
    pet.request.url = "{{baseUrl}}/pets/{petId}";
    pet.path = "/pets/{petId}";
    pet.tag = "pets";
    pet.summary = "one pet";
    pet.deprecated = true;
    // The same name in the same place twice, with different types and required flags, so that it
    // shows which one is kept.
    pet.parameters = {{"petId", "path", true, "integer", {}}, {"petId", "path", false, "string", {}},
                      {"trace", "header", false, std::nullopt, {}}};
    // One level of body fields. In the snapshot they are placed under "body", beside the
    // parameters.
    pet.bodyDoc = spec::BodyDoc{"application/json", true, {}, {{"name", "string", true, {}, false, {}}}};
    // A response with an array whose elements have a nullable id, to see how nesting and flags are
    // carried into paths.
    pet.responses = {{"200", {}, {}, {},
                      {{"items", "array", true, {}, false, {{"id", "string", false, {}, true, {}}}}}}};
    // No path, tag, summary or parameters: its URL is all there is to build an id from.
    spec::ResolvedEndpoint bare;
    bare.request.method = morvane::schema::HttpMethod::Delete;
    bare.request.url = "https://api.test/x";
    spec::ResolvedSpec resolved;
    resolved.endpoints = {pet, bare};
    resolved.warnings = {"$ref 'x.yaml': missing"};

    ResolvedSchema schema = ResolvedSchema::from_openapi(resolved, "petstore.yaml");
    EXPECT_EQ(schema.kind, SchemaKind::openapi);
    EXPECT_EQ(schema.source, "petstore.yaml");
    // Warnings from resolving the document are passed on unchanged.
    EXPECT_EQ(schema.warnings, resolved.warnings);
    // The second endpoint, given last, comes first because DELETE sorts before GET. Lacking a
    // path, it is named by its full URL.
    EXPECT_EQ(ids(schema), (std::vector<std::string>{"DELETE https://api.test/x", "GET /pets/{petId}"}));
    const SchemaOperation& op = operation_of(schema, "GET /pets/{petId}");
    EXPECT_EQ(op.group, "pets");
    EXPECT_EQ(op.summary, "one pet");
    EXPECT_EQ(op.shape, "GET");
    EXPECT_TRUE(op.deprecated);
    // Parameters are prefixed with their place and body fields with "body", so a header and a
    // query parameter of one name would not collide.
    EXPECT_EQ(paths(op.inputs), (std::vector<std::string>{"body.name", "header.trace", "path.petId"}));
    // The first parameter of a repeated name wins; a parameter without a type reads as string.
    EXPECT_EQ(field_of(op.inputs, "path.petId")->typeName, "integer");
    EXPECT_TRUE(field_of(op.inputs, "path.petId")->required);
    EXPECT_EQ(field_of(op.inputs, "header.trace")->typeName, "string");
    // Outputs are prefixed with the status code. The array adds no segment for its elements, so id
    // stands directly under items.
    EXPECT_EQ(paths(op.outputs), (std::vector<std::string>{"200.items", "200.items.id"}));
    EXPECT_TRUE(field_of(op.outputs, "200.items.id")->nullable);
}

// A reply as a server writes it, small enough to read: a query root with a recursive input
// filter and a recursive output type, fields below the root with arguments, no mutation type, a
// subscription root.
const char* graphql_reply = R"({"data":{"__schema":{
  "queryType":{"name":"Query"},"mutationType":null,"subscriptionType":{"name":"Sub"},
  "types":[
    {"kind":"OBJECT","name":"Query","fields":[
      {"name":"users","description":"all users","isDeprecated":true,"args":[
        {"name":"filter","type":{"kind":"INPUT_OBJECT","name":"Filter"}},
        {"name":"limit","defaultValue":"10","type":{"kind":"NON_NULL","ofType":{"kind":"SCALAR","name":"Int"}}}],
       "type":{"kind":"NON_NULL","ofType":{"kind":"LIST","ofType":{"kind":"NON_NULL","ofType":{"kind":"OBJECT","name":"User"}}}}},
      {"name":"deep","args":[{"name":"d","type":{"kind":"INPUT_OBJECT","name":"D1"}}],
       "type":{"kind":"OBJECT","name":"O1"}},
      {"name":"me","type":{"kind":"OBJECT","name":"Pal"}}]},
    {"kind":"OBJECT","name":"Sub","fields":[{"name":"ticks","type":{"kind":"SCALAR","name":"Int"}}]},
    {"kind":"INPUT_OBJECT","name":"Filter","inputFields":[
      {"name":"and","type":{"kind":"LIST","ofType":{"kind":"NON_NULL","ofType":{"kind":"INPUT_OBJECT","name":"Filter"}}}},
      {"name":"name","type":{"kind":"SCALAR","name":"String"}}]},
    {"kind":"OBJECT","name":"User","fields":[
      {"name":"id","type":{"kind":"NON_NULL","ofType":{"kind":"SCALAR","name":"ID"}}},
      {"name":"email","isDeprecated":true,"type":{"kind":"SCALAR","name":"String"}},
      {"name":"friends","type":{"kind":"NON_NULL","ofType":{"kind":"LIST","ofType":{"kind":"NON_NULL","ofType":{"kind":"OBJECT","name":"User"}}}}},
      {"name":"best","type":{"kind":"OBJECT","name":"Pal"}}]},
    {"kind":"OBJECT","name":"Pal","fields":[{"name":"user","type":{"kind":"OBJECT","name":"User"},
      "args":[{"name":"where","type":{"kind":"INPUT_OBJECT","name":"Filter"}}]}]},
    {"kind":"INPUT_OBJECT","name":"D1","inputFields":[{"name":"n","type":{"kind":"INPUT_OBJECT","name":"D2"}}]},
    {"kind":"INPUT_OBJECT","name":"D2","inputFields":[{"name":"n","type":{"kind":"INPUT_OBJECT","name":"D3"}}]},
    {"kind":"INPUT_OBJECT","name":"D3","inputFields":[{"name":"n","type":{"kind":"INPUT_OBJECT","name":"D4"}}]},
    {"kind":"INPUT_OBJECT","name":"D4","inputFields":[{"name":"n","type":{"kind":"INPUT_OBJECT","name":"D5"}}]},
    {"kind":"INPUT_OBJECT","name":"D5","inputFields":[{"name":"n","type":{"kind":"INPUT_OBJECT","name":"D6"}}]},
    {"kind":"INPUT_OBJECT","name":"D6","inputFields":[{"name":"n","type":{"kind":"INPUT_OBJECT","name":"D7"}}]},
    {"kind":"INPUT_OBJECT","name":"D7","inputFields":[{"name":"n","type":{"kind":"INPUT_OBJECT","name":"D8"}}]},
    {"kind":"INPUT_OBJECT","name":"D8","inputFields":[{"name":"n","type":{"kind":"SCALAR","name":"Int"}}]},
    {"kind":"OBJECT","name":"O1","fields":[{"name":"n","type":{"kind":"OBJECT","name":"O2"},
      "args":[{"name":"d","type":{"kind":"INPUT_OBJECT","name":"D1"}}]}]},
    {"kind":"OBJECT","name":"O2","fields":[{"name":"n","type":{"kind":"OBJECT","name":"O3"}}]},
    {"kind":"OBJECT","name":"O3","fields":[{"name":"n","type":{"kind":"OBJECT","name":"O4"}}]},
    {"kind":"OBJECT","name":"O4","fields":[{"name":"n","type":{"kind":"OBJECT","name":"O5"}}]},
    {"kind":"OBJECT","name":"O5","fields":[{"name":"n","type":{"kind":"OBJECT","name":"O6"}}]},
    {"kind":"OBJECT","name":"O6","fields":[{"name":"n","type":{"kind":"OBJECT","name":"O7"}}]},
    {"kind":"OBJECT","name":"O7","fields":[{"name":"n","type":{"kind":"OBJECT","name":"O8"}}]},
    {"kind":"OBJECT","name":"O8","fields":[{"name":"n","type":{"kind":"SCALAR","name":"Int"}}]}
  ]}}})";

TEST(SchemaBuilders, GraphqlRootFieldsBecomeOperations) {
    auto graphql = introspect::parse_introspection(graphql_reply);
    // The message prints the parser's reason, and the assertion stops the test before the value is
    // read.
    ASSERT_TRUE(graphql) << graphql.error().display();
    ResolvedSchema schema = ResolvedSchema::from_graphql(graphql.value(), "http://gql.test/graphql");
    EXPECT_EQ(schema.kind, SchemaKind::graphql);
    // The operation type is the prefix of the id. The mutation type is null in the reply, so no
    // operation has that prefix.
    EXPECT_EQ(root_ids(schema), (std::vector<std::string>{"query.deep", "query.me", "query.users", "subscription.ticks"}));

    const SchemaOperation& users = operation_of(schema, "query.users");
    EXPECT_EQ(users.group, "query");
    EXPECT_EQ(users.shape, "query");
    EXPECT_EQ(users.summary, "all users");
    EXPECT_TRUE(users.deprecated);
    // The recursive filter is expanded once: nothing under filter.and. An argument below the
    // root stands under its field's path and is expanded the same way.
    EXPECT_EQ(paths(users.inputs), (std::vector<std::string>{"best.user.where", "best.user.where.and",
                                                             "best.user.where.name", "filter", "filter.and",
                                                             "filter.name", "limit"}));
    // The same argument reached from another root: its path starts below that root's result, so
    // the leading "best" is gone.
    EXPECT_EQ(paths(operation_of(schema, "query.me").inputs),
              (std::vector<std::string>{"user.where", "user.where.and", "user.where.name"}));
    const SchemaField* limit = field_of(users.inputs, "limit");
    EXPECT_FALSE(limit->required) << "a default value makes it optional";
    // Required and nullable are separate flags: the default lets a caller leave the argument out,
    // but Int! still forbids passing null.
    EXPECT_FALSE(limit->nullable);
    EXPECT_EQ(limit->typeName, "Int!");
    // List wrappers leave no trace in paths; User is not expanded inside itself, so friends and
    // best.user stay leaves.
    EXPECT_EQ(paths(users.outputs), (std::vector<std::string>{"", "best", "best.user", "email", "friends", "id"}));
    // The empty path stands for the result itself, so a change of the return type can be reported.
    // The list and non-null wrappers dropped from the paths are kept in the type name.
    EXPECT_EQ(field_of(users.outputs, "")->typeName, "[User!]!");
    const SchemaField* friends = field_of(users.outputs, "friends");
    EXPECT_EQ(friends->typeName, "[User!]!");
    // For an output, a non-null type reads as required and not nullable together.
    EXPECT_TRUE(friends->required);
    EXPECT_FALSE(friends->nullable);
    EXPECT_TRUE(field_of(users.outputs, "email")->deprecated);
    // A plain String in GraphQL may be null, and the deprecation mark does not change that.
    EXPECT_TRUE(field_of(users.outputs, "email")->nullable);

    // Both walks stop at seven path segments, an argument below the root within its own path too.
    const SchemaOperation& deep = operation_of(schema, "query.deep");
    // One segment for the argument and six for the nested fields make seven, although the input
    // types go on to D8.
    EXPECT_NE(field_of(deep.inputs, "d.n.n.n.n.n.n"), nullptr);
    // A path sorts before any longer path that extends it, so being last shows that nothing
    // follows deeper on this branch. The field n, the argument d and five nested fields make the
    // seven segments.
    EXPECT_EQ(deep.inputs.back().path, "n.d.n.n.n.n.n");
    // Seven segments end at the field whose type is O8. The field of O8 itself would be the
    // eighth.
    EXPECT_EQ(deep.outputs.back().path, "n.n.n.n.n.n.n");

    // Every type but the roots holds its own fields and their arguments, one level deep, with
    // the flags its fields have under the roots.
    const SchemaOperation& user = operation_of(schema, "fields User");
    EXPECT_EQ(user.group, "types");
    EXPECT_EQ(user.shape, "object");
    // No entry for the empty path and no best.user here: a type lists its own fields and leaves
    // what lies below them to the other types.
    EXPECT_EQ(paths(user.outputs), (std::vector<std::string>{"best", "email", "friends", "id"}));
    EXPECT_TRUE(user.inputs.empty());
    // Whole fields are compared, so a difference in type name or in any flag between the two views
    // would fail.
    EXPECT_EQ(*field_of(user.outputs, "friends"), *field_of(users.outputs, "friends"));
    EXPECT_EQ(*field_of(user.outputs, "email"), *field_of(users.outputs, "email"));
    const SchemaOperation& pal = operation_of(schema, "fields Pal");
    // Only the argument itself. The fields of its type are found under "fields Filter".
    EXPECT_EQ(paths(pal.inputs), (std::vector<std::string>{"user.where"}));
    const SchemaOperation& filter = operation_of(schema, "fields Filter");
    // An input type has fields on the input side only, so its outputs stay empty.
    EXPECT_EQ(filter.shape, "input");
    EXPECT_EQ(paths(filter.inputs), (std::vector<std::string>{"and", "name"}));
    EXPECT_TRUE(filter.outputs.empty());
    // The fields of the roots already are operations of their own. Listing the root types as well
    // would report each change to them twice.
    for (const char* root : {"fields Query", "fields Sub"}) {
        EXPECT_EQ(std::ranges::count(ids(schema), root), 0) << root;
    }
}

TEST(SchemaBuilders, GraphqlRootsNamedButMissingYieldNothing) {
    introspect::GraphqlSchema graphql;
    // Both roots are named, but only one has a type to go with it, so the builder has to look the
    // other up and find nothing.
    graphql.queryType = "Query";
    graphql.mutationType = "Mutation";  // not in the type list
    introspect::GraphqlType query;
    query.name = "Query";
    // The field has no type set, and it still has to give an operation.
    query.fields.emplace_back().name = "ping";
    graphql.types = {query};
    // The full list of ids is compared, so this also shows that the root type gets no entry of its
    // own.
    EXPECT_EQ(ids(ResolvedSchema::from_graphql(graphql, "s")), (std::vector<std::string>{"query.ping"}));
}

TEST(SchemaBuilders, McpToolsBecomeOperations) {
    protocol::mcp::McpToolList list;
    list.serverName = "notes";
    // Has a title and a description, a schema for each side, and an annotation that marks it as
    // read-only.
    protocol::mcp::McpTool search{"search", "Search", "finds notes",
                                  Json::parse(R"({"type":"object","required":["q"],"properties":{"q":{"type":"string"}}})"),
                                  Json::parse(R"({"type":"object","properties":{"total":{"type":"integer"}}})"),
                                  protocol::mcp::McpToolAnnotations{{}, true, {}, {}, {}}};
    // No description and no output schema, and two different titles, one of the tool and one in
    // its annotations.
    protocol::mcp::McpTool add{"add", "Add a note", std::nullopt, Json::parse(R"({"type":"object"})"), std::nullopt,
                               protocol::mcp::McpToolAnnotations{"Add", {}, {}, {}, {}}};
    list.tools = {search, add};
    ResolvedSchema schema = ResolvedSchema::from_mcp(list, "http://mcp.test/mcp");
    EXPECT_EQ(schema.kind, SchemaKind::mcp);
    // Sorted by name, although the server listed search first.
    EXPECT_EQ(ids(schema), (std::vector<std::string>{"add", "search"}));
    const SchemaOperation& found = operation_of(schema, "search");
    // The server's name groups all tools of one list.
    EXPECT_EQ(found.group, "notes");
    EXPECT_EQ(found.summary, "finds notes");
    // The shape comes from the read-only annotation. A tool without it reads as "tool".
    EXPECT_EQ(found.shape, "read-only");
    EXPECT_EQ(paths(found.inputs), (std::vector<std::string>{"q"}));
    EXPECT_TRUE(found.inputs[0].required);
    // Output fields stand under structuredContent, the member of an MCP result that an output
    // schema describes.
    EXPECT_EQ(paths(found.outputs), (std::vector<std::string>{"structuredContent.total"}));
    const SchemaOperation& added = operation_of(schema, "add");
    // Without a description the tool's own title is the summary, ahead of the title in the
    // annotations.
    EXPECT_EQ(added.summary, "Add a note");
    EXPECT_EQ(added.shape, "tool");
    // A tool without an output schema has no output fields, not even one for the result as a
    // whole.
    EXPECT_TRUE(added.outputs.empty());
}

// A server's reflection may describe a chain of messages of any length: each is reached once
// and made whole, without a walk as deep as the chain.
TEST(SchemaBuilders, AChainOfThreeHundredThousandMessagesIsWalkedWhole) {
    constexpr int length = 300'000;
    google::protobuf::FileDescriptorSet set;
    // The set owns the file, and this reference stays valid while messages are added to it.
    google::protobuf::FileDescriptorProto& file = *set.add_file();
    file.set_name("chain.proto");
    file.set_package("chain");
    file.set_syntax("proto3");
    for (int i = 0; i < length; ++i) {
        google::protobuf::DescriptorProto& message = *file.add_message_type();
        message.set_name(fmt::format("M{}", i));
        google::protobuf::FieldDescriptorProto& next = *message.add_field();
        next.set_name("next");
        next.set_number(1);
        next.set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
        next.set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
        // The remainder makes the last message point back to M0, so the chain is a ring: M299999
        // holds M0. A walk that does not remember the messages it has seen would never end.
        next.set_type_name(fmt::format(".chain.M{}", (i + 1) % length));
    }
    // Adds the service together with its method. The service gets its name in the next line.
    google::protobuf::MethodDescriptorProto& method = *file.add_service()->add_method();
    file.mutable_service(0)->set_name("Chain");
    method.set_name("Walk");
    // One message is both request and reply, so the ring is reached from both sides and every
    // message must have fields on both.
    method.set_input_type(".chain.M0");
    method.set_output_type(".chain.M0");
    // Passed as serialized bytes, which spares the test from writing and compiling a source file
    // with this many messages.
    auto pool = protocol::grpc::pool_from_descriptor_set_bytes(set.SerializeAsString());
    ASSERT_TRUE(pool) << pool.error().display();
    const ResolvedSchema schema = ResolvedSchema::from_grpc(pool.value(), "chain");
    // One operation for the method and one for each message: 300,001 in all.
    EXPECT_EQ(schema.operations.size(), 1u + length);
    // The message farthest from M0, reached only through all the others. Its single field on each
    // side shows that the walk came to the end.
    const SchemaOperation& last = operation_of(schema, fmt::format("message chain.M{}", length - 1));
    EXPECT_EQ(paths(last.inputs), (std::vector<std::string>{"next"}));
    EXPECT_EQ(paths(last.outputs), (std::vector<std::string>{"next"}));
}

TEST(SchemaBuilders, GrpcMethodsBecomeOperations) {
    // The scratch directory holds the source file and must live until the pool has been compiled
    // from it.
    engine_testing::ScratchDir dir;
    const std::string path = dir.file("catalog.proto");
    // The syntax is proto2 because the checks need a required field, which proto3 does not have.
    // The field numbers of Item differ from the order of its names, which shows that the number
    // plays no part in the sorting.
    engine_testing::write_text(path, R"(syntax = "proto2";
package catalog;
message Node { optional Node child = 1; optional string name = 2; }
message Item {
  required string id = 2;
  map<string, string> labels = 1;
  repeated Node nodes = 3;
  optional Kind kind = 4;
}
enum Kind { A = 0; }
message Deep { optional Deep2 n = 1; }
message Deep2 { optional Deep3 n = 1; }
message Deep3 { optional Deep4 n = 1; }
message Deep4 { optional Deep5 n = 1; }
message Deep5 { optional Deep6 n = 1; }
message Deep6 { optional Deep7 n = 1; }
message Deep7 { optional Deep8 n = 1; }
message Deep8 { optional int32 n = 1; }
service Catalog {
  rpc Find(Item) returns (Node);
  rpc Watch(Node) returns (stream Node);
  rpc Upload(stream Node) returns (Deep);
  rpc Chat(stream Node) returns (stream Node);
}
)");
    auto pool = protocol::grpc::compile_pool(path);
    ASSERT_TRUE(pool) << pool.error().display();
    ResolvedSchema schema = ResolvedSchema::from_grpc(pool.value(), "localhost:50051");
    EXPECT_EQ(schema.kind, SchemaKind::grpc);
    // An id is the full service name, a slash and the method, sorted by name and not in the order
    // of the source.
    EXPECT_EQ(root_ids(schema), (std::vector<std::string>{"catalog.Catalog/Chat", "catalog.Catalog/Find",
                                                     "catalog.Catalog/Upload", "catalog.Catalog/Watch"}));
    // The shape depends on which sides stream: both here, then none, the request alone and the
    // reply alone.
    EXPECT_EQ(operation_of(schema, "catalog.Catalog/Chat").shape, "bidi");
    EXPECT_EQ(operation_of(schema, "catalog.Catalog/Find").shape, "unary");
    EXPECT_EQ(operation_of(schema, "catalog.Catalog/Upload").shape, "client-streaming");
    EXPECT_EQ(operation_of(schema, "catalog.Catalog/Watch").shape, "server-streaming");

    const SchemaOperation& find = operation_of(schema, "catalog.Catalog/Find");
    EXPECT_EQ(find.group, "catalog.Catalog");
    // The nodes are expanded to their fields, while the map and the enum stay single entries.
    EXPECT_EQ(paths(find.inputs), (std::vector<std::string>{"id", "kind", "labels", "nodes", "nodes.child",
                                                           "nodes.name"}));
    EXPECT_TRUE(field_of(find.inputs, "id")->required);
    // Protobuf represents a map as a repeated entry message that it names itself. The type name
    // says "map" where another repeated message has "repeated".
    EXPECT_EQ(field_of(find.inputs, "labels")->typeName, "map catalog.Item.LabelsEntry");
    EXPECT_EQ(field_of(find.inputs, "nodes")->typeName, "repeated catalog.Node");
    // An optional field has just its type's full name, without a word in front.
    EXPECT_EQ(field_of(find.inputs, "kind")->typeName, "catalog.Kind");
    // A message holding itself is not expanded inside itself.
    EXPECT_EQ(paths(find.outputs), (std::vector<std::string>{"child", "name"}));
    // Seven segments lead from Deep to the field whose type is Deep8. The number inside Deep8
    // would be the eighth and is left out.
    EXPECT_EQ(operation_of(schema, "catalog.Catalog/Upload").outputs.back().path, "n.n.n.n.n.n.n");

    // Every message reached is whole on the sides it is reached from, below the seventh segment
    // and inside a map too.
    struct Whole {
        // A message by its id, with the exact paths expected on each side. An empty list means the
        // message is not reached from that side.
        const char* id;
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
    };
    // Item is only a request, so it has no outputs. Node is used both ways. Deep8 is reached only
    // through the reply of Upload, below the point where the paths end.
    const Whole messages[] = {
        {"message catalog.Item", {"id", "kind", "labels", "nodes"}, {}},
        {"message catalog.Item.LabelsEntry", {"key", "value"}, {}},
        {"message catalog.Node", {"child", "name"}, {"child", "name"}},
        {"message catalog.Deep8", {}, {"n"}},
    };
    for (const Whole& whole : messages) {
        // Adds the id to any failure in this round, as the checks look alike for every message.
        SCOPED_TRACE(whole.id);
        const SchemaOperation& message = operation_of(schema, whole.id);
        EXPECT_EQ(message.group, "types");
        EXPECT_EQ(paths(message.inputs), whole.inputs);
        EXPECT_EQ(paths(message.outputs), whole.outputs);
    }
    // The flags are kept in the separate entry of a message as well, so a field that becomes
    // required can be seen there.
    EXPECT_TRUE(field_of(operation_of(schema, "message catalog.Item").inputs, "id")->required);
}

}  // namespace

namespace {

// Eight levels of ten object fields each: within seven segments, ten million paths. `roots` query
// fields each return the first level.
introspect::GraphqlSchema wide_schema(int roots = 10) {
    introspect::GraphqlSchema graphql;
    graphql.queryType = "Query";
    // Level 0 is the query root and levels 1 to 7 are T1 to T7. The fields of T7 name T8, which is
    // not in the list, so the expansion ends there.
    for (int level = 0; level < 8; ++level) {
        introspect::GraphqlType type;
        type.name = level == 0 ? "Query" : "T" + std::to_string(level);
        // The number of roots is the only width that varies. It sets how many operations share the
        // document's bound.
        for (int i = 0; i < (level == 0 ? roots : 10); ++i) {
            introspect::GraphqlField& field = type.fields.emplace_back();
            field.name = "f" + std::to_string(i);
            const std::string next = "T" + std::to_string(level + 1);
            field.type = introspect::GraphqlTypeRef{next, next, false, false};
            // Every field, at every level, takes an argument of the same input type, so the inputs
            // grow with the outputs.
            introspect::GraphqlInputValue& arg = field.args.emplace_back();
            arg.name = "a";
            arg.type = introspect::GraphqlTypeRef{"I", "I", false, false};
        }
        graphql.types.push_back(std::move(type));
    }
    introspect::GraphqlType input;
    input.name = "I";
    input.kind = "INPUT_OBJECT";
    for (int i = 0; i < 10; ++i) {
        introspect::GraphqlInputValue& field = input.inputFields.emplace_back();
        field.name = "i" + std::to_string(i);
        field.type = introspect::GraphqlTypeRef{"I", "I", false, false};
    }
    graphql.types.push_back(std::move(input));
    return graphql;
}

TEST(SchemaBuilders, AWideSchemaIsCutAtADepth) {
    ResolvedSchema schema = ResolvedSchema::from_graphql(wide_schema(), "wide");
    // The loop below skips the types, so the count of roots is checked first to be sure that it
    // sees all ten.
    ASSERT_EQ(root_ids(schema).size(), 10u);
    for (const SchemaOperation& operation : schema.operations) {
        if (operation.group == "types") continue;
        // Whole levels only: 10 + 100 + 1,000 fit in the bound, the next 10,000 do not; and the result itself.
        EXPECT_EQ(operation.outputs.size(), 1'111u);
        // The cut is given in path segments: the deepest level still complete.
        EXPECT_EQ(operation.outputsCutAt, 3u);
        // The input nests in itself, so each argument a expands once, to its ten fields. By
        // depth: the root's a; its fields and the ten f.a; their fields and the hundred f.f.a;
        // the next level (a thousand f.f.f.a and the fields of the f.f.a) is over the bound.
        EXPECT_EQ(operation.inputs.size(), 1u + 20u + 200u);
        EXPECT_EQ(operation.inputsCutAt, 3u);
    }
    const SchemaOperation& first = operation_of(schema, "query.f0");
    // The last path of the deepest level kept, which shows that level was not broken off partway.
    EXPECT_NE(field_of(first.outputs, "f9.f9.f9"), nullptr);
    EXPECT_EQ(field_of(first.outputs, "f0.f0.f0.f0"), nullptr);
    for (const char* kept : {"a.i9", "f9.a", "f9.a.i9", "f9.f9.a"}) {
        EXPECT_NE(field_of(first.inputs, kept), nullptr) << kept;
    }
    for (const char* cut : {"a.i9.i0", "f9.a.i9.i0", "f9.f9.a.i0", "f9.f9.f9.a"}) {
        EXPECT_EQ(field_of(first.inputs, cut), nullptr) << cut;
    }
    // Ten operations with two cut sides each. The entries of the types are one level deep and add
    // no warning.
    ASSERT_EQ(schema.warnings.size(), 20u);
    // Warnings follow the order of the operations, inputs before outputs. The number in brackets
    // is what was kept, here 1 + 20 + 200.
    EXPECT_EQ(schema.warnings[0], "query.f0: its inputs were cut at depth 3 (221 fields) to stay within the field bound.");
    EXPECT_EQ(schema.warnings[1], "query.f0: its outputs were cut at depth 3 (1111 fields) to stay within the field bound.");
    // The cut is part of the written snapshot, so a reader of the JSON can tell a short list from
    // a complete one.
    EXPECT_EQ(write_json(first)["outputsCutAt"], 3);
    EXPECT_EQ(write_json(first)["inputsCutAt"], 3);
}

// A field added where a count would have pushed the last fields out gives that one field alone.
TEST(SchemaBuilders, AFieldAddedEarlyLeavesTheCutInPlace) {
    introspect::GraphqlSchema graphql = wide_schema();
    // Taken before the edits below, which change the same GraphQL schema in place.
    ResolvedSchema before = ResolvedSchema::from_graphql(graphql, "v1");
    introspect::GraphqlField& added = graphql.types[1].fields.emplace_back();
    added.name = "added";
    // String is not in the list of types, so the new field is a leaf and adds one path to each
    // root.
    added.type = introspect::GraphqlTypeRef{"String", "String", false, false};
    graphql.types[2].fields.erase(graphql.types[2].fields.begin());  // f0 of T2, at depth 2
    SchemaDiff diff = diff_schemas(before, ResolvedSchema::from_graphql(graphql, "v2"));

    std::size_t added_count = 0;
    std::size_t removed_count = 0;
    std::size_t arguments_removed = 0;
    std::vector<std::string> whole_types;
    for (const SchemaChange& change : diff.changes) {
        // Changes to the types are collected apart, because the counts below are for the roots
        // alone.
        if (whole_type_operation(change.operation)) {
            whole_types.push_back(change.detail);
            continue;
        }
        ASSERT_EQ(change.operation.substr(0, 7), "query.f");
        if (change.rule == ChangeRule::outputAdded) {
            ++added_count;
            EXPECT_EQ(change.field, "added");
        } else {
            // Stops the test at a rule of another kind, before the field is read as if it were a
            // removed one.
            ASSERT_TRUE(change.rule == ChangeRule::outputRemoved || change.rule == ChangeRule::inputRemoved) << change.detail;
            if (change.rule == ChangeRule::inputRemoved) {
                ++arguments_removed;
                // The only inputs that can vanish from the roots are the arguments of the removed
                // field.
                EXPECT_TRUE(change.field->ends_with(".a")) << *change.field;
            } else {
                ++removed_count;
            }
            // x.f0 and its ten children x.f0.y, for each of the ten x.
            const std::string& path = *change.field;
            // Takes the two characters after the first dot. For f3.f0.f7 that is "f0", the second
            // segment, where the removed field stood.
            EXPECT_EQ(path.substr(path.find('.') + 1, 2), "f0") << path;
        }
    }
    // T1 is the result of each of the ten roots, so the new field appears once in each.
    EXPECT_EQ(added_count, 10u);
    // In one operation, each of ten fields loses its f0 and the ten children of that: 10 x 11 =
    // 110.
    EXPECT_EQ(removed_count, 10u * 110u);
    // The argument a of x.f0, for each of the ten x; those below it are past the inputs' cut.
    EXPECT_EQ(arguments_removed, 10u * 10u);
    // Below the cuts the types themselves are compared, so nothing is left unreported.
    EXPECT_EQ(whole_types, (std::vector<std::string>{"fields T1: output added (String) was added",
                                                     "fields T2: output f0 was removed",
                                                     "fields T2: input f0.a was removed"}));
    // Both snapshots are cut, and still the diff has nothing to warn about, since the entries of
    // the types cover the levels below.
    EXPECT_TRUE(diff.warnings.empty());
}

// 200 operations share the document's bound: 500 fields a side, so two whole levels each.
TEST(SchemaBuilders, ADocumentIsBoundAsAWhole) {
    // 200 operations with two sides of 500 fields make 200,000 for the whole document.
    EXPECT_EQ(side_budget(200), 500u);
    // A single operation does not get the whole document's share: a side has a limit of its own.
    EXPECT_EQ(side_budget(1), max_side_fields);
    // The share is rounded down, so with enough operations it becomes zero.
    EXPECT_EQ(side_budget(200'000), 0u);
    ResolvedSchema schema = ResolvedSchema::from_graphql(wide_schema(200), "many");
    ASSERT_EQ(root_ids(schema).size(), 200u);
    std::size_t total = 0;
    for (const SchemaOperation& operation : schema.operations) {
        if (operation.group == "types") continue;
        total += operation.inputs.size() + operation.outputs.size();
        // The result, ten fields and a hundred below them. The next thousand would exceed the 500
        // of this side.
        EXPECT_EQ(operation.outputs.size(), 111u);  // with the result itself
        EXPECT_EQ(operation.outputsCutAt, 2u);
    }
    EXPECT_LE(total, max_document_fields);
}

}  // namespace

TEST(SchemaBuilders, ChangesUnderReferencedResponsesAndBodiesAreSeen) {
    // The two documents differ only in the type of one property. In the template doubled braces
    // give single ones, and the one empty pair takes the argument.
    auto schema_of = [](const char* name_type) {
        const std::string text = fmt::format(R"(
openapi: 3.0.3
paths:
  /pets:
    post:
      requestBody: {{$ref: '#/components/requestBodies/Pet'}}
      responses: {{'200': {{$ref: '#/components/responses/Pet'}}}}
components:
  requestBodies:
    Pet: {{content: {{application/json: {{schema: {{$ref: '#/components/schemas/Pet'}}}}}}}}
  responses:
    Pet: {{description: ok, content: {{application/json: {{schema: {{$ref: '#/components/schemas/Pet'}}}}}}}}
  schemas:
    Pet: {{type: object, properties: {{id: {{type: integer}}, name: {}}}}}
)",
                                             name_type);
        auto resolved = spec::resolve_spec_document(yaml_doc(text));
        // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in a
        // function that returns a schema.
        EXPECT_TRUE(resolved);
        return ResolvedSchema::from_openapi(*resolved, "doc");
    };
    const SchemaDiff diff = diff_schemas(schema_of("{type: string}"), schema_of("{type: integer}"));
    std::vector<std::string> fields;
    for (const SchemaChange& change : diff.changes) fields.push_back(change.field.value_or(""));
    // One edit to the shared schema shows up on both sides, under the response and under the body.
    // The unchanged id is in neither.
    EXPECT_EQ(fields, (std::vector<std::string>{"200.name", "body.name"}));
}

// A body cut at the size bound of a resolution may lack fields anywhere: nothing on its side is
// compared, while the uncut side still is.
TEST(SchemaBuilders, AnOpenapiSideCutBySizeIsNotCompared) {
    auto field = [](std::string name, std::vector<spec::FieldDoc> children = {}) {
        return spec::FieldDoc{std::move(name), "string", false, {}, false, std::move(children)};
    };
    // A cut is passed on as a field with a reserved name, and its type tells the kind of cut. This
    // one stands for the size bound.
    const spec::FieldDoc marker{std::string(spec::cut_marker), std::string(spec::cut_marker_type), false, {}, false, {}};
    // Takes the fields of both sides, so that one can be cut while the other stays complete.
    auto resolved = [&](std::vector<spec::FieldDoc> body, std::vector<spec::FieldDoc> output) {
        spec::ResolvedEndpoint endpoint;
        endpoint.request.method = morvane::schema::HttpMethod::Post;
        endpoint.path = "/pets";
        endpoint.bodyDoc = spec::BodyDoc{"application/json", true, {}, std::move(body)};
        endpoint.responses = {spec::ResponseDoc{"200", {}, "application/json", {}, std::move(output)}};
        spec::ResolvedSpec spec;
        spec.endpoints = {std::move(endpoint)};
        return ResolvedSchema::from_openapi(spec, "doc");
    };
    const ResolvedSchema before = resolved({field("a"), field("b", {field("c")})}, {field("x")});
    // Besides the marker under a, the body loses b with its child and gains d. The response gains
    // y, and no marker stands on that side.
    const ResolvedSchema after = resolved({field("a", {marker}), field("d")}, {field("x"), field("y")});

    const SchemaOperation& cut = operation_of(after, "POST /pets");
    // The marker is used up by the builder and must not show as a field of a.
    EXPECT_EQ(paths(cut.inputs), (std::vector<std::string>{"body.a", "body.d"}));
    // Zero means that no level of this side can be relied on, wherever in the body the marker
    // stood.
    EXPECT_EQ(cut.inputsCutAt, std::optional<std::size_t>(0));
    EXPECT_EQ(cut.outputsCutAt, std::nullopt);
    EXPECT_EQ(after.warnings, (std::vector<std::string>{"POST /pets: its inputs were cut at the bound of what one "
                                                        "resolution builds, so they do not show the whole schema and "
                                                        "are not compared."}));

    const SchemaDiff diff = diff_schemas(before, after);
    std::vector<std::string> changed;
    for (const SchemaChange& change : diff.changes) changed.push_back(change.field.value_or(""));
    // The missing body.b and the new body.d are not reported, as either could be an effect of the
    // cut. The response has no cut, so its new field is.
    EXPECT_EQ(changed, (std::vector<std::string>{"200.y"}));
}

// A field whose children the depth bound left out: the side is compared down to that field's
// depth, below which nothing is added or removed, and both the snapshot and the diff say so.
TEST(SchemaBuilders, AnOpenapiSideCutByDepthIsComparedAboveTheCut) {
    auto field = [](std::string name, std::vector<spec::FieldDoc> children = {}) {
        return spec::FieldDoc{std::move(name), "string", false, {}, false, std::move(children)};
    };
    // The same reserved name as for a cut by size, told apart by its type.
    const spec::FieldDoc marker{std::string(spec::cut_marker), std::string(spec::depth_marker_type), false, {}, false, {}};
    auto resolved = [&](std::vector<spec::FieldDoc> output) {
        spec::ResolvedEndpoint endpoint;
        endpoint.request.method = morvane::schema::HttpMethod::Get;
        endpoint.path = "/pets";
        endpoint.responses = {spec::ResponseDoc{"200", {}, "application/json", {}, std::move(output)}};
        spec::ResolvedSpec spec;
        spec.endpoints = {std::move(endpoint)};
        return ResolvedSchema::from_openapi(spec, "doc");
    };
    // The field c is at depth 4, counting the status code: 200.a.b.c. In the second snapshot the
    // marker takes its place.
    const ResolvedSchema before = resolved({field("a", {field("b", {field("c")})}), field("x")});
    const ResolvedSchema after = resolved({field("a", {field("b", {marker})}), field("y")});

    const SchemaOperation& cut = operation_of(after, "GET /pets");
    EXPECT_EQ(paths(cut.outputs), (std::vector<std::string>{"200.a", "200.a.b", "200.y"}));
    // The marker stands under 200.a.b, which has three segments, so everything down to depth 3 is
    // complete.
    EXPECT_EQ(cut.outputsCutAt, std::optional<std::size_t>(3));
    EXPECT_EQ(after.warnings,
              (std::vector<std::string>{"GET /pets: its outputs were cut below depth 3 to stay within the field bound, "
                                        "so fields added or removed deeper than that are not reported."}));

    const SchemaDiff diff = diff_schemas(before, after);
    std::vector<std::string> changed;
    for (const SchemaChange& change : diff.changes) changed.push_back(change.field.value_or(""));
    // The lost x and the new y are at depth 2, above the cut, and are reported. The missing c is
    // below it and is not called removed.
    EXPECT_EQ(changed, (std::vector<std::string>{"200.x", "200.y"}));
    // The diff repeats that a side was cut, so a short list of changes is not read as complete.
    EXPECT_EQ(diff.warnings.size(), 1u);
}

// Named schemas are compared whole, one level each, on the side that reaches them: a change below
// where the paths were cut is still reported, once, under its schema; a schema renamed or new is
// no change by itself.
TEST(SchemaBuilders, NamedSchemasOfADescriptionAreComparedWhole) {
    using morvane::schema::Json;
    // Four schemas, each with thirty properties that refer to the next, would give 30 + 900 +
    // 27,000 + 810,000 paths. That is far more than a side may hold.
    constexpr int depth = 4, width = 30;
    // The first argument changes one property of the last schema, the second only that schema's
    // name.
    auto document = [&](bool nullable_leaf, const char* last_name) {
        Json schemas = Json::object();
        for (int level = 0; level < depth; ++level) {
            // The schemas are S0, S1, S2 and the last one. Level 2 is the one that refers to the
            // last, as 2 + 2 is the depth; for the last level this name is not used.
            const std::string next = level + 2 == depth ? last_name : "S" + std::to_string(level + 1);
            Json properties = Json::object();
            for (int i = 0; i < width; ++i) {
                properties["p" + std::to_string(i)] =
                    level + 1 < depth ? Json{{"$ref", "#/components/schemas/" + next}} : Json{{"type", "string"}};
            }
            // Only the last schema is changed, at a level that the paths from the endpoint do not
            // reach.
            if (level + 1 == depth && nullable_leaf) properties["p5"]["nullable"] = true;
            schemas[level + 1 == depth ? last_name : "S" + std::to_string(level)] = {{"type", "object"},
                                                                                     {"properties", properties}};
        }
        // The schemas are reached from a response alone, which decides the side they are compared
        // on.
        const Json media = {{"application/json", {{"schema", {{"$ref", "#/components/schemas/S0"}}}}}};
        Json doc = {{"openapi", "3.0.3"}, {"components", {{"schemas", schemas}}}};
        doc["paths"]["/things"]["get"] = {{"responses", {{"200", {{"description", "ok"}, {"content", media}}}}}};
        return doc;
    };
    auto snapshot = [](const Json& doc) {
        auto resolved = spec::resolve_spec_document(doc);
        EXPECT_TRUE(resolved);
        // The document is passed along with its resolved form, because the named schemas join the
        // snapshot only then.
        return ResolvedSchema::from_openapi(*resolved, "doc", &doc);
    };
    const ResolvedSchema before = snapshot(document(false, "Leaf"));
    const SchemaOperation& things = operation_of(before, "GET /things");
    // The rest proves something only if the paths were really cut, so the test stops here if the
    // bound ever grows past this document.
    ASSERT_TRUE(things.outputsCutAt) << "the paths should be cut";
    EXPECT_EQ(operation_of(before, "schema Leaf").outputs.size(), std::size_t(width) + 1);
    EXPECT_TRUE(operation_of(before, "schema Leaf").inputs.empty()) << "no request reaches it";

    const SchemaDiff nullable = diff_schemas(before, snapshot(document(true, "Leaf")));
    std::vector<std::string> details;
    for (const SchemaChange& change : nullable.changes) {
        // The mark makes the list below check how serious a change is together with its text.
        details.push_back(change.detail + (change.breaking ? " (breaking)" : ""));
    }
    // The leaf's p5 stands under 30 x 30 x 30 = 27,000 paths, yet it gives a single change. It is
    // breaking because a client now has to expect null in a reply.
    EXPECT_EQ(details, (std::vector<std::string>{"schema Leaf: p5 is now nullable (breaking)"}));

    // The renamed schema has the same properties in the same place. One named entry goes and
    // another comes, and neither counts as a change.
    EXPECT_TRUE(diff_schemas(before, snapshot(document(false, "Renamed"))).changes.empty());
}
