/*
 * Binds libcurl at run time and serves its functions from one table shared by the whole process.
 * LoadCurl triggers the load and reports its outcome, and Curl reads the same table without
 * checking it, so LoadCurl has to succeed first. MapCurl only opens the library ahead of time and
 * leaves the table untouched.
 */
#include "netclient/curl_library.h"

#include "base/sharedlib.h"

namespace tw::netclient::internal {

namespace {

// The soname of the libcurl ABI the headers describe (CURL ABI 4, the
// OpenSSL flavour that the development package links against).
constexpr const char* kCurlSoname = "libcurl.so.4";

const LoadedTable<CurlLibrary>& curlTable() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for the first.
  static const auto once =
      LoadTable<CurlLibrary>(kCurlSoname, "HTTP", [](const SharedLibrary& so, CurlLibrary& c, Error& e) {
        // The chain stops at the first name that fails to resolve, so e describes that one, and
        // global_init below is not called through a table with gaps.
        const bool ok =
            so.Resolve("curl_global_init", c.global_init, e) && so.Resolve("curl_easy_init", c.easy_init, e) &&
            so.Resolve("curl_easy_setopt", c.easy_setopt, e) && so.Resolve("curl_easy_getinfo", c.easy_getinfo, e) &&
            so.Resolve("curl_easy_pause", c.easy_pause, e) && so.Resolve("curl_easy_cleanup", c.easy_cleanup, e) &&
            so.Resolve("curl_easy_strerror", c.easy_strerror, e) && so.Resolve("curl_multi_init", c.multi_init, e) &&
            so.Resolve("curl_multi_add_handle", c.multi_add_handle, e) &&
            so.Resolve("curl_multi_remove_handle", c.multi_remove_handle, e) &&
            so.Resolve("curl_multi_perform", c.multi_perform, e) && so.Resolve("curl_multi_poll", c.multi_poll, e) &&
            so.Resolve("curl_multi_wakeup", c.multi_wakeup, e) &&
            so.Resolve("curl_multi_info_read", c.multi_info_read, e) &&
            so.Resolve("curl_multi_cleanup", c.multi_cleanup, e) &&
            so.Resolve("curl_slist_append", c.slist_append, e) &&
            so.Resolve("curl_slist_free_all", c.slist_free_all, e);
        if (!ok) return false;
        // libcurl's global set-up has to come before its other calls. Running it inside the loader
        // ties it to the one-time load, and a failure here fails the whole load.
        if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
          e = Errorf("HTTP is unavailable: libcurl initialisation failed (code %d)", static_cast<int>(rc));
          return false;
        }
        return true;
      });
  return once;
}

}  // namespace

void MapCurl() {
  // The handle stays open for the process's life, as LoadCurl's does.
  (void)SharedLibrary::Open(kCurlSoname, "HTTP");
}

Result<const CurlLibrary*> LoadCurl() {
  return curlTable().Get();
}

const CurlLibrary& Curl() {
  return curlTable().lib;
}

}  // namespace tw::netclient::internal
