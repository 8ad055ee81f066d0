// Three body checks on one large XML response, run alone so that the test that starts it can
// read this process's peak memory. Prints how many checks passed and the body's size.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <morvane/engine/chain/assertions.hpp>

int main(int argc, char** argv) {
    using namespace morvane;
    const std::size_t bytes = argc > 1 ? std::stoull(argv[1]) : 0;
    auto response = std::make_shared<engine::protocol::EngineResponse>();
    response->status = 200;
    std::string& body = response->body;
    body.reserve(bytes + 256);
    body = "<rows>";
    for (std::size_t i = 0; body.size() < bytes; ++i) {
        fmt::format_to(std::back_inserter(body), "<row n='{}'><v>{}</v><t>text {} &amp; more</t><u><w>x{}</w></u></row>",
                       i, i, i, i % 7);
    }
    body += "</rows>";
    engine::chain::AssertionScope scope;
    scope.response = response;
    using schema::AssertOp;
    using schema::AssertSource;
    const std::vector<schema::Assertion> checks = {
        {AssertSource::Body, "/rows/row[1]/v", AssertOp::Eq, "0"},
        {AssertSource::Body, "/rows/row[2]/@n", AssertOp::Eq, "1"},
        {AssertSource::Body, "/rows/row[1]/t", AssertOp::Eq, "text 0 & more"},
    };
    std::size_t passed = 0;
    for (const auto& result : engine::chain::evaluate_assertions_with(checks, scope)) passed += result.passed ? 1 : 0;
    std::printf("%zu %zu\n", passed, body.size());
}
