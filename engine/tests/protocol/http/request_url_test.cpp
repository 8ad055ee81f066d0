#include <gtest/gtest.h>

#include <morvane/engine/url_reader.hpp>

#include "protocol/http/request_url.hpp"

using namespace morvane::engine;
using namespace morvane::engine::protocol::http;

namespace {

// The send encodes a URL it must encode, then sends what the URL reader reads of it. A URL
// that needed no encoding reads as one the encoding leaves as it is (an escape the reader moves
// into the user part included), so the send takes what the reader gives unchanged: here are
// the URLs whose reading changes them most.
TEST(RequestUrl, AUrlThatNeedsNoEncodingReadsAsOneTheEncodingLeavesAsItIs) {
    const char* cases[] = {
        "http://127.0.0.1:8080/hello",
        "HTTP://Example.COM:80/a/./b/../c?x=1&y=|^~#frag",
        "localhost:8080/x?q=[1]",
        "127.0.0.1/",
        "http:/ho%41st/p",
        "http:///u%41:p%40ss@host/p",
        "http://user:pw@0x7f.1/%7Bescaped%7D",
        "https://[::FFFF:127.0.0.1]:443/a/%2e%2E/b?%zz#%41",
        "http://example.com/a/%2e/b/.%2E/c/",
        "http://example.com",
        "http://example.com?only=query",
        "http://example.com#only-fragment",
        "http://example.com/a/b/../../..",
    };
    for (const char* url : cases) {
        ASSERT_TRUE(already_encoded(url)) << url;
        auto read = read_url(url, MissingScheme::Http);
        ASSERT_TRUE(read) << url;
        const std::string href = read->href();
        EXPECT_EQ(browser_encoded(std::string_view(href)), href) << url;
    }
}

}  // namespace
