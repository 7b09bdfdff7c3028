#pragma once

// libcurl, opened the first time a download needs it rather than when the program starts.
// Linked directly, it and the libraries it pulls in (a second TLS stack, Kerberos, LDAP, SSH,
// IDN, ...) cost every start about 15 ms of loading and symbol binding, though most sessions
// download nothing. Opened with RTLD_LOCAL, none of them joins the program's symbol scope.

#define CURL_DISABLE_TYPECHECK // the checking macros would call the functions by name
#include <curl/curl.h>

#include "platform/text/ansistring.h"

struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_assign) multi_assign;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// The library's functions, loaded and initialised once; nullptr when libcurl cannot be loaded,
// with the reason in *error.
const CurlApi *LoadCurl(AnsiString *error = nullptr);
