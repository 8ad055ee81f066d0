// parse_document plus select of `$..id` over 20 MB bodies, beside a bare JSON parse and a bare
// libexpat pass over the same texts, in one run. Prints both ratios (goal: within 2x each).
// Then three body assertions on one 50 MB XML response beside a bare pass of the engine's own
// XML reader over the same text (goal: within 1.5x), and the peak memory of those assertions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <expat.h>
#include <fmt/format.h>

#include <morvane/engine/chain/assertions.hpp>
#include <morvane/engine/path/select.hpp>

#include "xml/reader.hpp"
#include <morvane/schema/json.hpp>

namespace {

using namespace morvane;

constexpr std::size_t target_bytes = 20 * 1024 * 1024;

// Adds items until the text reaches the target, so it ends up past it by less than one item plus
// the closing brackets. Each item has two ids for `$..id` to find, a number and the owner's
// string: item 98 has 98 and "u1", since 98 % 97 is 1.
std::string json_body() {
    std::string body = "{\"items\":[";
    for (std::size_t i = 0; body.size() < target_bytes; ++i) {
        if (i) body += ',';
        body += fmt::format(R"({{"id":{},"name":"item {}","tags":["a","b"],"price":{}.5,"owner":{{"id":"u{}"}}}})", i,
                            i, i % 1000, i % 97);
    }
    return body + "]}";
}

std::string xml_body(std::size_t bytes = target_bytes) {
    std::string body = "<?xml version=\"1.0\"?><items>";
    // The extra 256 bytes cover the last item, which may start just below the limit, and the
    // closing tag, so the string does not grow again while it is filled.
    body.reserve(bytes + 256);
    for (std::size_t i = 0; body.size() < bytes; ++i) {
        // The &amp; makes a reader decode an entity in every item, and `sku` gives the assertions
        // an attribute to select.
        body += fmt::format("<item sku='s{}'><id>{}</id><name>item {} &amp; co</name><price>{}.5</price>"
                            "<owner><id>u{}</id></owner></item>",
                            i, i, i, i % 1000, i % 97);
    }
    return body + "</items>";
}

double run_ms(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each round times both sides back to back, so that load on a shared machine falls on both
// alike; the median of the per-round ratios is the figure.
struct Pair {
    std::vector<double> ours, bare, ratios;
    // Both times must come from the same round: 300 ms against 200 ms is stored as 1.5, and the
    // three lists stay the same length.
    void add(double o, double b) {
        ours.push_back(o);
        bare.push_back(b);
        ratios.push_back(o / b);
    }
};

constexpr int rounds = 7;

// A document that does not parse ends the program. A selection of another kind, or one that found
// nothing, counts as 0; the size is returned so that the caller has a result to use.
std::size_t selected_size(const std::string& body) {
    auto document = engine::path::parse_document(body);
    if (!document) {
        std::fprintf(stderr, "%s\n", document.error().message.c_str());
        std::exit(1);
    }
    const auto selection = engine::path::select(*document, "$..id");
    const auto* selected = std::get_if<std::optional<engine::path::Selected>>(&selection);
    return selected && *selected ? (*selected)->text.size() : 0;
}

void expat_pass(const std::string& body) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    // Static because expat takes plain function pointers: a lambda that captures cannot become
    // one, but it can reach a static without capturing.
    static std::size_t elements = 0;
    XML_SetElementHandler(parser, [](void*, const XML_Char*, const XML_Char**) { ++elements; }, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
    // The last argument marks the text as the whole document, so an unclosed element is an error
    // here too. The length is passed as an int, which 20 MiB fits well within.
    if (XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) != XML_STATUS_OK) std::exit(1);
    XML_ParserFree(parser);
}

std::size_t reader_events(const std::string& body) {
    engine::xml::XmlReader reader(body);
    engine::xml::XmlEvent event;
    std::size_t events = 0;
    while (reader.next(event) && event.kind != engine::xml::XmlEvent::Kind::Eof) ++events;
    return events;
}

// Paths count items from 1 but the generator from 0, so item[1] has id 0 and item[2] has sku "s1".
// The third check expects a plain "&", so it passes only if the entity was decoded.
std::size_t passed_checks(const std::shared_ptr<const engine::protocol::EngineResponse>& response) {
    static const std::vector<std::pair<std::string, std::string>> expected = {
        {"/items/item[1]/id", "0"}, {"/items/item[2]/@sku", "s1"}, {"/items/item[1]/name", "item 0 & co"}};
    std::vector<schema::Assertion> checks;
    for (const auto& [path, value] : expected) checks.push_back({schema::AssertSource::Body, path, schema::AssertOp::Eq, value});
    engine::chain::AssertionScope scope;
    // Shares the response through its pointer, so this line does not copy the 50 MB body.
    scope.response = response;
    const auto results = engine::chain::evaluate_assertions_with(checks, scope);
    return static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.passed; }));
}

double peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so 51,200 becomes 52.4 decimal MB. It is a high-water mark
    // that does not go down when memory is freed.
    return static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;
}

// First in the run, so that the peak it adds is its own.
void xml_assertions_case() {
    // Taken before the body is built, so the difference below includes the body itself.
    const double before = peak_mb();
    auto response = std::make_shared<engine::protocol::EngineResponse>();
    response->status = 200;
    response->body = xml_body(std::size_t{50} << 20);
    const std::string& body = response->body;
    // Serves as the correctness check and as the warm-up, since it is not timed.
    std::size_t passed = passed_checks(response);
    // Read before the timed rounds, so that nothing they or the bare reader allocate counts
    // towards the peak.
    const double peak = peak_mb() - before;
    if (passed != 3) {
        std::fprintf(stderr, "only %zu of 3 checks passed\n", passed);
        std::exit(1);
    }
    Pair pair;
    std::size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
        // Timed into a variable first, because C++ does not fix the order in which the arguments
        // of a call are evaluated; this way the assertions run before the bare pass in every
        // round.
        const double ours = run_ms([&] { passed += passed_checks(response); });
        pair.add(ours, run_ms([&] { sink += reader_events(body); }));
    }
    // Printing the parity of the sums keeps the timed work in use, so that it cannot be optimized
    // away. A peak of 105 MB with a 52.4 MB body would show as 2.00x.
    std::printf("XML  %.1f MB: three body assertions %.0f ms, bare XmlReader pass %.0f ms, ratio %.2f (goal 1.5x); "
                "peak %.0f MB with the body, %.2fx the body (%zu)\n",
                body.size() / 1e6, median(pair.ours), median(pair.bare), median(pair.ratios), peak,
                peak * 1e6 / static_cast<double>(body.size()), (sink + passed) % 2);
}

}  // namespace

int main() {
    // Has to stay ahead of the two bodies below: their memory would raise the process's peak first
    // and hide part of what the assertions add.
    xml_assertions_case();
    const std::string json = json_body();
    const std::string xml = xml_body();
    std::size_t sink = 0;
    Pair json_pair, xml_pair;
    for (int round = 0; round < rounds; ++round) {
        // Both formats are timed in each round, the engine's side first and the bare parser right
        // after it.
        const double json_ours = run_ms([&] { sink += selected_size(json); });
        json_pair.add(json_ours, run_ms([&] { sink += schema::Json::parse(json).size(); }));
        const double xml_ours = run_ms([&] { sink += selected_size(xml); });
        xml_pair.add(xml_ours, run_ms([&] { expat_pass(xml); }));
    }
    std::printf("JSON %.1f MB: parse_document + select $..id %.0f ms, bare parse %.0f ms, ratio %.2f\n",
                json.size() / 1e6, median(json_pair.ours), median(json_pair.bare), median(json_pair.ratios));
    std::printf("XML  %.1f MB: parse_document + select $..id %.0f ms, bare libexpat %.0f ms, ratio %.2f\n",
                xml.size() / 1e6, median(xml_pair.ours), median(xml_pair.bare), median(xml_pair.ratios));
    std::printf("(medians of %d rounds)\n", rounds);
    std::printf("(goal: within 2x each; %zu)\n", sink % 2);
}
