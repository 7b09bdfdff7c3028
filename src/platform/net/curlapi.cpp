#include "curlapi.h"

#include <dlfcn.h>

namespace {

struct Loaded {
    CurlApi api {};
    bool ok = false;
    AnsiString error;
};

template <typename F>
bool bind(void *lib, const char *name, F &slot)
{
    slot = reinterpret_cast<F>(::dlsym(lib, name));
    return slot != nullptr;
}

Loaded load()
{
    Loaded l;
    // The OpenSSL build of libcurl: the download code hands curl's SSL_CTX to OpenSSL.
    void *lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = ::dlerror();
        l.error = why ? AnsiString(why) : AnsiString("libcurl.so.4 cannot be loaded");
        return l;
    }
    CurlApi &a = l.api;
    const bool all = bind(lib, "curl_global_init", a.global_init)
        && bind(lib, "curl_easy_init", a.easy_init) && bind(lib, "curl_easy_setopt", a.easy_setopt)
        && bind(lib, "curl_easy_getinfo", a.easy_getinfo)
        && bind(lib, "curl_easy_cleanup", a.easy_cleanup)
        && bind(lib, "curl_easy_strerror", a.easy_strerror)
        && bind(lib, "curl_multi_init", a.multi_init)
        && bind(lib, "curl_multi_setopt", a.multi_setopt)
        && bind(lib, "curl_multi_assign", a.multi_assign)
        && bind(lib, "curl_multi_add_handle", a.multi_add_handle)
        && bind(lib, "curl_multi_remove_handle", a.multi_remove_handle)
        && bind(lib, "curl_multi_socket_action", a.multi_socket_action)
        && bind(lib, "curl_multi_info_read", a.multi_info_read)
        && bind(lib, "curl_multi_cleanup", a.multi_cleanup)
        && bind(lib, "curl_slist_append", a.slist_append)
        && bind(lib, "curl_slist_free_all", a.slist_free_all);
    if (!all) {
        l.error = "libcurl.so.4 lacks a function the downloads need";
        return l;
    }
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l.error = "libcurl could not be initialised";
        return l;
    }
    l.ok = true;
    return l;
}

} // namespace

const CurlApi *LoadCurl(AnsiString *error)
{
    static const Loaded loaded = load();
    if (!loaded.ok && error)
        *error = loaded.error;
    return loaded.ok ? &loaded.api : nullptr;
}
