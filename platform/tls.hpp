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
// TLS", each followed by the library's own words.
//
// Ownership: a TlsContext must outlive its sessions; a TlsSession belongs to the connection whose
// descriptor it was started on, which must outlive it.
// Thread-safety: TlsTrust is a plain value. A TlsContext may be shared by any number of threads;
// a TlsSession has one user at a time.
#ifndef VANTOREL_PLATFORM_TLS_HPP_
#define VANTOREL_PLATFORM_TLS_HPP_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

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
  // an IP address); nullptr, with *error, when one cannot be made.
  static std::unique_ptr<TlsSession> Start(const TlsContext& context, int fd, std::string_view host,
                                           std::string* error);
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

  const TlsApi& api_;
  ssl_st* const ssl_;
  const std::unique_ptr<TlsWire> wire_;
  const std::string host_;
  std::string failure_;
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_TLS_HPP_
