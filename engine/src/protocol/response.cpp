/*
 * Answers header lookups on a finished response and turns its records (timings, redirect hops,
 * reauthentication, cookies) into JSON. The write_json overloads fill one object per record, and
 * the list forms run them over a vector through write_list. A missing optional usually becomes an
 * explicit null, while a redirect hop leaves two of its keys out instead.
 */
#include <morvane/engine/protocol/response.hpp>

#include <morvane/engine/text.hpp>

namespace morvane::engine::protocol {

namespace {

// Tests for presence, not for truth: an optional holding 0 is written as 0, and only an empty one
// becomes null.
template <class T>
schema::Json or_null(const std::optional<T>& value) {
    return value ? schema::Json(*value) : schema::Json(nullptr);
}

// Any case, on purpose: header names are case-insensitive on the wire. Intended departures of the send
// road, each pinned by tests: header names matched in any case, SendRegistry generations, the stream
// abandoned once the page is gone, split characters joined across stream frames, empty header names
// refused.
const std::string* find_header(const schema::TextMap& map, std::string_view name) {
    // The exact spelling wins over the scan below. With both "ETag" and "etag" in the map, a
    // search for "etag" gets the second even if the other comes first. The returned pointer looks
    // into the map, so it must not outlive it.
    if (auto exact = map.find(std::string(name)); exact != map.end()) return &exact->second;
    for (const auto& [key, value] : map) {
        if (equals_ignoring_ascii_case(key, name)) return &value;
    }
    return nullptr;
}

template <class T>
schema::Json write_list(const std::vector<T>& items) {
    // Starting from array() keeps an empty list an empty array in the output.
    schema::Json out = schema::Json::array();
    for (const auto& item : items) out.push_back(write_json(item));
    return out;
}

}  // namespace

// Headers go before trailers: a header that matches only when case is ignored still beats a
// trailer spelled exactly as asked. The value is copied out, so the caller holds no pointer into
// the response.
std::optional<std::string> EngineResponse::header(std::string_view name) const {
    if (const std::string* value = find_header(headers, name)) return *value;
    if (const std::string* value = find_header(trailers, name)) return *value;
    return std::nullopt;
}

schema::Json write_json(const ResponseTimings& timings) {
    schema::Json out = schema::Json::object();
    out["dnsMs"] = or_null(timings.dnsMs);
    out["connectMs"] = or_null(timings.connectMs);
    out["ttfbMs"] = timings.ttfbMs;
    out["transferMs"] = timings.transferMs;
    out["totalMs"] = timings.totalMs;
    return out;
}

schema::Json write_json(const RedirectHop& hop) {
    schema::Json out = schema::Json::object();
    out["status"] = hop.status;
    out["location"] = hop.location;
    out["crossOrigin"] = hop.crossOrigin;
    // This key and "note" are left out when there is nothing to tell, so a reader must test for
    // them rather than expect an empty list or null.
    if (!hop.droppedHeaders.empty()) out["droppedHeaders"] = hop.droppedHeaders;
    out["followed"] = hop.followed;
    if (hop.note) out["note"] = *hop.note;
    return out;
}

schema::Json write_json(const ReauthRecord& reauth) {
    schema::Json out = schema::Json::object();
    out["provider"] = reauth.provider;
    out["sender"] = or_null(reauth.sender);
    out["triggeredBy"] = reauth.triggeredBy;
    out["tokenAgeMs"] = reauth.tokenAgeMs;
    out["advertisedRemainingMs"] = or_null(reauth.advertisedRemainingMs);
    out["resolved"] = reauth.resolved;
    return out;
}

schema::Json write_json(const CookieInfo& cookie) {
    schema::Json out = schema::Json::object();
    out["domain"] = cookie.domain;
    out["path"] = cookie.path;
    out["name"] = cookie.name;
    out["value"] = cookie.value;
    out["secure"] = cookie.secure;
    out["httpOnly"] = cookie.httpOnly;
    out["expires"] = or_null(cookie.expires);
    return out;
}

schema::Json write_json(const std::vector<RedirectHop>& hops) { return write_list(hops); }
schema::Json write_json(const std::vector<CookieInfo>& cookies) { return write_list(cookies); }

}  // namespace morvane::engine::protocol
