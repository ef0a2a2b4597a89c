/*
 * Loads the server's certificate chain, its private key and any client CA certificates from PEM
 * files, and checks them before the server starts. Load reads each file through ReadPem, decodes
 * it from a memory BIO, checks that the key matches the leaf certificate, and finally runs install
 * on a throwaway context, so any refusal shows up at load time. Install later repeats the same
 * install on the real server context and logs a failure. OpenSSL reports errors through a
 * per-thread queue: TakeOpenSslError turns the queue into text and empties it, and the code clears
 * the queue before steps whose result it reads from there. ClientIdentity names the peer of a
 * connection from its certificate.
 */
#include "devcoord/tls_identity.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "shared/configfile/configfile.hpp"

namespace vantorel::devcoord {

namespace {

using platform::Error;
using platform::Errorf;

// These deleters let unique_ptr free the BIO or the context on every early return.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The reason of the oldest error OpenSSL queued on this thread ("key values mismatch"), with the
// queue emptied so that it does not colour the next operation.
std::string TakeOpenSslError() {
  // ERR_get_error takes the oldest entry. The clear then drops any later entries from the same
  // failure, so only the first reason is reported.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  // When OpenSSL has no reason string registered for the code, the full error string is used
  // instead, cut to 256 bytes.
  if (const char* reason = ERR_reason_error_string(code); reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A key file is read once, with nobody to type a passphrase: an encrypted key is refused rather
// than let OpenSSL prompt on the terminal.
int RefusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // Returning -1 makes the PEM read fail. The flag set just above lets Load tell an encrypted key
  // apart from a file that holds no key at all.
  return -1;
}

// option is the command-line flag; it is put first so the message reads like --tls-key "path":
// reason.
Error ReadPem(const char* option, const std::string& path, std::string* text) {
  if (Error e = shared::configfile::ReadConfigFile(path, text); !e.ok()) {
    return Errorf("%s %q: %s", option, path, e.message());
  }
  return Error();
}

}  // namespace

Error TlsIdentity::Load(const std::string& cert_path, const std::string& key_path,
                        std::shared_ptr<const TlsIdentity>* out,
                        const std::string& client_ca_path) {
  std::string cert_text;
  std::string key_text;
  std::string ca_text;
  // The files are read in order (certificate, key, CA). The first one that fails ends Load before
  // anything is decoded.
  if (Error e = ReadPem("--tls-cert", cert_path, &cert_text); !e.ok()) return e;
  if (Error e = ReadPem("--tls-key", key_path, &key_text); !e.ok()) return e;
  if (!client_ca_path.empty()) {
    if (Error e = ReadPem("--tls-client-ca", client_ca_path, &ca_text); !e.ok()) return e;
  }

  // Built with plain new because the constructor is private, which std::make_shared cannot reach.
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  id->cert_path_ = cert_path;
  id->key_path_ = key_path;
  id->client_ca_path_ = client_ca_path;
  // Clears any errors left over from earlier, so that ERR_peek_last_error below judges only this
  // decoding.
  ERR_clear_error();

  if (!client_ca_path.empty()) {
    std::unique_ptr<BIO, BioFree> cas(
        BIO_new_mem_buf(ca_text.data(), static_cast<int>(ca_text.size())));
    if (!cas) return Errorf("--tls-client-ca %q: %s", client_ca_path, TakeOpenSslError());
    // Reads certificates until the end of the data, or until a block does not decode; the errors
    // queued when the loop stops are cleared just after.
    while (X509* ca = PEM_read_bio_X509(cas.get(), nullptr, nullptr, nullptr)) {
      id->client_cas_.emplace_back(ca);
    }
    ERR_clear_error();
    if (id->client_cas_.empty()) {
      return Errorf("--tls-client-ca %q holds no PEM certificate", client_ca_path);
    }
  }

  // Every certificate of the file, in order; other PEM blocks (a key kept alongside) are skipped.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())));
  if (!bio) return Errorf("--tls-cert %q: %s", cert_path, TakeOpenSslError());
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    id->chain_.emplace_back(cert);
  }
  // At a normal end of data the last queued reason is PEM_R_NO_START_LINE. Any other reason means
  // a block failed to decode, and chain_.size()+1 names it: one good certificate followed by a
  // broken block gives "certificate 2 does not decode".
  unsigned long end = ERR_peek_last_error();
  if (end != 0 && ERR_GET_REASON(end) != PEM_R_NO_START_LINE) {
    return Errorf("--tls-cert %q: certificate %d does not decode: %s", cert_path,
                  static_cast<int64_t>(id->chain_.size() + 1), TakeOpenSslError());
  }
  ERR_clear_error();
  // A file holding only a key decodes no certificate and ends up here.
  if (id->chain_.empty()) return Errorf("--tls-cert %q holds no PEM certificate", cert_path);

  // reset frees the certificate BIO before the key's BIO replaces it.
  bio.reset(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  if (!bio) return Errorf("--tls-key %q: %s", key_path, TakeOpenSslError());
  bool asked = false;
  id->key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassphrase, &asked));
  if (!id->key_) {
    ERR_clear_error();
    if (asked) {
      return Errorf(
          "--tls-key %q is encrypted: give it decrypted (openssl pkey -in KEY -out PLAIN)",
          key_path);
    }
    return Errorf("--tls-key %q holds no PEM private key", key_path);
  }
  // The key is compared with the leaf certificate only, the first in the chain.
  if (X509_check_private_key(id->chain_.front().get(), id->key_.get()) != 1) {
    ERR_clear_error();
    return Errorf("the key in %q does not belong to the certificate in %q", key_path, cert_path);
  }

  // What OpenSSL would still refuse when the server sets up (a key too weak for its security
  // level, say) is found now, while the command line can still be blamed.
  std::unique_ptr<SSL_CTX, CtxFree> trial(SSL_CTX_new(TLS_server_method()));
  // The trial context is freed when Load returns, whether it succeeds or fails.
  if (!trial) return Errorf("cannot set up TLS: %s", TakeOpenSslError());
  if (Error e = id->install(trial.get()); !e.ok()) return e;

  *out = std::move(id);
  return Error();
}

Error TlsIdentity::install(SSL_CTX* ctx) const {
  // Clears the queue so that each TakeOpenSslError below reports this step's own failure.
  ERR_clear_error();
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Errorf("cannot require TLS 1.2: %s", TakeOpenSslError());
  }
  if (SSL_CTX_use_certificate(ctx, chain_.front().get()) != 1) {
    return Errorf("--tls-cert %q: the certificate is refused: %s", cert_path_, TakeOpenSslError());
  }
  // Certificates after the first go into the chain sent to clients, in file order.
  for (size_t i = 1; i < chain_.size(); i++) {
    if (SSL_CTX_add1_chain_cert(ctx, chain_[i].get()) != 1) {
      return Errorf("--tls-cert %q: certificate %d of the chain is refused: %s", cert_path_,
                    static_cast<int64_t>(i + 1), TakeOpenSslError());
    }
  }
  // SSL_CTX_check_private_key checks the key against the certificate already set in this context.
  if (SSL_CTX_use_PrivateKey(ctx, key_.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Errorf("--tls-key %q: the key is refused: %s", key_path_, TakeOpenSslError());
  }
  if (!client_cas_.empty()) {
    // These CAs alone: the system's store has no say in who a client is.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return Errorf("cannot set up TLS: %s", TakeOpenSslError());
    SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
    for (const auto& ca : client_cas_) {
      // Each CA is added both to the store that verifies client certificates and to the list of CA
      // names sent to the client when the server asks for its certificate.
      if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
        return Errorf("--tls-client-ca %q: a certificate is refused: %s", client_ca_path_,
                      TakeOpenSslError());
      }
    }
    // FAIL_IF_NO_PEER_CERT makes a handshake without a client certificate fail. The null callback
    // leaves the outcome to OpenSSL's own chain verification.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return Error();
}

std::string ClientIdentity(const SSL* ssl) {
  if (ssl == nullptr) return "";
  // The get0 form adds no reference, so this certificate is not freed here; the names decoded at
  // 663 are freed at 672.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return "";
  std::string identity;
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    // The loop ends at the first DNS entry that is not empty; entries of other types are skipped.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && identity.empty(); i++) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = name->d.dNSName;
      identity.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                      static_cast<size_t>(ASN1_STRING_length(dns)));
    }
    GENERAL_NAMES_free(names);
  }
  if (!identity.empty()) return identity;
  char cn[256];
  // Returns -1 when there is no common name, which gives ""; a common name longer than the buffer
  // comes back cut to fit.
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return n > 0 ? std::string(cn, static_cast<size_t>(n)) : "";
}

// Wraps install in the bool form that the SSLServer set-up callback in server.cpp returns.
bool TlsIdentity::Install(SSL_CTX* ctx) const {
  if (Error e = install(ctx); !e.ok()) {
    platform::Logf("Cannot serve TLS: %s", e.message());
    return false;
  }
  return true;
}

}  // namespace vantorel::devcoord
