/*
 * Runs a pipeline of requests one after another and pulls values out of their responses.
 * run_pipeline keeps one growing variable map: it seeds the map from the environment, gives a copy
 * to each step and merges back what the step's scripts and extractions yield. extract_value serves
 * both this loop and the request nodes of a chain, and turns a value that cannot be found into an
 * error that names the extraction. Failed tests are recorded with their step and do not stop the
 * run, whereas a failed send or extraction ends it.
 */
#include "morvane/engine/chain/pipeline.hpp"

#include <fmt/format.h>

#include "morvane/engine/engine.hpp"
#include "morvane/engine/path/chars.hpp"
#include "morvane/engine/path/select.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine {

namespace pipeline {

namespace {

EngineError extraction_error(std::string message) { return EngineError(EngineError::Extraction{std::move(message)}); }

// Counted in decoded characters, not bytes.
constexpr std::size_t excerpt_chars = 120;

// Where a body message came from: the variable, the status and what the body began with.
std::string body_context(const schema::Extraction& extraction, const protocol::EngineResponse& response) {
    // Decoding before the cut keeps a multi-byte character from being split at the limit. A body
    // of 121 characters after trimming shows its first 120 and an ellipsis; one of exactly 120 is
    // shown whole.
    const std::u32string trimmed = path::decode_utf8(path::trim_unicode(std::string_view(response.body)));
    std::string excerpt;
    if (trimmed.empty()) {
        excerpt = ", empty body";
    } else {
        std::u32string head = trimmed.substr(0, excerpt_chars);
        for (char32_t& c : head) {
            // Line breaks become spaces so that the excerpt stays on one line of the message.
            if (c == U'\n' || c == U'\r') c = U' ';
        }
        excerpt = ", body: " + path::encode_utf8(head) + (trimmed.size() > excerpt_chars ? "…" : "");
    }
    return fmt::format("for extraction '{}' (HTTP {}{})", extraction.var, response.status, excerpt);
}

}  // namespace

EngineResult<std::string> extract_value(const schema::Extraction& extraction, const protocol::EngineResponse& response) {
    return extract_value(extraction, response, path::ParsedBody(response.body));
}

// Takes the parsed body separately so that several extractions can share it. It must come from the
// same response, because the error messages quote response.body beside the outcome of the parse.
// Status and header values return from inside the switch, so neither depends on the body being
// valid JSON; a status of 404 gives the text 404.
EngineResult<std::string> extract_value(const schema::Extraction& extraction, const protocol::EngineResponse& response,
                                        const path::ParsedBody& body) {
    switch (extraction.from) {
    case schema::ExtractSource::Status: return std::to_string(response.status);
    case schema::ExtractSource::Header: {
        if (!extraction.path) {
            return extraction_error(fmt::format("extraction '{}' is missing the {} (`path`)", extraction.var, "header name"));
        }
        if (auto value = response.header(*extraction.path)) return std::move(*value);
        return extraction_error(fmt::format("header '{}' not found for extraction '{}'", *extraction.path, extraction.var));
    }
    case schema::ExtractSource::Body: break;
    }
    if (!extraction.path) return extraction_error(fmt::format("extraction '{}' is missing the {} (`path`)", extraction.var, "path"));
    const auto& document = body.document();
    if (!document) {
        return extraction_error(fmt::format("response body is {} {}", document.error().message, body_context(extraction, response)));
    }
    const path::Selection selection = path::select(*document, *extraction.path);
    // Two outcomes are kept apart: the selection itself may fail with an error, or it may succeed
    // and match nothing, which gets its own "not found" message below.
    if (const auto* error = std::get_if<path::SelectError>(&selection)) {
        return extraction_error(fmt::format("{} {}", error->display(), body_context(extraction, response)));
    }
    const auto& selected = std::get<std::optional<path::Selected>>(selection);
    if (!selected) {
        return extraction_error(
            fmt::format("path '{}' not found in body {}", *extraction.path, body_context(extraction, response)));
    }
    return selected->text;
}

}  // namespace pipeline

boost::asio::awaitable<EngineResult<PipelineOutcome>> Engine::run_pipeline(schema::Pipeline pipeline,
                                                                           RequestIndex requests,
                                                                           schema::Environment env, SendCtx ctx,
                                                                           std::vector<schema::RouteMatcher> routes) {
    // Goes over every step before the first send, so a request that is held stops the pipeline
    // before anything has gone out. Unknown requests are skipped here and reported by the main
    // loop when it reaches them.
    for (const schema::PipelineStep& step : pipeline.steps) {
        const auto found = requests.find(step.request);
        if (found == requests.end()) continue;
        if (auto held = held_before_trust(found->second, SendLayers{}, ctx)) co_return std::move(*held);
    }
    PipelineOutcome outcome;
    outcome.variables = env.variables;
    for (const schema::PipelineStep& step : pipeline.steps) {
        const auto found = requests.find(step.request);
        if (found == requests.end()) co_return EngineError(EngineError::Pipeline{step.request});
        // Built from the variables gathered so far: if the first step extracts id as 7, the second
        // step is sent with id set to 7. The environment name stays the same throughout.
        schema::Environment step_env{env.name, outcome.variables};
        SendCtx step_ctx = ctx;
        auto sent = co_await send_with_auth(found->second, std::move(step_env), std::move(step_ctx), routes);
        if (!sent) {
            EngineError error = std::move(sent).error();
            if (const auto* unresolved = error.get_if<EngineError::UnresolvedVariable>()) {
                co_return EngineError(EngineError::UnresolvedVariable{
                    unresolved->name, fmt::format("{} (pipeline step '{}')", unresolved->location, step.request)});
            }
            co_return error;
        }
        StepOutcome done{std::move(sent).value(), step.request, {}, {}};
        // Script variables are merged before the extractions, so an extraction with the same name
        // has the last word. Each value goes both to the shared map for later steps and to this
        // step's own record.
        for (const auto& [name, value] : done.response.script_vars) {
            outcome.variables.insert_or_assign(name, value);
            done.extracted.insert_or_assign(name, value);
        }
        const path::ParsedBody body(done.response.body);
        for (const schema::Extraction& extraction : step.extract) {
            auto value = pipeline::extract_value(extraction, done.response, body);
            // Returning here gives the caller only the error; the outcomes of earlier steps are
            // not passed on.
            if (!value) co_return std::move(value).error();
            outcome.variables.insert_or_assign(extraction.var, value.value());
            done.extracted.insert_or_assign(extraction.var, std::move(value).value());
        }
        if (const auto& tests = found->second.tests; tests && !tests->empty()) {
            // Comes after the extraction loop, which still reads done.response. The response is
            // lent to the tests through a shared pointer and then moved back, so it is not copied.
            // The tests see the variables with this step's own extractions already merged.
            auto held = std::make_shared<protocol::EngineResponse>(std::move(done.response));
            done.tests = run_request_tests(*tests, held, outcome.variables, secrets_of(ctx));
            done.response = std::move(*held);
        }
        outcome.steps.push_back(std::move(done));
    }
    co_return outcome;
}

}  // namespace morvane::engine
