#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/declared_response.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/json_writer.hpp"
#include "morvane/schema/request.hpp"
#include "morvane/schema/text_map.hpp"

// The digest of one API description: what the page lists and the mock server answers from.
// Built once, never changed, written to JSON only.
namespace morvane::engine::spec {

struct TagDoc {
    std::string name;
    std::optional<std::string> description;
};

struct ServerDoc {
    std::string url;
    std::optional<std::string> description;
    schema::TextMap variables;
};

struct ParamDoc {
    std::string name;
    std::string location;
    bool required = false;
    // Present and empty when the schema's type is an empty text.
    std::optional<std::string> schemaType;
    std::optional<std::string> description;
};

// Per anyOf or oneOf list, each alternative's required names (see `schema::RequiredChoice`).
using RequiredChoices = std::vector<schema::RequiredChoice>;

struct FieldDoc {
    std::string name;
    std::string schemaType;
    bool required = false;
    std::optional<std::string> description;
    bool nullable = false;
    std::vector<FieldDoc> children;
    // OpenAPI's direction flags: a readOnly field is never asked of a request, a writeOnly one
    // never of a response, even when listed as required.
    bool readOnly = false;
    bool writeOnly = false;
    // What alternatives (anyOf, oneOf) ask of the object the field holds, or of its array's
    // items: per combinator, each alternative's required names. Not part of the page's form.
    RequiredChoices requiredChoices = {};
    // The JSON kind the mock checks a value against, "" for any, when read from a schema; not
    // part of the page's form, whose labels do not say it for enums, named schemas or alternatives.
    std::optional<std::string> kind = std::nullopt;
};

// The fields of a body, read like a list that cannot change. Operations that share a schema
// by reference share one list instead of a copy each: large descriptions hold the same error
// and object schemas under hundreds of operations.
class FieldList {
public:
    FieldList() = default;
    FieldList(std::vector<FieldDoc> fields)
        : fields_(fields.empty() ? nullptr : std::make_shared<const std::vector<FieldDoc>>(std::move(fields))) {}
    FieldList(std::initializer_list<FieldDoc> fields) : FieldList(std::vector<FieldDoc>(fields)) {}

    const std::vector<FieldDoc>& items() const { return fields_ ? *fields_ : none(); }
    operator const std::vector<FieldDoc>&() const { return items(); }
    auto begin() const { return items().begin(); }
    auto end() const { return items().end(); }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const FieldDoc& front() const { return items().front(); }
    const FieldDoc& back() const { return items().back(); }
    const FieldDoc& operator[](std::size_t i) const { return items()[i]; }

private:
    static const std::vector<FieldDoc>& none() {
        static const std::vector<FieldDoc> empty;
        return empty;
    }
    std::shared_ptr<const std::vector<FieldDoc>> fields_;
};

// A schema as written, inside the document its references point into. Shared, so that a
// published spec keeps its document for as long as a request checks against it.
struct SchemaRef {
    std::shared_ptr<const schema::Json> document;
    const schema::Json* schema = nullptr;
    // The document's values, which the work of one check is bounded by.
    std::size_t documentValues = 0;
};

struct BodyDoc {
    std::string contentType;
    bool required = false;
    std::optional<std::string> description;
    FieldList fields;
    // What alternatives ask of the body's top-level object; not part of the page's form.
    RequiredChoices requiredChoices = {};
    // The body's schema, kept when the spec was resolved for a mock; not part of the page's form.
    SchemaRef schema = {};
};

// An optional text that copies share: operations that answer one schema hold one example text
// between them (Stripe's 417 operations hold 9 MB of examples, 0.5 MB of them distinct).
class SharedText {
public:
    SharedText() = default;
    SharedText(std::nullopt_t) {}
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}
    SharedText(std::optional<std::string> text) {
        if (text) text_ = std::make_shared<const std::string>(std::move(*text));
    }

    bool has_value() const { return text_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const std::string& operator*() const { return *text_; }
    const std::string* operator->() const { return text_.get(); }
    const std::string& value() const { return *text_; }
    const std::shared_ptr<const std::string>& shared() const { return text_; }

    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    }
    friend bool operator==(const SharedText& a, const std::string& b) { return a && *a == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a && *a == b; }
    friend bool operator==(const SharedText& a, const std::optional<std::string>& b) {
        return a.has_value() == b.has_value() && (!a || *a == *b);
    }
    friend bool operator==(const SharedText& a, std::nullopt_t) { return !a; }

private:
    std::shared_ptr<const std::string> text_;
};

struct ResponseDoc {
    std::string status;
    std::optional<std::string> description;
    std::optional<std::string> contentType;
    SharedText example;
    FieldList fields;
    // The body's schema, kept when the spec was resolved for a mock; not part of the page's form.
    SchemaRef schema = {};
};

struct ResolvedEndpoint {
    schema::Request request;
    std::string path;
    // Present and empty when the first tag is an empty text.
    std::optional<std::string> tag;
    std::optional<std::string> summary;
    std::optional<std::string> description;
    std::vector<ParamDoc> parameters;
    std::vector<ResponseDoc> responses;
    std::optional<BodyDoc> bodyDoc;
    bool deprecated = false;
    bool internal = false;
    // Some of its fields or examples were left out at a bound of what one resolution builds:
    // they end in a marker field and value, and what they show is not the whole schema.
    bool cut = false;
};

struct ResolvedSpec {
    std::vector<TagDoc> tags;
    std::vector<ResolvedEndpoint> endpoints;
    std::vector<ServerDoc> servers;
    std::vector<std::string> warnings;
};

schema::Json to_json(const TagDoc& tag);
schema::Json to_json(const ServerDoc& server);
schema::Json to_json(const ParamDoc& param);
schema::Json to_json(const FieldDoc& field);
schema::Json to_json(const BodyDoc& body);
schema::Json to_json(const ResponseDoc& response);
schema::Json to_json(const ResolvedEndpoint& endpoint);
schema::Json to_json(const ResolvedSpec& spec);

// The same JSON written as text without the tree: the form the page receives, which for a large
// description runs to tens of megabytes.
void write_json(schema::JsonWriter& out, const ResolvedSpec& spec);

// The compact text the page receives.
std::string to_json_text(const ResolvedSpec& spec);

}  // namespace morvane::engine::spec
