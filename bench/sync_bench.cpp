// Sync's cost against the cloud stand-in, one run through `morvane-ipc --session`: a first push of
// 1,000 collections beside 1,000 PUTs of the same bodies in a bare libcurl loop (goal: within
// 1.5x), and a push that finds all 1,000 unchanged beside reading and parsing the same files with
// the schema library (goal: within 1.3x).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include <morvane/schema/collection_file.hpp>
#include <morvane/schema/named_file.hpp>
#include <morvane/schema/record.hpp>

#include "support/ipc_session.hpp"
#include "support/peers.hpp"
#include "sync/files.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::schema::Json;
using Clock = std::chrono::steady_clock;

// File names, collection names and URLs are padded to four digits, so the run covers c0000 to
// c0999; the result checks below compare against this same count.
constexpr int documents = 1000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Both the project files and the bare PUT bodies come from this text, which keeps the two runs
// comparable. For n = 7 the collection is named c0007 and its one request goes to items/7.
std::string collection_text(int n) {
    return fmt::format("formatVersion: 2\nname: c{:04}\nrequests:\n  - name: get {}\n    method: GET\n"
                       "    url: http://api.test/items/{}\n",
                       n, n, n);
}

// libcurl takes any return value other than the full size as a write error and ends the transfer;
// with no callback at all it would print each reply to stdout, among the results.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int main() {
    morvane::engine::testing::NodePeer cloud("cloud-standin.mjs");
    if (!cloud.running()) {
        std::fprintf(stderr, "the cloud stand-in did not start\n");
        return 1;
    }
    morvane::desktop::testing::IpcSession ipc("sync-bench", {{"MORVANE_TEST_CLOUD_URL", cloud.origin()}});
    const fs::path folder = morvane::desktop::testing::scratch_dir("sync-bench-project");
    for (int n = 0; n < documents; ++n)
        morvane::desktop::testing::write_file(folder / fmt::format("c{:04}.yaml", n), collection_text(n));
    // Connecting and binding are done before the clock starts, so the first figure holds the push
    // alone.
    ipc.call("sync_connect", {{"deviceToken", "dev-standin"}});
    ipc.call("sync_bind_workspace",
             {{"workspaceDir", folder.string()}, {"remoteWorkspaceId", "ws-bench"}, {"remoteWorkspaceName", "Bench"}});

    auto start = Clock::now();
    const Json first = ipc.call("sync_push", {{"workspaceDir", folder.string()}});
    const double push_ms = ms_since(start);
    // A push that uploaded only some of the collections would look fast for the wrong reason, so
    // anything but the full count ends the run with the start of the reply on stderr.
    if (!first.contains("result") || first["result"]["uploaded"].size() != documents) {
        std::fprintf(stderr, "first push: %s\n", first.dump().substr(0, 300).c_str());
        return 1;
    }

    // The same bodies, one PUT each over one reused handle.
    std::vector<std::string> bodies;
    // Bodies are built ahead of the timed loop, which leaves only URL formatting and the transfers
    // in the bare figure.
    for (int n = 0; n < documents; ++n) {
        auto collection = morvane::schema::from_yaml(collection_text(n));
        Json body = Json::object();
        body["baseVersion"] = 0;
        body["doc"] = morvane::schema::write_json(*collection);
        bodies.push_back(body.dump());
    }
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer dev-standin");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // This changes only the method word; it is CURLOPT_POSTFIELDS in the loop that makes libcurl
    // send a body.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    start = Clock::now();
    for (int n = 0; n < documents; ++n) {
        // The workspace differs from the ws-bench one the push is bound to, so these PUTs do not
        // land on the documents just uploaded.
        const std::string url = fmt::format("{}/api/workspaces/ws-bare/documents/collection/c{:04}", cloud.origin(), n);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // libcurl keeps this pointer without copying the text, so the body must stay alive until
        // the transfer is done; the URL string it does copy.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodies[static_cast<size_t>(n)].c_str());
        curl_easy_perform(easy);
    }
    const double bare_ms = ms_since(start);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);

    start = Clock::now();
    const Json second = ipc.call("sync_push", {{"workspaceDir", folder.string()}});
    const double unchanged_ms = ms_since(start);
    if (!second.contains("result") || second["result"]["unchanged"].size() != documents) {
        std::fprintf(stderr, "second push: %s\n", second.dump().substr(0, 300).c_str());
        return 1;
    }
    start = Clock::now();
    std::size_t read = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".yaml") continue;
        auto text = morvane::schema::read_named_file(entry.path(), morvane::schema::max_document_file_bytes);
        auto collection = morvane::schema::from_yaml(*text);
        // Writing the JSON back out is part of the measured work, and the count printed at the end
        // shows how many files really made it through.
        if (collection.ok() && !morvane::schema::write_json(*collection).empty()) ++read;
    }
    const double parse_ms = ms_since(start);

    // The goals are only printed: 300 ms against 200 ms reads as ratio 1.50, and a ratio over the
    // goal still exits with 0.
    std::printf("first push of %d: %.1f ms, bare libcurl PUTs: %.1f ms, ratio %.2f (goal <= 1.5)\n", documents, push_ms,
                bare_ms, push_ms / bare_ms);
    std::printf("unchanged push of %d: %.1f ms, read and parse %zu files: %.1f ms, ratio %.2f (goal <= 1.3)\n",
                documents, unchanged_ms, read, parse_ms, unchanged_ms / parse_ms);
    return 0;
}
