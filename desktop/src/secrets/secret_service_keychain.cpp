#include "secrets/secret_service_keychain.hpp"

#include <cstring>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace morvane::desktop::commands::secrets {
namespace {

using schema::Error;
using schema::Result;

const SecretSchema* password_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "dev.morvane.app.Secret";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// D-Bus carries UTF-8 strings without NUL; anything else would be cut short or refused.
bool bus_text(std::string_view text) {
    return text.find('\0') == std::string_view::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

Error take(GError* error) {
    Error taken(error != nullptr && error->message != nullptr ? error->message : "unknown keychain error");
    g_clear_error(&error);
    return taken;
}

// The Secret Service is gone from the bus: nothing can be stored there, so there is no entry.
bool no_service(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Said in the user's words, the bus's own text kept after it; the page knows the opening words.
Error unavailable(GError* error) {
    Error taken(fmt::format("{}: no Secret Service answers ({})", KEYCHAIN_UNAVAILABLE,
                            error != nullptr && error->message != nullptr ? error->message : "no session bus"));
    g_clear_error(&error);
    return taken;
}

class SecretServiceEntry : public KeychainEntry {
public:
    SecretServiceEntry(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)),
          attributes_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(attributes_, const_cast<char*>("service"), service_.data());
        g_hash_table_insert(attributes_, const_cast<char*>("account"), account_.data());
    }
    ~SecretServiceEntry() override { g_hash_table_unref(attributes_); }
    SecretServiceEntry(const SecretServiceEntry&) = delete;
    SecretServiceEntry& operator=(const SecretServiceEntry&) = delete;

    Result<std::optional<std::string>> get_password() override {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookupv_binary_sync(password_schema(), attributes_, nullptr, &error);
        if (error != nullptr) {
            if (no_service(error)) {
                g_clear_error(&error);
                return std::optional<std::string>();
            }
            return take(error);
        }
        if (value == nullptr) return std::optional<std::string>();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::optional<std::string> password(std::in_place, bytes, length);
        secret_value_unref(value);
        return password;
    }

    Result<void> set_password(std::string_view password) override {
        SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
        std::string label = fmt::format("{} ({})", account_, service_);
        GError* error = nullptr;
        secret_password_storev_binary_sync(password_schema(), attributes_, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           value, nullptr, &error);
        secret_value_unref(value);
        if (error != nullptr) return no_service(error) ? unavailable(error) : take(error);
        return {};
    }

    Result<void> delete_password() override {
        GError* error = nullptr;
        secret_password_clearv_sync(password_schema(), attributes_, nullptr, &error);
        if (error != nullptr && !no_service(error)) return take(error);
        g_clear_error(&error);
        return {};
    }

private:
    std::string service_;
    std::string account_;
    GHashTable* attributes_;  // borrows the two texts above
};

}  // namespace

bool SecretServiceKeychain::answers() {
    GError* error = nullptr;
    SecretService* connection = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (connection == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_object_unref(connection);
    // A bus without the service still hands out a proxy: only a call tells. A lookup that can
    // match nothing asks for no unlocking and no prompt.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("dev.morvane.app:probe"));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(""));
    SecretValue* value = secret_password_lookupv_binary_sync(password_schema(), attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    if (value != nullptr) secret_value_unref(value);
    const bool missing = error != nullptr && no_service(error);
    g_clear_error(&error);
    return !missing;
}

Result<std::unique_ptr<KeychainEntry>> SecretServiceKeychain::entry(std::string_view service,
                                                                   std::string_view account) {
    if (!bus_text(service) || !bus_text(account))
        return Error("the keychain takes only UTF-8 project ids and secret names without NUL characters");
    GError* error = nullptr;
    SecretService* connection = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    // Without a session bus, or with nothing on it that owns the service, no keychain is there.
    if (connection == nullptr) return unavailable(error);
    // libsecret keeps the service object for the process; this only checks that the bus answers.
    g_object_unref(connection);
    return std::unique_ptr<KeychainEntry>(
        std::make_unique<SecretServiceEntry>(std::string(service), std::string(account)));
}

}  // namespace morvane::desktop::commands::secrets
