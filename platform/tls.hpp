// TLS for the client's own connections (http1.hpp): what a client trusts (TlsTrust), its settings
// shared by all its connections (TlsContext), and the TLS side of one connection (TlsSession),
// over the loaded library (tls_api.hpp).
//
// A session verifies the server's certificate chain against the trust, and the host it was
// started for against the certificate: a name by SNI and a name check, an IP address by an
// address check. TLS 1.2 is the oldest version offered. The session does no waiting of its own:
// every call returns at once, saying what it waits for (kWantRead, kWantWrite), and the caller
// polls the connection's descriptor together with whatever else it watches (a cancel token, a
// deadline), then calls again. Reads and writes go through the descriptor with recv and
// send(MSG_NOSIGNAL), so a write to a closed connection never raises SIGPIPE.
//
// A failed handshake says why in words an operator can act on: "certificate signed by an unknown
// issuer", "certificate not valid for <host>", "certificate expired", "the server does not speak
// TLS", each followed by the library's own words. A server that refuses the client's certificate
// (TlsClientPair) is named as such, with the cause it gave: none presented, an issuer it does not
// know, an expired one; under TLS 1.3 that refusal arrives with the first read, not the handshake.
//
// A client may present a certificate (TlsClientPair, read from PEM files and then held in memory);
// TlsClientFiles is where a client's pair comes from, and it reads a renewed pair when the files
// change.
//
// Ownership: a TlsContext must outlive its sessions; a TlsSession belongs to the connection whose
// descriptor it was started on, which must outlive it.
// Thread-safety: TlsTrust is a plain value. A TlsContext may be shared by any number of threads;
// a TlsSession has one user at a time.
#ifndef VANTOREL_PLATFORM_TLS_HPP_
#define VANTOREL_PLATFORM_TLS_HPP_

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

namespace vantorel::platform {

struct TlsApi;   // tls_api.hpp
struct TlsWire;  // the connection under a session, as the library sees it (tls.cpp)

// The certificates a client trusts: the system's store, or what SSL_CERT_FILE (a PEM bundle)
// and SSL_CERT_DIR (a hashed directory) name instead, as TLS clients on Linux take them.
struct TlsTrust {
  std::string file;
  std::string dir;

  // Whether the system's store is meant (neither file nor dir given).
  bool System() const { return file.empty() && dir.empty(); }

  // SSL_CERT_FILE and SSL_CERT_DIR; an empty variable counts as unset.
  static TlsTrust FromEnvironment();
};

class TlsContext {
 public:
  // A context trusting trust; nullptr, with *error, when the library cannot be loaded or the
  // trusted certificates cannot be read.
  static std::unique_ptr<TlsContext> Make(const TlsTrust& trust, std::string* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  friend class TlsSession;
  TlsContext(const TlsApi& api, ssl_ctx_st* ctx) : api_(api), ctx_(ctx) {}

  const TlsApi& api_;
  ssl_ctx_st* const ctx_;
};

// A client certificate, the chain that follows it in its file, and its private key: checked when
// read (the key matches the certificate, the certificate has not expired) and immutable after.
class TlsClientPair {
 public:
  // The pair in cert_file (PEM: the certificate, then any chain) and key_file (PEM, not
  // encrypted); nullptr, with *error as "<file>: <reason>", when one cannot be read or used.
  static std::shared_ptr<const TlsClientPair> Load(const std::string& cert_file,
                                                   const std::string& key_file, std::string* error);
  ~TlsClientPair();
  TlsClientPair(const TlsClientPair&) = delete;
  TlsClientPair& operator=(const TlsClientPair&) = delete;

 private:
  friend class TlsSession;
  explicit TlsClientPair(const TlsApi& api) : api_(api) {}

  const TlsApi& api_;
  x509_st* cert_ = nullptr;
  std::vector<x509_st*> chain_;
  evp_pkey_st* key_ = nullptr;
};

// The client pair of a directory: its files tls-client.pem and tls-client.key, read at Open and
// again when they change (a renewal). Current() looks at the files' status at most once a second;
// a changed pair that still cannot be used a second later is logged once, and the last good one
// stays in use. The key stays in memory from Open on; the files are read again only when changed.
//
// Thread-safety: Current may be called from any number of threads at once.
class TlsClientFiles {
 public:
  static constexpr const char* kCertName = "tls-client.pem";
  static constexpr const char* kKeyName = "tls-client.key";

  // The pair in dir; nullptr with *error empty when neither file is there (no client
  // certificate), nullptr with *error as "<file>: <reason>" when the pair cannot be used.
  static std::unique_ptr<TlsClientFiles> Open(const std::string& dir, std::string* error);

  // The pair to present on a connection opened now.
  std::shared_ptr<const TlsClientPair> Current();

  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  // What one file's status was when last looked at: a change of any of it is a new file.
  struct FileSeen {
    bool there = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    off_t size = 0;
    bool operator==(const FileSeen& o) const;
  };
  struct Seen {
    FileSeen cert, key;
    bool operator==(const Seen& o) const { return cert == o.cert && key == o.key; }
  };
  // A file that cannot be looked at for another reason than its absence counts as there: reading
  // it says why.
  static FileSeen LookAt(const std::string& path);
  TlsClientFiles(const std::string& dir, std::shared_ptr<const TlsClientPair> pair, Seen seen);
  Seen Look() const;
  // Both files there, neither there, or "<file>: <reason>" for one without the other.
  std::string Incomplete(const Seen& seen) const;

  const std::string cert_file_;
  const std::string key_file_;
  Mutex mu_;
  std::shared_ptr<const TlsClientPair> pair_ GUARDED_BY(mu_);
  Seen seen_ GUARDED_BY(mu_);
  std::time_t looked_ GUARDED_BY(mu_) = 0;  // CLOCK_MONOTONIC seconds of the last look
  bool retried_ GUARDED_BY(mu_) = false;    // a changed pair failed once, to be looked at again
};

class TlsSession {
 public:
  // What a call came to.
  enum class Io {
    kDone,       // it went through (for Read: *got bytes arrived)
    kWantRead,   // call again once the descriptor is readable
    kWantWrite,  // call again once the descriptor is writable
    kEnded,      // the server ended the stream (Read only)
    kFailed,     // failure() says why
  };

  // A session on the connected, non-blocking socket fd, for a server reached as host (a name or
  // an IP address), presenting client when the server asks for a certificate and client is given;
  // nullptr, with *error, when one cannot be made.
  static std::unique_ptr<TlsSession> Start(const TlsContext& context, int fd, std::string_view host,
                                           std::string* error,
                                           const TlsClientPair* client = nullptr);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Io Handshake();
  Io Read(char* buf, size_t size, size_t* got);
  // Writes a part of data: *wrote bytes of it went out.
  Io Write(std::string_view data, size_t* wrote);

  // Why the last call failed: "TLS handshake: certificate expired (certificate has expired)",
  // "recv: connection reset by peer", ...
  const std::string& failure() const { return failure_; }
  // After kEnded: whether the server closed the stream with TLS's own close (close_notify), so
  // nobody on the path can have cut it short.
  bool EndedCleanly() const;
  // Whether bytes that arrived are held in the session, unread.
  bool Buffered() const;
  // For a kept connection about to be used again: whether it is still as it was left, nothing to
  // read and not closed. Messages of the protocol's own that arrived meanwhile (session tickets)
  // are taken in passing.
  bool StillIdle();

 private:
  TlsSession(const TlsApi& api, ssl_st* ssl, std::unique_ptr<TlsWire> wire, std::string host);
  Io Failed(int ret, bool handshake);
  std::string HandshakeFailure(int err);
  // The words of a failure the library reports as code.
  std::string LibraryFailure(unsigned long code);

  const TlsApi& api_;
  ssl_st* const ssl_;
  const std::unique_ptr<TlsWire> wire_;
  const std::string host_;
  std::string failure_;
};

// The words a handshake refused by the certificate check fails with, by the library's verify
// result (X509_V_ERR_...) and the host the URL names: "TLS handshake: certificate expired
// (certificate has expired)". For transfers that another library checked.
std::string CertificateFailure(long verify_result, const std::string& host);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_TLS_HPP_
