// libcurl, loaded when first needed rather than when the program starts. Loading it maps its TLS,
// Kerberos, LDAP and other libraries and runs their set-up, about 6 MiB resident; an agent whose
// HTTP exchanges all go over its own plain connections (see http1.hpp) never needs any of it. The
// types and constants come from libcurl's header as usual; the functions are reached through
// Curl().
//
// The library loaded must be one the code was written for: 7.85.0 or later (the protocol lists
// are set as text, CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, which older ones refuse).
// An older one is not set up, and every exchange that needs it fails, saying so.
//
// Ownership: the library stays loaded for the rest of the process once loaded.
// Thread-safety: Curl may be called from any thread; the first call loads the library.
#ifndef VANTOREL_PLATFORM_CURL_API_HPP_
#define VANTOREL_PLATFORM_CURL_API_HPP_

#include <curl/curl.h>

#include <memory>
#include <string>

namespace vantorel::platform {

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_dup) url_dup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
  decltype(&curl_version_info) version_info;
};

// The oldest libcurl this code works with, as curl_version_info gives it (0xXXYYZZ).
inline constexpr unsigned kOldestCurl = 0x075500;  // 7.85.0

// Why a libcurl whose curl_version_info says this cannot serve, or "" when it can.
std::string CurlVersionProblem(const curl_version_info_data& info);

// The loaded library, with its global state set up; nullptr when it cannot be loaded or set up,
// and then *error (when given) says why.
const CurlApi* Curl(std::string* error = nullptr);

// A URL handle of the loaded library, cleaned up with it.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const;
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A part of a URL handle (curl_url_get) as text, or "" when it has none.
std::string CurlUrlPart(CURLU* url, CURLUPart part, unsigned flags = 0);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_CURL_API_HPP_
