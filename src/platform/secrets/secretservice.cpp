// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret, opened the first time
// a stored password is read or written rather than when the program starts: linked, it and the
// libraries it pulls in (gio, gobject, libmount, libselinux, ...) cost every start a few
// milliseconds, though most sessions never touch the keyring. Without libsecret the service
// counts as not running and the key file serves. GLib's headers come first: they use names that
// Qt's keywords would replace.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/secrets/secrets.h"
#include "platform/text/sharedlibrary.h"

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>

namespace {

std::atomic<bool> g_enabled { true };

// Every libsecret, gio, gobject and glib function used here. The glib ones are looked up through
// libsecret's handle too (its dependencies), so that nothing here is called by name.
struct SecretApi {
    decltype(&::g_error_free) error_free;
    decltype(&::g_object_unref) object_unref;
    decltype(&::g_bus_get_sync) bus_get_sync;
    decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync;
    decltype(&::g_variant_new) variant_new;
    decltype(&::g_variant_get) variant_get;
    decltype(&::g_variant_unref) variant_unref;
    // What G_VARIANT_TYPE calls (it checks the type string).
    decltype(&::g_variant_type_checked_) variant_type;
    decltype(&::secret_password_lookup_nonpageable_sync) password_lookup_nonpageable_sync;
    decltype(&::secret_password_store_sync) password_store_sync;
    decltype(&::secret_password_clear_sync) password_clear_sync;
    decltype(&::secret_password_free) password_free;
};

BoundLibrary<SecretApi> load()
{
    BoundLibrary<SecretApi> l;
    SharedLibrary lib("libsecret-1.so.0");
    SecretApi &a = l.api;
    lib.Bind("g_error_free", a.error_free)
        .Bind("g_object_unref", a.object_unref)
        .Bind("g_bus_get_sync", a.bus_get_sync)
        .Bind("g_dbus_connection_call_sync", a.dbus_connection_call_sync)
        .Bind("g_variant_new", a.variant_new)
        .Bind("g_variant_get", a.variant_get)
        .Bind("g_variant_unref", a.variant_unref)
        .Bind("g_variant_type_checked_", a.variant_type)
        .Bind("secret_password_lookup_nonpageable_sync", a.password_lookup_nonpageable_sync)
        .Bind("secret_password_store_sync", a.password_store_sync)
        .Bind("secret_password_clear_sync", a.password_clear_sync)
        .Bind("secret_password_free", a.password_free);
    if (!lib.Ok())
        l.error = "the keyring library (libsecret) could not be loaded: " + lib.ErrorText();
    return l;
}

// The library's functions, loaded once; nullptr when libsecret cannot be loaded, with the
// reason in *error.
const SecretApi *secretApi(AnsiString *error = nullptr)
{
    static const BoundLibrary<SecretApi> loaded = load();
    return loaded.Get(error);
}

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

AnsiString errorText(const SecretApi &api, GError *error, const char *fallback)
{
    AnsiString text = error && error->message ? AnsiString(error->message) : AnsiString(fallback);
    if (error)
        api.error_free(error);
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
    const SecretApi *api = secretApi();
    if (!api)
        return false;
    GError *error = nullptr;
    GDBusConnection *bus = api->bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error)
            api->error_free(error);
        return false;
    }
    // Only a service that runs already: asking for one would start a keyring daemon that may
    // wait for a password nobody can type (a session without a desktop).
    GVariant *reply = api->dbus_connection_call_sync(bus, "org.freedesktop.DBus",
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        api->variant_new("(s)", "org.freedesktop.secrets"), api->variant_type("(b)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    api->object_unref(bus);
    if (!reply) {
        if (error)
            api->error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    api->variant_get(reply, "(b)", &owned);
    api->variant_unref(reply);
    return owned;
}

SecretServiceResult LookupServiceSecret(AnsiString &text, AnsiString *error)
{
    text.clear();
    const SecretApi *api = secretApi(error);
    if (!api)
        return SecretServiceResult::Failed;
    GError *e = nullptr;
    gchar *found = api->password_lookup_nonpageable_sync(
        keySchema(), nullptr, &e, "purpose", kPurpose, nullptr);
    if (e) {
        const AnsiString why = errorText(*api, e, "the desktop's keyring did not answer");
        if (error)
            *error = why;
        if (found)
            api->password_free(found);
        return SecretServiceResult::Failed;
    }
    if (!found)
        return SecretServiceResult::Missing;
    text = AnsiString(found);
    api->password_free(found);
    return SecretServiceResult::Found;
}

bool StoreServiceSecret(const AnsiString &text, AnsiString *error)
{
    const SecretApi *api = secretApi(error);
    if (!api)
        return false;
    GError *e = nullptr;
    const gboolean ok = api->password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, kLabel,
        text.constData(), nullptr, &e, "purpose", kPurpose, nullptr);
    if (ok && !e)
        return true;
    const AnsiString why = errorText(*api, e, "the desktop's keyring did not store the key");
    if (error)
        *error = why;
    return false;
}

bool ClearServiceSecret()
{
    const SecretApi *api = secretApi();
    if (!api)
        return false;
    GError *e = nullptr;
    const gboolean removed
        = api->password_clear_sync(keySchema(), nullptr, &e, "purpose", kPurpose, nullptr);
    if (e)
        api->error_free(e);
    return removed;
}
