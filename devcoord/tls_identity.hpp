// The certificate chain and private key the development coordinator serves TLS with.
//
// Both come from PEM files named on the command line and are checked before the coordinator
// starts: each file can be read, the first holds the server's certificate (and any intermediate
// certificates after it), the second an unencrypted private key that belongs to that certificate.
// A server context takes them from here, so what was checked is what is served, and a file that
// changes afterwards changes nothing until the next start.
//
// Given the certificates of client CAs as well (--tls-client-ca), the server requires every client
// to present a certificate signed by one of them: a connection without one fails its handshake.
// ClientIdentity tells who a connection's client is.
//
// Ownership: a TlsIdentity owns its certificates and key; a context they were installed in holds
// references of its own, so the identity may go before the contexts do.
//
// Thread-safety: immutable once loaded; Install may be called from any thread.
#ifndef VANTOREL_DEVCOORD_TLS_IDENTITY_HPP_
#define VANTOREL_DEVCOORD_TLS_IDENTITY_HPP_

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace vantorel::devcoord {

class TlsIdentity {
 public:
  // Reads and checks the files. The error names the option and the file at fault
  // ("--tls-key \"key.pem\" is encrypted: ...").
  // client_ca_path, when not empty: the PEM certificates of the CAs whose client certificates are
  // accepted, and then required.
  static platform::Error Load(const std::string& cert_path, const std::string& key_path,
                              std::shared_ptr<const TlsIdentity>* out,
                              const std::string& client_ca_path = "");

  // Readies a server context: the certificate chain, the key, TLS 1.2 or later, no compression and
  // no renegotiation. False, with a log line saying why, when OpenSSL refuses any of it.
  bool Install(SSL_CTX* ctx) const;

  // Whether clients must present a certificate.
  bool requires_client_certificate() const { return !client_cas_.empty(); }

  // The PEM files it was read from, for log lines.
  const std::string& cert_path() const { return cert_path_; }
  const std::string& key_path() const { return key_path_; }

 private:
  TlsIdentity() = default;

  platform::Error install(SSL_CTX* ctx) const;

  struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  std::string cert_path_;
  std::string key_path_;
  std::vector<std::unique_ptr<X509, CertFree>> chain_;  // the server's certificate first
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::string client_ca_path_;
  std::vector<std::unique_ptr<X509, CertFree>> client_cas_;
};

// The identity of the client certificate of a connection: the first DNS name of its
// subjectAltName, or its common name when it has none; "" without a certificate.
std::string ClientIdentity(const SSL* ssl);

}  // namespace vantorel::devcoord

#endif  // VANTOREL_DEVCOORD_TLS_IDENTITY_HPP_
