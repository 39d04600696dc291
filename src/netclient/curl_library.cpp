#include "netclient/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace tw::netclient::internal {

namespace {

// The soname of the libcurl ABI the headers describe (CURL ABI 4, the
// OpenSSL flavour that the development package links against).
constexpr const char* kCurlSoname = "libcurl.so.4";

CurlLibrary g_curl;

struct loaded {
  const CurlLibrary* lib = nullptr;
  Error err;
};

template <class Fn>
bool resolve(void* handle, const char* name, Fn& out, Error& err) {
  void* sym = ::dlsym(handle, name);
  if (!sym) {
    err = Errorf("netclient: %s has no %s", kCurlSoname, name);
    return false;
  }
  out = reinterpret_cast<Fn>(sym);
  return true;
}

loaded load() {
  loaded out;
  // Never closed: the library stays for the life of the process, as it did
  // when it was linked in.
  void* h = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    out.err = Errorf("netclient: cannot load %s: %s", kCurlSoname, why ? why : "unknown error");
    return out;
  }
  CurlLibrary& c = g_curl;
  Error& e = out.err;
  const bool ok =
      resolve(h, "curl_global_init", c.global_init, e) && resolve(h, "curl_easy_init", c.easy_init, e) &&
      resolve(h, "curl_easy_setopt", c.easy_setopt, e) && resolve(h, "curl_easy_getinfo", c.easy_getinfo, e) &&
      resolve(h, "curl_easy_pause", c.easy_pause, e) && resolve(h, "curl_easy_cleanup", c.easy_cleanup, e) &&
      resolve(h, "curl_easy_strerror", c.easy_strerror, e) && resolve(h, "curl_multi_init", c.multi_init, e) &&
      resolve(h, "curl_multi_add_handle", c.multi_add_handle, e) &&
      resolve(h, "curl_multi_remove_handle", c.multi_remove_handle, e) &&
      resolve(h, "curl_multi_perform", c.multi_perform, e) && resolve(h, "curl_multi_poll", c.multi_poll, e) &&
      resolve(h, "curl_multi_wakeup", c.multi_wakeup, e) && resolve(h, "curl_multi_info_read", c.multi_info_read, e) &&
      resolve(h, "curl_multi_cleanup", c.multi_cleanup, e) && resolve(h, "curl_slist_append", c.slist_append, e) &&
      resolve(h, "curl_slist_free_all", c.slist_free_all, e);
  if (!ok) return out;
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.err = Errorf("netclient: libcurl initialisation failed (code %d)", static_cast<int>(rc));
    return out;
  }
  out.lib = &g_curl;
  return out;
}

}  // namespace

Result<const CurlLibrary*> LoadCurl() {
  static const loaded once = load();
  if (!once.lib) return once.err;
  return once.lib;
}

const CurlLibrary& Curl() {
  return g_curl;
}

}  // namespace tw::netclient::internal
