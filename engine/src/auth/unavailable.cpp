/*
 * Satisfies the Authenticator and RequestSigner interfaces without doing any authentication. A
 * request without auth resolves to an empty credential, while work that would need a real one ends
 * in a NotImplemented error. Both classes sit in an unnamed namespace, so callers get them through
 * the two factory functions at the end.
 */
#include <morvane/engine/auth/authenticator.hpp>
#include <morvane/engine/auth/request_signer.hpp>

namespace morvane::engine::auth {

namespace {

class UnavailableAuthenticator final : public Authenticator {
public:
    boost::asio::awaitable<EngineResult<std::optional<Credential>>> resolve(const schema::Request& request,
                                                                            const schema::Environment&,
                                                                            const SendCtx&) override {
        if (!request.auth) co_return std::optional<Credential>{};
        // The provider is tested before inline credentials, so a request that carries both gets
        // the provider message.
        if (!request.auth->provider.empty()) {
            co_return EngineError(EngineError::NotImplemented{"credentials of auth providers cannot be resolved yet"});
        }
        if (request.auth->inlineAuth) {
            co_return EngineError(EngineError::NotImplemented{"inline credentials cannot be resolved yet"});
        }
        // An auth entry with neither a provider nor inline credentials counts as no auth, not as
        // an error.
        co_return std::optional<Credential>{};
    }

    EngineResult<schema::Request> inject_body(const schema::Request&, const schema::AuthInject&,
                                              const schema::Environment&, bool) const override {
        return EngineError(EngineError::NotImplemented{"credentials cannot be placed in a body yet"});
    }

    // No credential is stored and no flow is started here, so these three report that there was
    // nothing to do.
    std::optional<Invalidation> invalidate_for(const AuthIdentity&) override { return std::nullopt; }
    void clear_cache() override {}
    bool cancel_flow(std::string_view) override { return false; }
};

class UnavailableSigner final : public RequestSigner {
public:
    std::optional<EngineError> sign(schema::Request&, const SigningPlan&,
                                    std::chrono::system_clock::time_point) const override {
        return EngineError(EngineError::NotImplemented{"AWS SigV4 signing"});
    }
};

}  // namespace

std::shared_ptr<Authenticator> unavailable_authenticator() { return std::make_shared<UnavailableAuthenticator>(); }

std::shared_ptr<const RequestSigner> unavailable_signer() { return std::make_shared<UnavailableSigner>(); }

}  // namespace morvane::engine::auth
