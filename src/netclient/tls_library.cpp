#include "netclient/tls_library.h"

#include <openssl/opensslv.h>

#include <string>

#include "base/sharedlib.h"

namespace tw::netclient::internal {

namespace {

const LoadedTable<TlsLibrary>& table() {
  // The soname of the ABI the headers describe.
  static const std::string soname = "libssl.so." + std::to_string(OPENSSL_VERSION_MAJOR);
  // The libcrypto functions are found through libssl, which depends on it.
  static const auto once =
      LoadTable<TlsLibrary>(soname.c_str(), "TLS", [](const SharedLibrary& so, TlsLibrary& t, Error& e) {
        const bool ok =
            so.Resolve("OPENSSL_init_ssl", t.init_ssl, e) && so.Resolve("TLS_client_method", t.client_method, e) &&
            so.Resolve("SSL_CTX_new", t.ctx_new, e) && so.Resolve("SSL_CTX_ctrl", t.ctx_ctrl, e) &&
            so.Resolve("SSL_CTX_set_default_verify_paths", t.ctx_set_default_verify_paths, e) &&
            so.Resolve("SSL_CTX_set_verify", t.ctx_set_verify, e) &&
            so.Resolve("SSL_CTX_set_ex_data", t.ctx_set_ex_data, e) &&
            so.Resolve("SSL_CTX_get_ex_data", t.ctx_get_ex_data, e) &&
            so.Resolve("SSL_CTX_set_info_callback", t.ctx_set_info_callback, e) &&
            so.Resolve("SSL_new", t.ssl_new, e) && so.Resolve("SSL_free", t.ssl_free, e) &&
            so.Resolve("SSL_ctrl", t.ssl_ctrl, e) && so.Resolve("SSL_set_fd", t.set_fd, e) &&
            so.Resolve("SSL_get0_param", t.get0_param, e) && so.Resolve("SSL_get_SSL_CTX", t.get_ssl_ctx, e) &&
            so.Resolve("SSL_get0_alpn_selected", t.get0_alpn_selected, e) && so.Resolve("SSL_connect", t.connect, e) &&
            so.Resolve("SSL_read", t.read, e) && so.Resolve("SSL_write", t.write, e) &&
            so.Resolve("SSL_get_error", t.get_error, e) &&
            so.Resolve("SSL_get_verify_result", t.get_verify_result, e) &&
            so.Resolve("ERR_clear_error", t.err_clear_error, e) && so.Resolve("ERR_get_error", t.err_get_error, e) &&
            so.Resolve("ERR_peek_error", t.err_peek_error, e) &&
            so.Resolve("ERR_error_string_n", t.err_error_string_n, e) &&
            so.Resolve("X509_verify_cert_error_string", t.verify_cert_error_string, e) &&
            so.Resolve("X509_VERIFY_PARAM_set1_host", t.param_set1_host, e) &&
            so.Resolve("X509_VERIFY_PARAM_set1_ip_asc", t.param_set1_ip_asc, e);
        if (!ok) return false;
        if (t.init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
          e = Error::New("TLS is unavailable: OpenSSL initialisation failed");
          return false;
        }
        return true;
      });
  return once;
}

}  // namespace

Result<const TlsLibrary*> LoadTls() {
  return table().Get();
}

const TlsLibrary& Tls() {
  return table().lib;
}

}  // namespace tw::netclient::internal
