/*
 * Turns operations on a workspace's documents into cloud requests, and the replies into typed
 * results. The single-document calls build their address with `document_url`, send it through
 * `cloud_request`, and look first for an error from that call, then at the statuses with a meaning
 * of their own (404, 409), and only then at what is left of the reply. A version conflict on a
 * store or delete comes back as an ordinary outcome, so a caller can tell it from a failed
 * request.
 */
#include "commands/sync/remote.hpp"

#include <fmt/format.h>

#include "morvane/schema/json_writer.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::sync {

namespace asio = boost::asio;

namespace {

// The keys of a document reply other than `doc`, read by the record framework.
struct DocumentHead {
    std::string name;
    std::int64_t version = 0;
    bool deleted = false;
};

}  // namespace

}  // namespace morvane::desktop::commands::sync

namespace morvane::schema {
// This has to stand in `morvane::schema` and ahead of the first `decoded<DocumentHead>`, so the
// sync namespace is closed and reopened around it. Skipping unknown keys lets the reply carry
// `doc`, which the record does not list. `deleted` may be absent and then stays false.
template <>
inline constexpr auto fields_of<desktop::commands::sync::DocumentHead> =
    record("RemoteDocument", field("name", &desktop::commands::sync::DocumentHead::name),
           field("version", &desktop::commands::sync::DocumentHead::version),
           field("deleted", &desktop::commands::sync::DocumentHead::deleted, with_default))
        .skipping_unknown();
}  // namespace morvane::schema

namespace morvane::desktop::commands::sync {

std::string documents_path(const std::string& workspace_id) {
    return fmt::format("/api/workspaces/{}/documents", urlencode(workspace_id));
}

std::string document_url(const Account& account, const std::string& workspace_id, const std::string& kind,
                         const std::string& name) {
    // The path begins with a slash, so a `base_url` ending in one would double it. For workspace
    // `w1`, kind `chain` and name `login` the part after the base is
    // /api/workspaces/w1/documents/chain/login. Kind and name are encoded separately, which keeps
    // a slash inside a name from starting another path segment.
    return fmt::format("{}{}/{}/{}", account.base_url, documents_path(workspace_id), urlencode(kind), urlencode(name));
}

Result<RemoteDocument> read_remote_document(const Json& value) {
    auto head = decoded<DocumentHead>(value);
    if (!head) return head.error();
    const auto doc = value.find("doc");
    // Only a missing key is an error; a `doc` that is null counts as present and is passed on.
    if (doc == value.end()) return Error("bad response: missing field `doc`");
    return RemoteDocument{head->name, head->version, *doc, head->deleted};
}

Result<std::int64_t> conflict_version(const CloudReply& reply) {
    auto value = schema::parse_json_text(reply.body, "");
    // The parser's message gets its prefix here, while `decoded` below takes the same prefix as an
    // argument.
    if (!value) return Error::format("bad conflict body: {}", value.error().message);
    auto body = decoded<ConflictBody>(*value, "bad conflict body");
    if (!body) return body.error();
    return body->serverVersion;
}

// Written around the document, which a body built as a tree would copy whole first.
std::string store_body(std::int64_t base_version, const Json& doc) {
    schema::JsonWriter body;
    body.begin_object().key("baseVersion").value(base_version).key("doc").value(doc).end_object();
    return body.take();
}

asio::awaitable<Result<DocumentsResponse>> list_documents(Transfers& transfers, const Account& account,
                                                          std::string workspace_id) {
    const std::string path = documents_path(workspace_id);
    // `get_json` is given the bare path, unlike `cloud_request` below, which gets the address with
    // `base_url` in front.
    auto value = co_await get_json(transfers, account, path);
    if (!value) co_return value.error();
    co_return decoded<DocumentsResponse>(*value);
}

asio::awaitable<Result<std::optional<RemoteDocument>>> get_remote_document(Transfers& transfers, const Account& account,
                                                                           std::string workspace_id, std::string kind,
                                                                           std::string name) {
    const std::string url = document_url(account, workspace_id, kind, name);
    const std::size_t reply_bytes = document_reply_bytes(kind);
    auto reply = co_await cloud_request(transfers, account, "GET", url, nullptr, 0, reply_bytes);
    if (!reply) co_return reply.error();
    // Tested before `reply_json`, so that a document the cloud does not have is an empty optional
    // and not an error.
    if (reply->status == 404) co_return std::optional<RemoteDocument>();
    auto value = reply_json(*reply);
    if (!value) co_return value.error();
    auto document = read_remote_document(*value);
    if (!document) co_return document.error();
    co_return std::optional<RemoteDocument>(std::move(*document));
}

asio::awaitable<Result<PutOutcome>> put_document(Transfers& transfers, const Account& account, std::string workspace_id,
                                                 std::string kind, std::string name, std::int64_t base_version,
                                                 Json doc) {
    const std::string url = document_url(account, workspace_id, kind, name);
    // The request gets a pointer to this text, so it must be a named local: it then lives in the
    // coroutine frame until the awaited call is done.
    const std::string body = store_body(base_version, doc);
    auto reply = co_await cloud_request(transfers, account, "PUT", url, &body);
    if (!reply) co_return reply.error();
    // A store sent with base version 4 and answered by 409 with `serverVersion` 6 ends as
    // `Conflict{6}`; nothing is sent again from here.
    if (reply->status == 409) {
        auto version = conflict_version(*reply);
        if (!version) co_return version.error();
        co_return PutOutcome(Conflict{*version});
    }
    auto value = reply_json(*reply);
    if (!value) co_return value.error();
    auto stored = decoded<PutResult>(*value);
    if (!stored) co_return stored.error();
    co_return PutOutcome(Stored{stored->version});
}

asio::awaitable<Result<DeleteOutcome>> delete_document(Transfers& transfers, const Account& account,
                                                       std::string workspace_id, std::string kind, std::string name,
                                                       std::optional<std::int64_t> base_version) {
    std::string url = document_url(account, workspace_id, kind, name);
    // Tests presence, not value: a base version of 0 is still sent as `?baseVersion=0`, and only
    // an empty optional leaves the query out.
    if (base_version) url += fmt::format("?baseVersion={}", *base_version);
    auto reply = co_await cloud_request(transfers, account, "DELETE", url, nullptr);
    if (!reply) co_return reply.error();
    // A document that is already gone is as good as deleted, so repeating a delete succeeds.
    if (reply->status == 404 || reply->success()) co_return DeleteOutcome(Deleted{});
    if (reply->status == 409) {
        auto version = conflict_version(*reply);
        if (!version) co_return version.error();
        co_return DeleteOutcome(Conflict{*version});
    }
    co_return Error(http_error(*reply));
}

}  // namespace morvane::desktop::commands::sync
