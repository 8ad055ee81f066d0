#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <morvane/engine/protocol/http/cookie_jar.hpp>
#include <morvane/engine/transport/curl_multi.hpp>

#include "support/fetch.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane::engine;
using morvane::engine::protocol::CookieInfo;
using morvane::engine::protocol::http::CookieJar;
using morvane::engine::testing::Fetch;
using morvane::engine::testing::TestServer;

namespace {

// The Cookie header's pairs in sorted order; the store decides the order they go out in.
std::string sorted_pairs(const std::string& header) {
    std::vector<std::string> pairs;
    for (std::size_t start = 0; start < header.size();) {
        std::size_t end = header.find("; ", start);
        pairs.push_back(header.substr(start, end - start));
        start = end == std::string::npos ? header.size() : end + 2;
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& pair : pairs) out += (out.empty() ? "" : "; ") + pair;
    return out;
}

class CookieJarTest : public ::testing::Test {
protected:
    // One send through the shared multi; with_jar decides whether it carries the jar.
    std::string get(const std::string& path, bool with_jar = true) {
        Fetch fetch(server.url(path));
        if (with_jar) jar.attach(fetch.easy);
        transport::TransferEnd end;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { end = co_await multi.perform(fetch.easy); },
                       asio::detached);
        io.run();
        io.restart();
        EXPECT_TRUE(end.ok()) << end.message;
        return fetch.body;
    }

    TestServer server;
    asio::io_context io;
    transport::CurlMulti multi{io.get_executor()};
    CookieJar jar;
};

}  // namespace

TEST_F(CookieJarTest, AFreshJarIsEmpty) { EXPECT_TRUE(jar.cookies().empty()); }

TEST_F(CookieJarTest, CookiesPersistBetweenSendsThatCarryTheJar) {
    get("/set-cookie?c=sid%3Dabc&c=theme%3Ddark%3B%20Path%3D%2F");
    EXPECT_EQ(sorted_pairs(get("/cookies")), "sid=abc; theme=dark");
    EXPECT_EQ(get("/cookies", false), "");
}

TEST_F(CookieJarTest, ASendWithoutTheJarNeitherStoresNorSends) {
    get("/set-cookie?c=kept%3D1");
    get("/set-cookie?c=ignored%3D1", false);
    EXPECT_EQ(get("/cookies"), "kept=1");
}

TEST_F(CookieJarTest, ListsAttributesAndExpiry) {
    get("/set-cookie?c=sid%3Dabc%3B%20HttpOnly&c=pref%3D1%3B%20Path%3D%2Fa%3B%20Max-Age%3D3600");
    auto cookies = jar.cookies();
    ASSERT_EQ(cookies.size(), 2u);
    auto find = [&](const std::string& name) {
        return *std::find_if(cookies.begin(), cookies.end(), [&](const CookieInfo& c) { return c.name == name; });
    };
    const CookieInfo sid = find("sid");
    EXPECT_EQ(sid.domain, "127.0.0.1");
    EXPECT_EQ(sid.path, "/");
    EXPECT_EQ(sid.value, "abc");
    EXPECT_TRUE(sid.httpOnly);
    EXPECT_FALSE(sid.secure);
    EXPECT_EQ(sid.expires, std::nullopt);
    const CookieInfo pref = find("pref");
    EXPECT_EQ(pref.path, "/a");
    EXPECT_FALSE(pref.httpOnly);
    ASSERT_TRUE(pref.expires.has_value());
    EXPECT_GT(*pref.expires, std::time(nullptr));
}

TEST_F(CookieJarTest, ZeroMaxAgeOrAPastExpiryRemovesACookie) {
    get("/set-cookie?c=a%3D1&c=b%3D2");
    get("/set-cookie?c=a%3D1%3B%20Max-Age%3D0&c=b%3D2%3B%20Expires%3DThu%2C%2001%20Jan%201970%2000%3A00%3A01%20GMT");
    EXPECT_TRUE(jar.cookies().empty());
    EXPECT_EQ(get("/cookies"), "");
}

TEST_F(CookieJarTest, RemoveNeedsDomainPathAndNameToMatch) {
    get("/set-cookie?c=a%3D1&c=b%3D2&c=c%3D3%3B%20HttpOnly");
    EXPECT_FALSE(jar.remove_cookie("127.0.0.1", "/other", "a"));
    EXPECT_FALSE(jar.remove_cookie("example.com", "/", "a"));
    EXPECT_FALSE(jar.remove_cookie("127.0.0.1", "/", "z"));
    EXPECT_EQ(jar.cookies().size(), 3u);
    EXPECT_TRUE(jar.remove_cookie("127.0.0.1", "/", "a"));
    EXPECT_FALSE(jar.remove_cookie("127.0.0.1", "/", "a"));
    // The cookies put back keep their attributes and still go out.
    auto cookies = jar.cookies();
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(sorted_pairs(get("/cookies")), "b=2; c=3");
    auto c = std::find_if(cookies.begin(), cookies.end(), [](const CookieInfo& i) { return i.name == "c"; });
    EXPECT_TRUE(c->httpOnly);
}

TEST_F(CookieJarTest, ClearEmptiesTheJar) {
    get("/set-cookie?c=a%3D1");
    jar.clear();
    EXPECT_TRUE(jar.cookies().empty());
    EXPECT_EQ(get("/cookies"), "");
}
