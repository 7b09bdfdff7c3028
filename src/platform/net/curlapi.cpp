/*
 * Opens libcurl at run time and keeps a table of pointers to its functions for the whole process.
 * load() binds the symbols and runs curl's global initialisation; LoadCurl stores the outcome and
 * hands out either the table or the reason there is none.
 */
#include "curlapi.h"

#include "platform/text/sharedlibrary.h"

namespace {

BoundLibrary<CurlApi> load()
{
    BoundLibrary<CurlApi> l;
    // The OpenSSL build of libcurl: the download code hands curl's SSL_CTX to OpenSSL.
    SharedLibrary lib("libcurl.so.4");
    CurlApi &a = l.api;
    lib.Bind("curl_global_init", a.global_init)
        .Bind("curl_easy_init", a.easy_init)
        .Bind("curl_easy_setopt", a.easy_setopt)
        .Bind("curl_easy_getinfo", a.easy_getinfo)
        .Bind("curl_easy_cleanup", a.easy_cleanup)
        .Bind("curl_easy_strerror", a.easy_strerror)
        .Bind("curl_multi_init", a.multi_init)
        .Bind("curl_multi_setopt", a.multi_setopt)
        .Bind("curl_multi_assign", a.multi_assign)
        .Bind("curl_multi_add_handle", a.multi_add_handle)
        .Bind("curl_multi_remove_handle", a.multi_remove_handle)
        .Bind("curl_multi_socket_action", a.multi_socket_action)
        .Bind("curl_multi_info_read", a.multi_info_read)
        .Bind("curl_multi_cleanup", a.multi_cleanup)
        .Bind("curl_slist_append", a.slist_append)
        .Bind("curl_slist_free_all", a.slist_free_all);
    // global_init is itself one of the bound pointers, so it is called only after Ok() has held.
    if (!lib.Ok())
        l.error = lib.ErrorText();
    else if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        l.error = "libcurl could not be initialised";
    return l;
}

} // namespace

const CurlApi *LoadCurl(AnsiString *error)
{
    // Initialised on the first call only; a failure is kept as well, so later calls don't try
    // again.
    static const BoundLibrary<CurlApi> loaded = load();
    return loaded.Get(error);
}
