// Small network helpers for tests.
#ifndef VANTOREL_TESTING_NET_HPP_
#define VANTOREL_TESTING_NET_HPP_

namespace vantorel::testing {

// A TCP port on 127.0.0.1 on which nothing listens (bound once, then released).
int ClosedPort();

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_NET_HPP_
