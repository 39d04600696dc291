#pragma once

// libssl (with the libcrypto it brings), loaded when the first TLS
// connection or transport is made rather than when the program starts: the
// two are among the costliest libraries to map and relocate, and most runs
// of the program (completion, --version, --help) make no connection. Only
// http.cpp and dialer.cpp call them, and only through this table.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/result.h"

namespace tw::netclient::internal {

struct TlsLibrary {
  decltype(&::OPENSSL_init_ssl) init_ssl;
  decltype(&::TLS_client_method) client_method;
  decltype(&::SSL_CTX_new) ctx_new;
  decltype(&::SSL_CTX_ctrl) ctx_ctrl;
  decltype(&::SSL_CTX_set_default_verify_paths) ctx_set_default_verify_paths;
  decltype(&::SSL_CTX_set_verify) ctx_set_verify;
  decltype(&::SSL_CTX_set_ex_data) ctx_set_ex_data;
  decltype(&::SSL_CTX_get_ex_data) ctx_get_ex_data;
  decltype(&::SSL_CTX_set_info_callback) ctx_set_info_callback;
  decltype(&::SSL_new) ssl_new;
  decltype(&::SSL_free) ssl_free;
  decltype(&::SSL_ctrl) ssl_ctrl;
  decltype(&::SSL_set_fd) set_fd;
  decltype(&::SSL_get0_param) get0_param;
  decltype(&::SSL_get_SSL_CTX) get_ssl_ctx;
  decltype(&::SSL_get0_alpn_selected) get0_alpn_selected;
  decltype(&::SSL_connect) connect;
  decltype(&::SSL_read) read;
  decltype(&::SSL_write) write;
  decltype(&::SSL_get_error) get_error;
  decltype(&::SSL_get_verify_result) get_verify_result;
  decltype(&::ERR_clear_error) err_clear_error;
  decltype(&::ERR_get_error) err_get_error;
  decltype(&::ERR_peek_error) err_peek_error;
  decltype(&::ERR_error_string_n) err_error_string_n;
  decltype(&::X509_verify_cert_error_string) verify_cert_error_string;
  decltype(&::X509_VERIFY_PARAM_set1_host) param_set1_host;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc;
};

// Loads the library once (thread-safe) and initialises it without a
// clean-up at exit (a request may still run on a detached task when the
// process ends, and freeing the library under it would crash the exit).
// Every later call returns the same table, or the same error ("TLS is
// unavailable: ...") when the library or one of its functions is missing.
Result<const TlsLibrary*> LoadTls();

// The loaded table. Only after LoadTls succeeded (every connection and
// transport that reaches TLS code is made only then).
const TlsLibrary& Tls();

}  // namespace tw::netclient::internal
