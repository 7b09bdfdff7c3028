// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret. GLib's headers come
// first: they use names that Qt's keywords would replace.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/secrets/secrets.h"

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>

namespace {

std::atomic<bool> g_enabled { true };

const SecretSchema *keySchema()
{
    static const SecretSchema schema = {
        "org.veltane.vno.PasswordKey",
        SECRET_SCHEMA_NONE,
        {
            { "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

constexpr const char *kPurpose = "stored passwords";
constexpr const char *kLabel = "Veltane Orb: key of the stored passwords";

AnsiString errorText(GError *error, const char *fallback)
{
    AnsiString text = error && error->message ? AnsiString(error->message) : AnsiString(fallback);
    if (error)
        g_error_free(error);
    return text;
}

// A session bus that can be reached without starting one: its address is given, or the
// user's bus socket exists.
bool sessionBusKnown()
{
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat st { };
    return ::stat((AnsiString(runtime) + "/bus").constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

void SetSecretServiceEnabled(bool on)
{
    g_enabled = on;
}

bool SecretServiceRunning()
{
    if (!g_enabled || !sessionBusKnown())
        return false;
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error)
            g_error_free(error);
        return false;
    }
    // Only a service that runs already: asking for one would start a keyring daemon that may
    // wait for a password nobody can type (a session without a desktop).
    GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        if (error)
            g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

SecretServiceResult LookupServiceSecret(AnsiString &text, AnsiString *error)
{
    text.clear();
    GError *e = nullptr;
    gchar *found = secret_password_lookup_nonpageable_sync(
        keySchema(), nullptr, &e, "purpose", kPurpose, nullptr);
    if (e) {
        const AnsiString why = errorText(e, "the desktop's keyring did not answer");
        if (error)
            *error = why;
        if (found)
            secret_password_free(found);
        return SecretServiceResult::Failed;
    }
    if (!found)
        return SecretServiceResult::Missing;
    text = AnsiString(found);
    secret_password_free(found);
    return SecretServiceResult::Found;
}

bool StoreServiceSecret(const AnsiString &text, AnsiString *error)
{
    GError *e = nullptr;
    const gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, kLabel,
        text.constData(), nullptr, &e, "purpose", kPurpose, nullptr);
    if (ok && !e)
        return true;
    const AnsiString why = errorText(e, "the desktop's keyring did not store the key");
    if (error)
        *error = why;
    return false;
}

bool ClearServiceSecret()
{
    GError *e = nullptr;
    const gboolean removed
        = secret_password_clear_sync(keySchema(), nullptr, &e, "purpose", kPurpose, nullptr);
    if (e)
        g_error_free(e);
    return removed;
}
