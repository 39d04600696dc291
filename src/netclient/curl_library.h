#pragma once

// libcurl, loaded when the first transport is made rather than when the
// program starts. libcurl brings some thirty shared libraries of its own
// (TLS, Kerberos, LDAP, SSH, ...); a program run that makes no HTTP request
// (shell completion, --version, most commands) should not pay the loader for
// them. Only http.cpp calls libcurl, and only through this table.

#include <curl/curl.h>

#include "base/result.h"

namespace tw::netclient::internal {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads the library once (thread-safe) and runs its global initialisation;
// every later call returns the same table, or the same error when the library
// or one of its functions could not be found.
Result<const CurlLibrary*> LoadCurl();
// Maps libcurl and the libraries it depends on, without resolving or
// initialising anything (LoadCurl does both later): the loader's lock,
// which every thread start of the process also takes, is held for the
// whole mapping, so a background load starts with it.
void MapCurl();

// The loaded table. Only after LoadCurl succeeded (every transfer belongs to
// a transport, and a transport is made only then).
const CurlLibrary& Curl();

}  // namespace tw::netclient::internal
