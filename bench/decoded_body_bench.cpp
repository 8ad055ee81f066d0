// Peak memory of one send_request through `morvane-ipc` for a small gzip answer that decodes to
// 300 MiB of zero bytes, against the decoded size and against the same tool sending "hello";
// then the answer to a body past the decoded ceiling. Measured with /usr/bin/time -v.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>

#include <fmt/format.h>

#include <morvane/schema/json.hpp>

#include "support/test_server.hpp"

namespace {

using morvane::schema::Json;

// peak_mib stays 0 when the report of time cannot be opened or holds no matching line, so a failed
// measurement prints as 0 MiB.
struct Run {
    double peak_mib = 0;
    std::string tail;  // the reply line's last characters
};

Run send(const std::string& url) {
    // The tool is looked for beside the running benchmark, whatever the working directory, so both
    // must be built into one directory.
    const auto tool = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "morvane-ipc";
    const Json args = {{"method", "GET"}, {"url", url}, {"query", Json::object()}, {"headers", Json::object()},
                       {"envVariables", Json::object()}, {"sendId", "bench"}};
    const auto scratch = std::filesystem::temp_directory_path() / fmt::format("morvane-bench-{}", ::getpid());
    // time wraps the tool alone, so the peak leaves out the shell and tail. Its report shares the
    // .time file with whatever the tool writes to stderr, which is why the figure is searched for
    // below. tail passes on the last 300 bytes only, so a huge reply is never held here.
    const std::string command = fmt::format("/usr/bin/time -v '{}' send_request '{}' 2>'{}.time' | tail -c 300",
                                            tool.string(), args.dump(), scratch.string());
    Run run;
    if (std::FILE* out = popen(command.c_str(), "r")) {
        for (int c; (c = std::fgetc(out)) != EOF;) run.tail.push_back(static_cast<char>(c));
        pclose(out);
    }
    std::FILE* time = std::fopen((scratch.string() + ".time").c_str(), "r");
    std::string report;
    if (time) {
        for (int c; (c = std::fgetc(time)) != EOF;) report.push_back(static_cast<char>(c));
        std::fclose(time);
    }
    std::filesystem::remove(scratch.string() + ".time");
    std::smatch match;
    // The report counts in units of 1024 bytes: 307200 becomes 300 MiB.
    if (std::regex_search(report, match, std::regex(R"(Maximum resident set size \(kbytes\): (\d+))"))) {
        run.peak_mib = std::stod(match[1]) / 1024;
    }
    return run;
}

}  // namespace

int main() {
    morvane::engine::testing::TestServer server;
    // 300 shifted left by 20 is 314,572,800 bytes.
    constexpr std::size_t decoded = std::size_t{300} << 20;
    const Run hello = send(server.url("/hello"));
    const Run large = send(server.url(fmt::format("/gzip-zeros?bytes={}", decoded)));
    const double body_mib = static_cast<double>(decoded) / (1 << 20);
    std::cout << fmt::format("peak with a \"hello\" body:           {:.0f} MiB\n", hello.peak_mib)
              << fmt::format("peak with {:.0f} MiB decoded:        {:.0f} MiB\n", body_mib, large.peak_mib)
              << fmt::format("peak / decoded body:                {:.2f}x\n", large.peak_mib / body_mib)
              << fmt::format("(peak - hello peak) / decoded body: {:.2f}x\n",
                             (large.peak_mib - hello.peak_mib) / body_mib);
    // One byte more than 1 GiB: 1,073,741,825. The tail is printed here because the answer itself
    // is of interest, not only the peak.
    const Run past = send(server.url(fmt::format("/gzip-zeros?bytes={}", (std::size_t{1} << 30) + 1)));
    std::cout << fmt::format("past the ceiling ({:.0f} MiB peak): {}", past.peak_mib, past.tail);
}
