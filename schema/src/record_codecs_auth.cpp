// The readers and writers of the auth providers, senders and settings a collection holds, compiled
// once apart from the documents' own: together they were the fuzz build's longest single file.
#include "morvane/schema/auth_provider.hpp"
#include "morvane/schema/auth_sender.hpp"
#include "morvane/schema/auth_inject.hpp"
#include "morvane/schema/oauth_config.hpp"
#include "morvane/schema/aws_sigv4_config.hpp"
#include "morvane/schema/inline_auth.hpp"

namespace morvane::schema::detail {

template struct RecordCodec<AuthProvider>;
template struct RecordCodec<AuthSender>;
template struct RecordCodec<AuthInject>;
template struct RecordCodec<OAuthConfig>;
template struct RecordCodec<AwsSigV4Config>;
template struct RecordCodec<InlineAuth>;

}  // namespace morvane::schema::detail
