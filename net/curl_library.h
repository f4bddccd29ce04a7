#pragma once
// libcurl opened on first use. Linked, it maps libcurl and its chain (TLS, SSH, LDAP, RTMP, ...)
// into every start and has the loader resolve their symbols before the window shows, though
// no request is due before it. The HTTP client calls libcurl through this table only.
//
// Threading: any thread; the first call loads the library under a lock of its own.
#include <curl/curl.h>

#include <string>

namespace orvalis::net {

// The libcurl functions the HTTP client uses, named as in the library without "curl_".
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  // Variadic in the library: http_client.cpp calls it through setopt(), so that every
  // argument has the type the option reads.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The runtime name of the libcurl the build's headers are for.
inline constexpr const char* CURL_LIBRARY = "libcurl.so.4";

// The functions of the libcurl named by curl_library(), opened and globally initialised on the
// first call and kept for the life of the process. Throws HttpError (HttpErrorKind::Connection,
// "libcurl unavailable: ...", one warning in the log per failed attempt) when the library, one
// of its functions or its initialisation is missing; a later call tries again.
const CurlApi& curl_api();

// The library later requests open (a soname or a path); CURL_LIBRARY unless changed. Tests use
// it for a library that is missing or is not libcurl.
void set_curl_library(std::string library);
std::string curl_library();

}  // namespace orvalis::net
