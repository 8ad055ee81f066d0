#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <morvane/engine/scripting/mrv_call.hpp>

#include "support/peers.hpp"

using namespace morvane;
using namespace morvane::engine::testing;
using schema::Json;

namespace {

std::string signed_token(const Json& args) {
    const Json answer = Json::parse(engine::scripting::mrv_call("jwt.sign", args.dump()));
    EXPECT_TRUE(answer.contains("value")) << answer.dump();
    return answer.value("value", "");
}

}  // namespace

// Tokens the library signs verify with an independent JOSE implementation (jose, tests/peers).
TEST(MrvJwtPeer, Hs256AndRs256TokensVerifyWithJose) {
    const std::filesystem::path peers = std::filesystem::path(std::getenv("MORVANE_SOURCE_DIR")) / "tests" / "peers";
    if (!std::filesystem::exists(peers / "node_modules" / "jose")) GTEST_SKIP() << "tests/peers has no node_modules";
    ScratchDir dir;
    const std::string key = dir.file("key.pem"), pub = dir.file("pub.pem"), pkcs1 = dir.file("pkcs1.pem");
    ASSERT_TRUE(run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                            " 2>/dev/null && openssl pkey -in " + key + " -pubout -out " + pub +
                            " && openssl rsa -in " + key + " -traditional -out " + pkcs1 + " 2>/dev/null"));

    write_text(dir.file("hs.jwt"), signed_token({{"payload", {{"sub", "ada"}}}, {"key", "s3cret"}, {"options", {{"expiresIn", 60}}}}));
    write_text(dir.file("rs.jwt"), signed_token({{"payload", {{"sub", "ada"}}}, {"key", read_text(key)}, {"options", {{"alg", "rs256"}}}}));
    const std::string verify = R"js(
        import { jwtVerify, importSPKI } from "jose";
        import { readFileSync } from "node:fs";
        const [dir] = process.argv.slice(1);
        const read = (f) => readFileSync(dir + "/" + f, "utf8");
        const hs = await jwtVerify(read("hs.jwt"), new TextEncoder().encode("s3cret"), { algorithms: ["HS256"] });
        const rs = await jwtVerify(read("rs.jwt"), await importSPKI(read("pub.pem"), "RS256"), { algorithms: ["RS256"] });
        if (hs.payload.sub !== "ada" || hs.payload.exp !== hs.payload.iat + 60 || rs.payload.sub !== "ada") process.exit(2);
    )js";
    write_text(dir.file("verify.mjs"), verify);
    // Evaluated from the peers folder, so that "jose" resolves there.
    EXPECT_TRUE(run_command("cd " + peers.string() + " && node --input-type=module -e \"$(cat " + dir.file("verify.mjs") +
                            ")\" " + dir.path().string()));

    const Json refused = Json::parse(engine::scripting::mrv_call(
        "jwt.sign", Json({{"key", read_text(pkcs1)}, {"options", {{"alg", "RS256"}}}}).dump()));
    EXPECT_THAT(refused.value("error", ""), ::testing::StartsWith("mrv.jwt.sign: not a PKCS#8 RSA key: "));
}
