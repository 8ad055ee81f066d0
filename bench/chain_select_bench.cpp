// parse_document plus select of `$..id` over 20 MB bodies, beside a bare JSON parse and a bare
// libexpat pass over the same texts, in one run. Prints both ratios (goal: within 2x each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <expat.h>
#include <fmt/format.h>

#include <morvane/engine/path/select.hpp>
#include <morvane/schema/json.hpp>

namespace {

using namespace morvane;

constexpr std::size_t target_bytes = 20 * 1024 * 1024;

std::string json_body() {
    std::string body = "{\"items\":[";
    for (std::size_t i = 0; body.size() < target_bytes; ++i) {
        if (i) body += ',';
        body += fmt::format(R"({{"id":{},"name":"item {}","tags":["a","b"],"price":{}.5,"owner":{{"id":"u{}"}}}})", i,
                            i, i % 1000, i % 97);
    }
    return body + "]}";
}

std::string xml_body() {
    std::string body = "<?xml version=\"1.0\"?><items>";
    for (std::size_t i = 0; body.size() < target_bytes; ++i) {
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
    void add(double o, double b) {
        ours.push_back(o);
        bare.push_back(b);
        ratios.push_back(o / b);
    }
};

constexpr int rounds = 7;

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
    static std::size_t elements = 0;
    XML_SetElementHandler(parser, [](void*, const XML_Char*, const XML_Char**) { ++elements; }, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
    if (XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) != XML_STATUS_OK) std::exit(1);
    XML_ParserFree(parser);
}

}  // namespace

int main() {
    const std::string json = json_body();
    const std::string xml = xml_body();
    std::size_t sink = 0;
    Pair json_pair, xml_pair;
    for (int round = 0; round < rounds; ++round) {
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
