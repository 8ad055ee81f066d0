/*
 * Moves a project's documents between its folder and the remote workspace it is linked to, all at
 * once by push and pull or singly to settle a conflict. Every command gets the account, the
 * project lock and the binding from linked() and holds them until it returns. For each document
 * the binding keeps the version and fingerprint on which both sides last agreed; comparing the
 * file and the service with that entry tells an unchanged document from an edit or a conflict.
 * Conflicts are reported as data, and the binding is written back so the next run starts from what
 * really happened.
 */
#include "commands/sync/sync.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "commands/sync/binding.hpp"
#include "commands/sync/documents.hpp"
#include "commands/sync/remote.hpp"
#include "morvane/schema/document_save.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::sync {

namespace asio = boost::asio;

namespace {

constexpr std::string_view empty_listing = "the remote workspace lists no documents; nothing was removed";

// Keeping this value in a command's frame keeps the lock across every co_await, so no other sync
// of the project can change the binding that is held in memory.
struct Linked {
    BindingLock lock;
    Account account;
    Binding binding;
};

asio::awaitable<Result<BindingLock>> lock_project(const std::string& workspace_dir);

// The account, then the project's lock, then its binding, read under that lock.
asio::awaitable<Result<Linked>> linked(const std::string& workspace_dir) {
    auto account = load_account();
    if (!account) co_return Error(std::string(not_connected));
    auto lock = co_await lock_project(workspace_dir);
    if (!lock) co_return lock.error();
    // A killed pull or save left its temporary files; under the locks, no write of them is under way.
    remove_sync_leftovers(workspace_dir);
    auto binding = read_binding(workspace_dir);
    if (!binding) co_return binding.error();
    // The result can be good and still empty: a binding that cannot be read is an error of its
    // own, while none at all means the project was never linked.
    if (!*binding) co_return Error(std::string(not_linked));
    co_return Linked{std::move(*lock), std::move(*account), std::move(**binding)};
}

// Splits at the first slash only, so a name may contain slashes itself: "a/b/c" gives "a" and
// "b/c". A key without a slash gives nothing.
std::optional<std::pair<std::string, std::string>> split_key(const std::string& key) {
    const auto slash = key.find('/');
    if (slash == std::string::npos) return std::nullopt;
    return std::pair{key.substr(0, slash), key.substr(slash + 1)};
}

Json names(const std::vector<std::string>& list) { return Json(list); }

Json conflicts_json(const std::vector<ConflictItem>& conflicts) {
    Json out = Json::array();
    for (const ConflictItem& item : conflicts) out.push_back(schema::write_json(item));
    return out;
}

// A text that names files under the project by their path in it: the project's own place on
// this machine means nothing on the other, and tells a reader less.
std::string in_project(const std::string& workspace_dir, std::string text) {
    // Joining with an empty path adds the closing separator, so for "/w/p" the prefix is "/w/p/":
    // "/w/p/a.yaml" becomes "a.yaml", and a neighbour such as "/w/p2/a.yaml" is left alone.
    const std::string prefix = (std::filesystem::path(workspace_dir) / "").string();
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
        text.erase(at, prefix.size());
    return text;
}

Json skipped_item(const std::string& workspace_dir, const std::string& kind, const std::string& name,
                  const std::string& reason) {
    Json item = Json::object();
    item["kind"] = kind;
    item["name"] = name;
    item["reason"] = in_project(workspace_dir, reason);
    return item;
}

// The kind must be one that kind_dir knows, since its result is used unchecked.
std::string twin_reason(const std::string& workspace_dir, std::string_view kind, const std::string& name) {
    const std::filesystem::path folder = kind_dir(workspace_dir, kind)->lexically_relative(workspace_dir);
    const std::string stem = (folder / name).lexically_normal().string();
    return fmt::format("{0}.yaml and {0}.yml are both here, and sync cannot tell which is the document; keep one",
                       stem);
}

// How long a second sync of one project waits for the first before it gives up.
constexpr auto lock_wait = std::chrono::seconds(20);
// With a wait of 20 seconds this makes for about 200 attempts.
constexpr auto lock_poll = std::chrono::milliseconds(100);

// Tells three outcomes apart: an error ends the wait, an empty result means another sync holds the
// lock, and a value is the lock. The deadline is tested after an attempt, so there is always at
// least one. Waiting on the timer suspends the coroutine and leaves its thread free.
asio::awaitable<Result<BindingLock>> lock_project(const std::string& workspace_dir) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    while (true) {
        auto lock = try_lock_binding(workspace_dir);
        if (!lock) co_return lock.error();
        if (*lock) co_return std::move(**lock);
        if (std::chrono::steady_clock::now() >= deadline) co_return Error(std::string(sync_running));
        timer.expires_after(lock_poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The binding records what went through before an error, so a retry never finds its own
// uploads stale; the error stays the command's answer.
Error after_recording(const std::string& workspace_dir, const Binding& binding, Error error) {
    (void)write_binding(workspace_dir, binding);
    return error;
}

}  // namespace

// Works in two passes: first every local document that differs from its entry is uploaded, then
// every recorded document whose file is gone is deleted on the service. A conflict is noted and
// the push goes on; a failed transfer ends it, after recording what had gone through.
asio::awaitable<Result<Json>> sync_push(Transfers& transfers, std::string workspace_dir) {
    auto link = co_await linked(workspace_dir);
    if (!link) co_return link.error();
    const Account& account = link->account;
    Binding& binding = link->binding;
    std::vector<std::string> uploaded, unchanged, deleted;
    std::vector<ConflictItem> conflicts;
    Json skipped = Json::array();

    auto documents = local_documents(workspace_dir);
    if (!documents) co_return documents.error();
    auto twins = twin_keys(workspace_dir);
    if (!twins) co_return twins.error();
    // Both files of a pair come through the loop under the same key; this set makes the pair
    // appear once in the answer.
    std::set<std::string> twins_named;
    for (LocalDoc& document : *documents) {
        // What a pull elsewhere would refuse to write is not sent.
        if (auto why = unsafe_name(document.name, "rename the file")) {
            skipped.push_back(skipped_item(workspace_dir, document.kind, document.name, *why));
            continue;
        }
        const std::string key = doc_key(document.kind, document.name);
        // Two copies of one document would each be sent in turn, for ever.
        if (twins->contains(key)) {
            if (twins_named.insert(key).second)
                skipped.push_back(skipped_item(workspace_dir, document.kind, document.name,
                                               twin_reason(workspace_dir, document.kind, document.name)));
            continue;
        }
        // Must be taken before the upload, which moves the value away.
        const std::string print = fingerprint(document.value);
        const auto entry = binding.documents.find(key);
        if (entry != binding.documents.end() && entry->second.matches(print)) {
            unchanged.push_back(document.name);
            continue;
        }
        // The base tells the service which version this edit started from: 7 for a document last
        // synced at version 7, 0 for one with no entry. If the service has something else, the
        // answer is a Conflict.
        const std::int64_t base = entry == binding.documents.end() ? 0 : entry->second.version;
        auto outcome = co_await put_document(transfers, account, binding.remoteWorkspaceId, document.kind,
                                             document.name, base, std::move(document.value));
        if (!outcome) {
            Error failed = Error::format("{} {} was not sent: {}", document.kind, document.name, outcome.error().message);
            co_return after_recording(workspace_dir, binding, std::move(failed));
        }
        if (const auto* stored = std::get_if<Stored>(&*outcome)) {
            binding.documents[key] = SyncedState{stored->version, print};
            // Written after each upload, not once at the end: if the process is killed midway, the
            // documents already stored keep their new versions on record.
            if (auto kept = write_binding(workspace_dir, binding); !kept) co_return kept.error();
            uploaded.push_back(document.name);
            continue;
        }
        // A store whose answer was lost leaves the service holding this very content: that is
        // no conflict.
        const std::int64_t server_version = std::get<Conflict>(*outcome).serverVersion;
        auto current = co_await get_remote_document(transfers, account, binding.remoteWorkspaceId, document.kind,
                                                    document.name);
        // Say version 5 was stored from base 4 but the answer was lost: the retry still sends base
        // 4, is told of a conflict at 5, finds its own content there and only moves the entry to
        // 5. The version must be the one the conflict named, as the document may have changed
        // again between the two requests. A failed fetch leaves it a conflict.
        if (current && *current && !(*current)->deleted && (*current)->version == server_version &&
            fingerprint((*current)->doc) == print) {
            binding.documents[key] = SyncedState{server_version, print};
            if (auto kept = write_binding(workspace_dir, binding); !kept) co_return kept.error();
            unchanged.push_back(document.name);
        } else {
            conflicts.push_back({"push", document.kind, document.name, server_version});
        }
    }

    auto on_disk = on_disk_keys(workspace_dir);
    // Without a reliable list of files every recorded document would look deleted, so a failure
    // here must stop the push before the second pass.
    if (!on_disk) co_return after_recording(workspace_dir, binding, on_disk.error());
    // Collected first, because the loop below erases entries from the very map this one walks.
    std::vector<std::pair<std::string, std::int64_t>> candidates;
    for (const auto& [key, state] : binding.documents)
        if (state.version >= 1 && !on_disk->contains(key)) candidates.emplace_back(key, state.version);
    for (const auto& [key, version] : candidates) {
        const auto parts = split_key(key);
        if (!parts) continue;
        // Deleting against the recorded version protects a copy that was changed elsewhere since:
        // it comes back as a conflict and is not removed.
        const std::optional<std::int64_t> base = version;
        auto outcome =
            co_await delete_document(transfers, account, binding.remoteWorkspaceId, parts->first, parts->second, base);
        if (!outcome) co_return after_recording(workspace_dir, binding, outcome.error());
        if (std::holds_alternative<Deleted>(*outcome)) {
            binding.documents.erase(key);
            if (auto kept = write_binding(workspace_dir, binding); !kept) co_return kept.error();
            deleted.push_back(parts->second);
        } else {
            // The entry stays, so the next push meets the same question again until someone
            // settles it.
            conflicts.push_back({"delete", parts->first, parts->second, std::get<Conflict>(*outcome).serverVersion});
        }
    }

    if (auto written = write_binding(workspace_dir, binding); !written) co_return written.error();
    Json out = Json::object();
    out["uploaded"] = names(uploaded);
    out["unchanged"] = names(unchanged);
    out["deleted"] = names(deleted);
    out["conflicts"] = conflicts_json(conflicts);
    out["skipped"] = std::move(skipped);
    co_return out;
}

// Works in two passes: first each listed document whose version differs from its entry is fetched,
// then each recorded document that is no longer listed is removed here. A file with local edits is
// never overwritten or removed; it is reported as a conflict unless both sides turn out to hold
// the same content.
asio::awaitable<Result<Json>> sync_pull(Transfers& transfers, std::string workspace_dir) {
    auto link = co_await linked(workspace_dir);
    if (!link) co_return link.error();
    const Account& account = link->account;
    Binding& binding = link->binding;
    auto listing = co_await list_documents(transfers, account, binding.remoteWorkspaceId);
    if (!listing) co_return listing.error();
    auto twins = twin_keys(workspace_dir);
    if (!twins) co_return twins.error();

    std::set<std::string> remote_keys;
    std::vector<std::string> downloaded, unchanged, removed;
    std::vector<ConflictItem> conflicts;
    Json skipped = Json::array();
    const auto skip = [&](const std::string& kind, const std::string& name, const std::string& reason) {
        skipped.push_back(skipped_item(workspace_dir, kind, name, reason));
    };

    for (const RemoteDocMeta& meta : listing->documents) {
        // A tombstone is a deletion on the service: the document counts as not listed.
        if (meta.deleted) continue;
        const std::string key = doc_key(meta.kind, meta.name);
        // Recorded before any of the skips below, so a document that is listed but cannot be taken
        // is not mistaken in the second pass for one that was deleted.
        remote_keys.insert(key);
        const auto found = binding.documents.find(key);
        // A copy, with a default entry standing for a document never synced, so later changes to
        // the map do not affect it.
        const SyncedState entry = found == binding.documents.end() ? SyncedState{} : found->second;
        // Only versions are compared here. A local edit on top of this version does not matter to
        // a pull; it is for the next push to send.
        if (entry.version == meta.version) {
            unchanged.push_back(meta.name);
            continue;
        }
        const bool known_kind = kind_dir(workspace_dir, meta.kind).has_value();
        if (auto why = unsafe_name(meta.name, "rename it where it was made")) {
            skip(meta.kind, meta.name, *why);
            continue;
        }
        if (twins->contains(key)) {
            skip(meta.kind, meta.name, twin_reason(workspace_dir, meta.kind, meta.name));
            continue;
        }
        // Asked for once per version: a copy too large to fetch or to keep is as large at the next pull.
        if (const auto large = binding.tooLarge.find(key);
            large != binding.tooLarge.end() && large->second.version == meta.version) {
            skip(meta.kind, meta.name, large->second.reason);
            continue;
        }
        const LocalCopy local = local_copy(workspace_dir, meta.kind, meta.name);
        // Neither side can settle a file that does not read: it is named, and left for the user.
        if (local.problem && known_kind) {
            skip(meta.kind, meta.name, schema::cannot_save_over(local.file, *local.problem).message);
            continue;
        }
        // True when there is no file or the file is still what was last synced, so replacing it
        // loses nothing. An edited file is fetched for all the same, since the edit may equal the
        // service's copy.
        const bool clean = !local.print || entry.matches(*local.print);
        const std::string url = document_url(account, binding.remoteWorkspaceId, meta.kind, meta.name);
        const std::size_t reply_bytes = document_reply_bytes(meta.kind);
        auto reply = co_await cloud_request(transfers, account, "GET", url, nullptr, 0, reply_bytes);
        // Only a failed connection, or an account the service refuses, ends the pull; one
        // document the service cannot give (too large, gone, failing) is skipped with why, as one
        // that does not read (too deep, not a document) is, and the rest go on.
        if (!reply && connection_failed(reply.error()))
            co_return after_recording(workspace_dir, binding, reply.error());
        if (!reply) {
            if (reply_too_large(reply.error())) binding.tooLarge[key] = TooLarge{meta.version, reply.error().message};
            skip(meta.kind, meta.name, reply.error().message);
            continue;
        }
        // A reply did arrive within the limit, so an earlier note about size no longer holds.
        binding.tooLarge.erase(key);
        if (reply->status == 401 || reply->status == 403)
            co_return after_recording(workspace_dir, binding, Error(http_error(*reply)));
        auto value = reply_json(*reply);
        if (!value) {
            skip(meta.kind, meta.name, value.error().message);
            continue;
        }
        auto fetched = read_remote_document(*value);
        if (!fetched) {
            skip(meta.kind, meta.name, fetched.error().message);
            continue;
        }
        const std::string print = fingerprint(fetched->doc);
        std::optional<std::string> now = local.print;
        if (clean) {
            // Hands over the fingerprint taken before the request, so the file is replaced only if
            // it is still the one that was judged clean; an edit made during the download gives
            // another outcome, handled below.
            auto replaced = replace_document_file(workspace_dir, meta.kind, meta.name, fetched->doc, local.print);
            if (!replaced) {
                // No file here could hold this version, at the next pull either.
                if (schema::past_readable_size(replaced.error()))
                    binding.tooLarge[key] = TooLarge{meta.version, in_project(workspace_dir, replaced.error().message)};
                skip(meta.kind, meta.name, replaced.error().message);
                continue;
            }
            // A kind with no folder here is passed over without an entry or a line in the answer,
            // so a later pull looks at it again.
            if (*replaced == Replaced::unknown_kind) continue;
            if (*replaced == Replaced::written) {
                // Uses the fetched version, not the listed one, as the document may have moved on
                // in between: listed at 5 but fetched at 6, the entry must say 6 to go with the
                // content just written.
                binding.documents[key] = SyncedState{fetched->version, print};
                downloaded.push_back(meta.name);
                continue;
            }
            // Edited while the copy was on its way: the edit stays, as any edit does.
            now = local_fingerprint(workspace_dir, meta.kind, meta.name);
        }
        // Equal content on both sides needs no write, only the new version on record. This also
        // mends a pull that was killed after writing files but before writing the binding. If the
        // file has vanished meanwhile there is no fingerprint, and the document is reported as a
        // conflict.
        if (now && *now == print) {
            binding.documents[key] = SyncedState{fetched->version, print};
            unchanged.push_back(meta.name);
        } else {
            conflicts.push_back({"pull", meta.kind, meta.name, meta.version});
        }
    }

    // Notes about documents that are no longer listed would otherwise pile up in the binding.
    std::erase_if(binding.tooLarge, [&](const auto& large) { return !remote_keys.contains(large.first); });
    // Gathered first, as the loop below erases from the same map.
    std::vector<std::string> gone;
    for (const auto& [key, state] : binding.documents)
        if (!remote_keys.contains(key)) gone.push_back(key);
    // An empty listing is more likely a fault of the service than every document deleted
    // without a tombstone: nothing local is removed on its word.
    const bool listing_empty = listing->documents.empty();
    bool kept_for_empty_listing = false;
    for (const std::string& key : gone) {
        const auto parts = split_key(key);
        if (!parts) {
            binding.documents.erase(key);
            continue;
        }
        const auto& [kind, name] = *parts;
        // The key came from the map, so this finds an existing entry and does not create one.
        const SyncedState entry = binding.documents[key];
        const auto local = local_fingerprint(workspace_dir, kind, name);
        // Edited here, deleted there: the file and its entry both stay, and the conflict carries
        // version 0 because there is no remote version to name.
        if (local && !entry.matches(*local)) {
            conflicts.push_back({"remote-delete", kind, name, 0});
            continue;
        }
        // A listing made up only of tombstones is not empty, so its deletions do go through. In
        // the empty case the entry is kept with the file, and a later, proper listing is judged as
        // usual.
        if (listing_empty && local) {
            kept_for_empty_listing = true;
            continue;
        }
        auto removed_file = remove_document_file(workspace_dir, kind, name);
        if (!removed_file) {
            // The entry outlives a failed removal, so the next pull tries again.
            skip(kind, name, removed_file.error().message);
            continue;
        }
        removed.push_back(name);
        binding.documents.erase(key);
    }

    if (auto written = write_binding(workspace_dir, binding); !written) co_return written.error();
    Json out = Json::object();
    out["downloaded"] = names(downloaded);
    out["unchanged"] = names(unchanged);
    out["removed"] = names(removed);
    out["conflicts"] = conflicts_json(conflicts);
    out["skipped"] = std::move(skipped);
    // Present only if at least one file was really held back.
    if (kept_for_empty_listing) out["notice"] = std::string(empty_listing);
    co_return out;
}

// Settles a conflict in favour of the service: the local file is overwritten or removed without
// comparing fingerprints, so local edits to it are lost. The entry then records the service's
// version, or goes away with the file.
asio::awaitable<Result<Json>> sync_pull_document(Transfers& transfers, std::string workspace_dir, std::string kind,
                                                 std::string name) {
    if (auto why = unsafe_name(name)) co_return Error(*why);
    auto link = co_await linked(workspace_dir);
    if (!link) co_return link.error();
    Binding& binding = link->binding;
    // Asked before the request, as a kind without a folder has nowhere to be written.
    if (!kind_dir(workspace_dir, kind)) co_return Error::format("sync does not know the document kind \"{}\"", kind);
    auto fetched = co_await get_remote_document(transfers, link->account, binding.remoteWorkspaceId, kind, name);
    if (!fetched) co_return fetched.error();
    const std::string key = doc_key(kind, name);
    Json out = Json::object();
    // Only a good answer saying that the document is absent or a tombstone leads here; a failed
    // request has already returned, so a network fault never removes the file.
    if (!*fetched || (*fetched)->deleted) {
        auto removed = remove_document_file(workspace_dir, kind, name);
        if (!removed) co_return removed.error();
        binding.documents.erase(key);
        out["action"] = "removed";
    } else {
        auto written = write_document_file(workspace_dir, kind, name, (*fetched)->doc);
        if (!written) co_return Error(in_project(workspace_dir, written.error().message));
        binding.documents[key] = SyncedState{(*fetched)->version, fingerprint((*fetched)->doc)};
        out["action"] = "downloaded";
        out["version"] = (*fetched)->version;
    }
    if (auto written = write_binding(workspace_dir, binding); !written) co_return written.error();
    co_return out;
}

// Settles a conflict in favour of the local file, and returns the version it was stored as.
asio::awaitable<Result<std::int64_t>> sync_overwrite_document(Transfers& transfers, std::string workspace_dir,
                                                              std::string kind, std::string name) {
    if (auto why = unsafe_name(name)) co_return Error(*why);
    auto link = co_await linked(workspace_dir);
    if (!link) co_return link.error();
    Binding& binding = link->binding;
    auto documents = local_documents(workspace_dir);
    if (!documents) co_return documents.error();
    const auto local = std::find_if(documents->begin(), documents->end(),
                                    [&](const LocalDoc& d) { return d.kind == kind && d.name == name; });
    if (local == documents->end()) co_return Error::format("no local {} named {}", kind, name);
    auto current = co_await get_remote_document(transfers, link->account, binding.remoteWorkspaceId, kind, name);
    if (!current) co_return current.error();
    // Uses the service's present version as the base, not the one on record: with an entry at 5
    // and the service at 8, sending 5 would conflict again, while 8 replaces what is there. A
    // document the service does not have starts from 0.
    const std::int64_t base = *current ? (*current)->version : 0;
    const std::string print = fingerprint(local->value);
    auto outcome =
        co_await put_document(transfers, link->account, binding.remoteWorkspaceId, kind, name, base, local->value);
    if (!outcome) co_return outcome.error();
    // Someone stored another version between the two requests. Nothing was recorded, so the
    // command can simply be run again.
    if (const auto* conflict = std::get_if<Conflict>(&*outcome))
        co_return Error::format("still conflicting at version {} \u2014 try again", conflict->serverVersion);
    const std::int64_t version = std::get<Stored>(*outcome).version;
    binding.documents[doc_key(kind, name)] = SyncedState{version, print};
    if (auto written = write_binding(workspace_dir, binding); !written) co_return written.error();
    co_return version;
}

// Deletes the service's copy and leaves the local file alone.
asio::awaitable<Result<void>> sync_delete_remote_document(Transfers& transfers, std::string workspace_dir,
                                                          std::string kind, std::string name) {
    if (auto why = unsafe_name(name)) co_return Error(*why);
    auto link = co_await linked(workspace_dir);
    if (!link) co_return link.error();
    Binding& binding = link->binding;
    // Left empty on purpose: unlike push, this names no version, so the deletion is not tied to
    // the one last synced.
    const std::optional<std::int64_t> any_version;
    auto outcome =
        co_await delete_document(transfers, link->account, binding.remoteWorkspaceId, kind, name, any_version);
    if (!outcome) co_return outcome.error();
    // Without an entry, a file that still exists here counts as never synced, and the next push
    // sends it with base 0.
    binding.documents.erase(doc_key(kind, name));
    co_return write_binding(workspace_dir, binding);
}

}  // namespace morvane::desktop::commands::sync
