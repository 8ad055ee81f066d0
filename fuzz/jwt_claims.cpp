// The claims reader of JWTs that sign-ins and token replies hand over.
#include <morvane/engine/auth/jwt_claims.hpp>

#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto claims = morvane::engine::auth::jwt_claims(morvane::fuzz::text_of(data, size));
    if (claims) (void)claims->dump(-1, ' ', false, morvane::schema::Json::error_handler_t::replace);
    return 0;
}
