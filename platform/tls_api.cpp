/*
 * Loads libcrypto.so.3 and libssl.so.3 at run time, fills one TlsApi table with the functions the
 * TLS code calls, checks the library's version and sets up its global state. Load does this in
 * stages, and the first stage that fails leaves its message in Loaded::error and skips the rest.
 * Tls hands every caller the same table, or the same error, from a single attempt per process.
 */
#include "platform/tls_api.hpp"

#include <dlfcn.h>

#include "platform/fmt.hpp"

namespace vantorel::platform {
namespace {

// The result of the one load attempt; api may be only partly filled when error is set.
struct Loaded {
  TlsApi api{};
  std::string error;  // empty when api is usable
};

// Looks up name in lib; a missing symbol leaves *fn null and records a message only if none is
// held yet, so after a run of Binds the error names the first function missing.
template <typename Fn>
void Bind(void* lib, const char* lib_name, const char* name, Fn* fn, std::string* error) {
  *fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  if (*fn == nullptr && error->empty()) *error = Sprintf("%s lacks %s", lib_name, name);
}

// RTLD_NOW resolves every symbol at load, so an incomplete library fails here and not
// mid-handshake; when dlerror gives nothing, the library's name stands in as the reason.
void* Open(const char* name, std::string* error) {
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr && error->empty()) {
    const char* why = ::dlerror();
    *error = Sprintf("the TLS library could not be loaded: %s", why != nullptr ? why : name);
  }
  return lib;
}

Loaded Load() {
  Loaded out;
  std::string& e = out.error;
  // The libraries of the libssl3 package: the ABI of this program's headers.
  void* crypto = Open("libcrypto.so.3", &e);
  // libssl is opened only once libcrypto is, and a failure of either returns with e already set by
  // Open.
  void* ssl = crypto != nullptr ? Open("libssl.so.3", &e) : nullptr;
  if (ssl == nullptr) return out;
  TlsApi& a = out.api;
  const char* c = "libcrypto";
  // The two version functions are bound apart from the rest because the version check below needs
  // them before anything else is bound.
  Bind(crypto, c, "OpenSSL_version_num", &a.version_num, &e);
  Bind(crypto, c, "OpenSSL_version", &a.version, &e);
  if (!e.empty()) return out;
  // An older library than the code was written for is not set up at all.
  e = TlsVersionProblem(a.version_num(), a.version(OPENSSL_VERSION));
  if (!e.empty()) return out;
  Bind(crypto, c, "ERR_get_error", &a.err_get_error, &e);
  Bind(crypto, c, "ERR_clear_error", &a.err_clear_error, &e);
  Bind(crypto, c, "ERR_reason_error_string", &a.err_reason_error_string, &e);
  Bind(crypto, c, "X509_verify_cert_error_string", &a.x509_verify_cert_error_string, &e);
  Bind(crypto, c, "X509_VERIFY_PARAM_set1_ip_asc", &a.x509_verify_param_set1_ip_asc, &e);
  Bind(crypto, c, "BIO_get_new_index", &a.bio_get_new_index, &e);
  Bind(crypto, c, "BIO_meth_new", &a.bio_meth_new, &e);
  Bind(crypto, c, "BIO_meth_set_write", &a.bio_meth_set_write, &e);
  Bind(crypto, c, "BIO_meth_set_read", &a.bio_meth_set_read, &e);
  Bind(crypto, c, "BIO_meth_set_ctrl", &a.bio_meth_set_ctrl, &e);
  Bind(crypto, c, "BIO_new", &a.bio_new, &e);
  Bind(crypto, c, "BIO_free", &a.bio_free, &e);
  Bind(crypto, c, "BIO_set_data", &a.bio_set_data, &e);
  Bind(crypto, c, "BIO_get_data", &a.bio_get_data, &e);
  Bind(crypto, c, "BIO_set_init", &a.bio_set_init, &e);
  Bind(crypto, c, "BIO_set_flags", &a.bio_set_flags, &e);
  Bind(crypto, c, "BIO_clear_flags", &a.bio_clear_flags, &e);
  Bind(crypto, c, "BIO_new_mem_buf", &a.bio_new_mem_buf, &e);
  Bind(crypto, c, "PEM_read_bio_X509", &a.pem_read_bio_x509, &e);
  Bind(crypto, c, "PEM_read_bio_PrivateKey", &a.pem_read_bio_private_key, &e);
  Bind(crypto, c, "X509_free", &a.x509_free, &e);
  Bind(crypto, c, "X509_check_private_key", &a.x509_check_private_key, &e);
  Bind(crypto, c, "X509_cmp_current_time", &a.x509_cmp_current_time, &e);
  Bind(crypto, c, "X509_get0_notAfter", &a.x509_get0_not_after, &e);
  Bind(crypto, c, "EVP_PKEY_free", &a.evp_pkey_free, &e);
  const char* s = "libssl";
  Bind(ssl, s, "OPENSSL_init_ssl", &a.init_ssl, &e);
  Bind(ssl, s, "TLS_client_method", &a.tls_client_method, &e);
  Bind(ssl, s, "SSL_CTX_new", &a.ctx_new, &e);
  Bind(ssl, s, "SSL_CTX_free", &a.ctx_free, &e);
  Bind(ssl, s, "SSL_CTX_ctrl", &a.ctx_ctrl, &e);
  Bind(ssl, s, "SSL_CTX_set_options", &a.ctx_set_options, &e);
  Bind(ssl, s, "SSL_CTX_set_verify", &a.ctx_set_verify, &e);
  Bind(ssl, s, "SSL_CTX_set_default_verify_paths", &a.ctx_set_default_verify_paths, &e);
  Bind(ssl, s, "SSL_CTX_load_verify_locations", &a.ctx_load_verify_locations, &e);
  Bind(ssl, s, "SSL_new", &a.ssl_new, &e);
  Bind(ssl, s, "SSL_free", &a.ssl_free, &e);
  Bind(ssl, s, "SSL_ctrl", &a.ssl_ctrl, &e);
  Bind(ssl, s, "SSL_set_bio", &a.ssl_set_bio, &e);
  Bind(ssl, s, "SSL_set_connect_state", &a.ssl_set_connect_state, &e);
  Bind(ssl, s, "SSL_set1_host", &a.ssl_set1_host, &e);
  Bind(ssl, s, "SSL_get0_param", &a.ssl_get0_param, &e);
  Bind(ssl, s, "SSL_do_handshake", &a.ssl_do_handshake, &e);
  Bind(ssl, s, "SSL_read", &a.ssl_read, &e);
  Bind(ssl, s, "SSL_write", &a.ssl_write, &e);
  Bind(ssl, s, "SSL_get_error", &a.ssl_get_error, &e);
  Bind(ssl, s, "SSL_get_verify_result", &a.ssl_get_verify_result, &e);
  Bind(ssl, s, "SSL_has_pending", &a.ssl_has_pending, &e);
  Bind(ssl, s, "SSL_get_shutdown", &a.ssl_get_shutdown, &e);
  Bind(ssl, s, "SSL_use_certificate", &a.ssl_use_certificate, &e);
  Bind(ssl, s, "SSL_use_PrivateKey", &a.ssl_use_private_key, &e);
  // Any symbol missing above stops here, so init_ssl is never called through a null pointer.
  if (!e.empty()) return out;
  // The library's global state, once per process. The host's openssl.cnf applies, as it does to
  // the other TLS clients of the host (libcurl's among them).
  if (a.init_ssl(0, nullptr) != 1) {
    // The table is returned with this error, so Tls refuses it.
    e = "the TLS library could not be initialised";
  }
  return out;
}

}  // namespace

// Empty when version_num reaches kOldestTls; otherwise the library's own version text, or the
// number split into fields: 0x10101000 gives 1 (bits 28 and up), 1 (bits 20 to 27) and 1 (bits 12
// to 19), i.e. "1.1.1".
std::string TlsVersionProblem(unsigned long version_num, const char* version) {
  if (version_num >= kOldestTls) return "";
  const std::string found = version != nullptr
                                ? std::string(version)
                                : Sprintf("%d.%d.%d", static_cast<int>(version_num >> 28),
                                          static_cast<int>((version_num >> 20) & 0xff),
                                          static_cast<int>((version_num >> 12) & 0xff));
  return Sprintf("the TLS library (%s) is too old: this program needs OpenSSL 3.0.0 or later",
                 found);
}

const TlsApi* Tls(std::string* error) {
  // A function-local static is initialised once even when threads call at the same time, and a
  // failure is kept too: later calls get the same error without loading again.
  static const Loaded loaded = Load();
  if (!loaded.error.empty()) {
    // error may be null for a caller that only needs to know whether TLS is available.
    if (error != nullptr) *error = loaded.error;
    return nullptr;
  }
  // The table lives in the static, so the pointer stays valid for the rest of the process.
  return &loaded.api;
}

}  // namespace vantorel::platform
