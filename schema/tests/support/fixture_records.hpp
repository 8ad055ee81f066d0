/*
 * Defines a handful of plain structs and describes them to the record framework, so that its
 * readers and writers can be tested apart from the schema's own types. The structs hold the data
 * and compare member by member. The enum_of and fields_of specialisations below give the document
 * names, the order and the presence rules. A member added to a struct but not to its field list
 * still takes part in equality, yet is neither read nor written.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/http_method.hpp"
#include "morvane/schema/protocol.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/text_map.hpp"

// Small records that exercise every kind, presence and omission rule of the framework.
namespace fixture {

enum class Compression { None, Gzip, Zstd };
enum class Side { Left, Right };

// Has optional members throughout, so an empty mapping is a valid Transport and differs from
// having no Transport in Item.
struct Transport {
    std::optional<std::uint64_t> maxDecodingMessageBytes;
    std::optional<std::uint64_t> maxEncodingMessageBytes;
    std::optional<Compression> sendCompression;
    std::optional<Compression> acceptCompression;
    bool operator==(const Transport&) const = default;
};

struct Credentials {
    std::string username;
    std::string passwordRef;
    bool operator==(const Credentials&) const = default;
};

struct Env {
    std::string name;
    morvane::schema::TextMap variables;
    bool operator==(const Env&) const = default;
};

struct Single {
    std::string only;
    bool operator==(const Single&) const = default;
};

// Mixes required, defaulted and optional members. The initialisers here apply to an Item built in
// code, and the field list holds the defaults for one that is read, so the two must be changed
// together.
struct Item {
    std::string name;
    morvane::schema::HttpMethod method;
    morvane::schema::Protocol protocol = morvane::schema::Protocol::Http;
    std::vector<std::string> tags;
    // Unlike tags, which is simply empty when nothing is given, labels can tell an absent list
    // from an empty one.
    std::optional<std::vector<std::string>> labels;
    std::optional<std::string> note;
    std::optional<Transport> transport;
    bool enabled = true;
    std::uint32_t retries = 0;
    // Takes part in the defaulted equality, so an Item whose weight is NaN does not equal even
    // itself.
    double weight = 0;
    std::int32_t offset = 0;
    std::optional<Side> side;
    std::vector<Env> envs;
    bool operator==(const Item&) const = default;
};

struct Doc {
    std::vector<Item> requests;
    bool operator==(const Doc&) const = default;
};

}  // namespace fixture

namespace morvane::schema {

// A specialisation has to stand in the namespace of its primary template and before any use that
// would instantiate it, which is why these follow the structs in morvane::schema.
template <>
inline constexpr auto enum_of<fixture::Compression> = enumeration<fixture::Compression>("Compression", {
    {fixture::Compression::None, "none"},
    {fixture::Compression::Gzip, "gzip"},
    {fixture::Compression::Zstd, "zstd"},
});

template <>
inline constexpr auto enum_of<fixture::Side> = enumeration<fixture::Side>("Side", {
    {fixture::Side::Left, "left"},
    {fixture::Side::Right, "right"},
});

template <>
inline constexpr auto fields_of<fixture::Transport> = record("Transport",
    field("maxDecodingMessageBytes", &fixture::Transport::maxDecodingMessageBytes),
    field("maxEncodingMessageBytes", &fixture::Transport::maxEncodingMessageBytes),
    field("sendCompression", &fixture::Transport::sendCompression),
    field("acceptCompression", &fixture::Transport::acceptCompression));

template <>
inline constexpr auto fields_of<fixture::Credentials> = record("Credentials",
    field("username", &fixture::Credentials::username),
    field("passwordRef", &fixture::Credentials::passwordRef));

// variables may be missing on reading and is left out when empty on writing, whereas name has no
// default.
template <>
inline constexpr auto fields_of<fixture::Env> = record("Env",
    field("name", &fixture::Env::name),
    field("variables", &fixture::Env::variables, with_default, omit_when_default));

template <>
inline constexpr auto fields_of<fixture::Single> = record("Single", field("only", &fixture::Single::only));

// The list order is the order of writing. A default and its omission are separate choices:
// protocol and retries have defaults but no omission, so Http and 0 are still written, while
// enabled disappears when true and appears when false.
template <>
inline constexpr auto fields_of<fixture::Item> = record("Item",
    field("name", &fixture::Item::name),
    field("method", &fixture::Item::method),
    field("protocol", &fixture::Item::protocol, defaults_to(Protocol::Http)),
    field("tags", &fixture::Item::tags, with_default, omit_when_default),
    field("labels", &fixture::Item::labels),
    field("note", &fixture::Item::note),
    field("transport", &fixture::Item::transport),
    field("enabled", &fixture::Item::enabled, defaults_to(true), omit_when_default),
    field("retries", &fixture::Item::retries, with_default),
    field("weight", &fixture::Item::weight, with_default, omit_when_default),
    field("offset", &fixture::Item::offset, with_default, omit_when_default),
    field("side", &fixture::Item::side),
    field("envs", &fixture::Item::envs, with_default, omit_when_default));

template <>
inline constexpr auto fields_of<fixture::Doc> = record("Doc",
    field("requests", &fixture::Doc::requests, with_default, omit_when_default));

// Compiled once, in fixture_records.cpp, as the schema's own records are.
extern template struct detail::RecordCodec<fixture::Transport>;
// Includers rely on the matching instantiation in fixture_records.cpp. A new record needs a line
// in both places, since a declaration without its definition can fail at link time.
extern template struct detail::RecordCodec<fixture::Credentials>;
extern template struct detail::RecordCodec<fixture::Env>;
extern template struct detail::RecordCodec<fixture::Single>;
extern template struct detail::RecordCodec<fixture::Item>;
extern template struct detail::RecordCodec<fixture::Doc>;

}  // namespace morvane::schema
