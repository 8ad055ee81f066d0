// The claims reader of JWTs that sign-ins and token replies hand over.
#include <morvane/engine/auth/jwt_claims.hpp>

#include "readers.hpp"

namespace morvane::fuzz::jwt_claims_target {

MORVANE_FUZZ_TARGET(jwt_claims) {
    auto claims = morvane::engine::auth::jwt_claims(morvane::fuzz::text_of(data, size));
    if (claims) (void)claims->dump(-1, ' ', false, morvane::schema::Json::error_handler_t::replace);
    return 0;
}

}  // namespace morvane::fuzz::jwt_claims_target
