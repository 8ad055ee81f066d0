// The redactor over a 1 MB reply (JSON with escapes, letters outside ASCII, ids in hex and
// base64, a sent token echoed twice encoded), beside one parse of the same reply by the capped
// JSON reader, which the agent road does anyway; and over text made only of nested escapes.
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <morvane/engine/base64.hpp>
#include <morvane/engine/redactor.hpp>
#include <morvane/schema/json_text.hpp>

#include "best_ms.hpp"

int main() {
    const std::string token = "tok_9f8E/7d+6c==Zq";
    std::string reply = "[";
    for (int i = 0; reply.size() < 1'000'000; ++i) {
        reply += fmt::format(
            R"({{"id":"{:012x}","etag":"d41d8cd98f00b204e9800998ecf8427e","name":"Zoë \"{}\" Łukasz","note":"a%20b&amp;c\n\u00e9",)"
            R"("blob":"{}"}},)",
            i * 7919, i, morvane::engine::base64(fmt::format("row {} of the listing", i)));
        if (i == 5000) reply += fmt::format(R"({{"echo":"{}"}},)", morvane::engine::base64("Bearer " + token));
    }
    reply += fmt::format(R"({{"last":"{}"}}])", morvane::engine::base64(morvane::engine::base64(token)));
    const std::vector<std::string> sent = {token, "sid-8Hq2Lm4Wz"};

    std::string hidden;
    const double redact = best_ms([&] { hidden = morvane::engine::without_sent_values(reply, sent); });
    const double parse = best_ms([&] { (void)morvane::schema::parse_json_text(reply, "reply"); });
    std::string hostile;
    while (hostile.size() < 1'000'000) hostile += "%25&amp;\\\\=3D\\u0025";
    const double nested = best_ms([&] { (void)morvane::engine::without_sent_values(hostile, sent); });
    std::size_t hides = 0;
    for (auto at = hidden.find("•••"); at != std::string::npos; at = hidden.find("•••", at + 1)) ++hides;
    std::cout << fmt::format("reply {:.1f} MB, hidden {} times\n", reply.size() / 1e6, hides);
    std::cout << fmt::format("redact {:.1f} ms, JSON parse {:.1f} ms, ratio {:.1f}\n", redact, parse, redact / parse);
    std::cout << fmt::format("1 MB of nested escapes: {:.1f} ms, ratio to the parse {:.1f}\n", nested, nested / parse);
}
