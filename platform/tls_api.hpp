// The TLS library (OpenSSL 3: libssl.so.3 and libcrypto.so.3), loaded when first needed rather
// than when the program starts, like libcurl (curl_api.hpp): an agent whose coordinators speak
// plain HTTP never maps it. The types and constants come from OpenSSL's headers as usual; the
// functions are reached through Tls(). What the headers spell as macros (SSL_CTX_set_mode,
// SSL_set_tlsext_host_name, BIO_set_retry_read, ...) is written out over the functions they
// expand to.
//
// The library loaded must be one the code was written for: OpenSSL 3.0.0 or later (the
// SSL_OP_IGNORE_UNEXPECTED_EOF option, SSL_set1_host, the BIO_METHOD accessors). An older one is
// not set up, and every exchange that needs it fails, saying so.
//
// Ownership: the library stays loaded for the rest of the process once loaded.
// Thread-safety: Tls may be called from any thread; the first call loads the library. OpenSSL 3
// is safe for use from many threads at once, one SSL object per connection.
#ifndef VANTOREL_PLATFORM_TLS_API_HPP_
#define VANTOREL_PLATFORM_TLS_API_HPP_

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace vantorel::platform {

struct TlsApi {
  // libcrypto
  decltype(&OpenSSL_version_num) version_num;
  decltype(&OpenSSL_version) version;
  decltype(&ERR_get_error) err_get_error;
  decltype(&ERR_clear_error) err_clear_error;
  decltype(&ERR_reason_error_string) err_reason_error_string;
  decltype(&X509_verify_cert_error_string) x509_verify_cert_error_string;
  decltype(&X509_VERIFY_PARAM_set1_ip_asc) x509_verify_param_set1_ip_asc;
  decltype(&BIO_get_new_index) bio_get_new_index;
  decltype(&BIO_meth_new) bio_meth_new;
  decltype(&BIO_meth_set_write) bio_meth_set_write;
  decltype(&BIO_meth_set_read) bio_meth_set_read;
  decltype(&BIO_meth_set_ctrl) bio_meth_set_ctrl;
  decltype(&BIO_new) bio_new;
  decltype(&BIO_free) bio_free;
  decltype(&BIO_set_data) bio_set_data;
  decltype(&BIO_get_data) bio_get_data;
  decltype(&BIO_set_init) bio_set_init;
  decltype(&BIO_set_flags) bio_set_flags;
  decltype(&BIO_clear_flags) bio_clear_flags;
  decltype(&BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&PEM_read_bio_X509) pem_read_bio_x509;
  decltype(&PEM_read_bio_PrivateKey) pem_read_bio_private_key;
  decltype(&X509_free) x509_free;
  decltype(&X509_check_private_key) x509_check_private_key;
  decltype(&X509_cmp_current_time) x509_cmp_current_time;
  decltype(&X509_get0_notAfter) x509_get0_not_after;
  decltype(&EVP_PKEY_free) evp_pkey_free;
  // libssl
  decltype(&OPENSSL_init_ssl) init_ssl;
  decltype(&TLS_client_method) tls_client_method;
  decltype(&SSL_CTX_new) ctx_new;
  decltype(&SSL_CTX_free) ctx_free;
  decltype(&SSL_CTX_ctrl) ctx_ctrl;
  decltype(&SSL_CTX_set_options) ctx_set_options;
  decltype(&SSL_CTX_set_verify) ctx_set_verify;
  decltype(&SSL_CTX_set_default_verify_paths) ctx_set_default_verify_paths;
  decltype(&SSL_CTX_load_verify_locations) ctx_load_verify_locations;
  decltype(&SSL_new) ssl_new;
  decltype(&SSL_free) ssl_free;
  decltype(&SSL_ctrl) ssl_ctrl;
  decltype(&SSL_set_bio) ssl_set_bio;
  decltype(&SSL_set_connect_state) ssl_set_connect_state;
  decltype(&SSL_set1_host) ssl_set1_host;
  decltype(&SSL_get0_param) ssl_get0_param;
  decltype(&SSL_do_handshake) ssl_do_handshake;
  decltype(&SSL_read) ssl_read;
  decltype(&SSL_write) ssl_write;
  decltype(&SSL_get_error) ssl_get_error;
  decltype(&SSL_get_verify_result) ssl_get_verify_result;
  decltype(&SSL_has_pending) ssl_has_pending;
  decltype(&SSL_get_shutdown) ssl_get_shutdown;
  decltype(&SSL_use_certificate) ssl_use_certificate;
  decltype(&SSL_use_PrivateKey) ssl_use_private_key;
};

// The oldest OpenSSL this code works with, as OpenSSL_version_num gives it.
inline constexpr unsigned long kOldestTls = 0x30000000UL;  // 3.0.0

// Why a library that says it is version_num (and version, its text, when known) cannot serve, or
// "" when it can.
std::string TlsVersionProblem(unsigned long version_num, const char* version);

// The loaded library, set up; nullptr when it cannot be loaded or set up, and then *error (when
// given) says why.
const TlsApi* Tls(std::string* error = nullptr);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_TLS_API_HPP_
