/*
 * Checks that CurlTransport fails a round trip before anything is sent, naming the option, when
 * libcurl refuses one of the options it sets. The transport is given a CurlApi whose easy_setopt
 * refuses the single option held in refused_option and passes every other one to the real
 * function. RoundTrip then runs once per refused option against a local HTTP server, and the
 * server's request count shows that nothing reached it until the refusal is lifted.
 */
#include "platform/curl_transport.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/http_url.hpp"
#include "testing/http_server.hpp"

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;

// libcurl with one option refused, as an older or differently built library may refuse it; every
// other option goes to the real curl_easy_setopt.
CURLoption refused_option = CURLOPT_LASTENTRY;

// The variadic argument is read back by the option's type range, since libcurl numbers its options
// in blocks by argument type: a long below CURLOPTTYPE_OBJECTPOINT, then a pointer, a function
// pointer, a curl_off_t, and a pointer again from CURLOPTTYPE_BLOB on. Reading it with the wrong
// type would hand the real function a garbled value.
CURLcode RefusingSetopt(CURL* easy, CURLoption option, ...) {
  // CURLE_UNKNOWN_OPTION carries libcurl's "An unknown option was passed in to libcurl" text,
  // which the expected reason below ends with.
  if (option == refused_option) return CURLE_UNKNOWN_OPTION;
  const auto real = Curl()->easy_setopt;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(easy, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = real(easy, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = real(easy, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = real(easy, option, va_arg(args, curl_off_t));
  } else {
    rc = real(easy, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Passes on null and error when the real library cannot be had; otherwise returns one static copy
// of its table, built on the first call, with only easy_setopt swapped. RefusingSetopt reads
// refused_option on each call, so changing that variable changes a transport that already holds
// this table.
const CurlApi* RefusingCurl(std::string* error) {
  if (Curl(error) == nullptr) return nullptr;
  static const CurlApi api = [] {
    CurlApi a = *Curl();
    a.easy_setopt = &RefusingSetopt;
    return a;
  }();
  return &api;
}

// A round trip whose options libcurl refuses fails before anything is sent, naming the option;
// with none refused the same round trip goes through.
TEST(CurlTransportTest, FailsNamingAnOptionThatMattersWhenLibcurlRefusesIt) {
  testing::HttpServer server;
  UrlReader urls(ProxySettings{}, false);
  HttpUrl url;
  UrlProblem problem;
  ASSERT_TRUE(urls.Read(server.Url("/x"), &url, &problem)) << problem.why;
  const std::vector<HttpField> fields;
  const KeepBody keep = [](int, const std::vector<HttpField>&) { return true; };
  TripRequest request{.method = "GET",
                      .url = &url,
                      .fields = &fields,
                      .bounded = true,
                      .deadline = std::chrono::steady_clock::now() + 10s,
                      .keep_body = &keep};
  const std::pair<CURLoption, std::string> cases[] = {
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR"},
      {CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION"},
      {CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS"},
      {CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS"},
      {CURLOPT_PROXY, "CURLOPT_PROXY"},
      {CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION"},
  };
  CurlTransport transport(TlsTrust{}, &RefusingCurl);
  for (const auto& [option, name] : cases) {
    SCOPED_TRACE(name);
    // Set before each RoundTrip, since the table reads it per call.
    refused_option = option;
    TripAnswer answer;
    EXPECT_EQ(transport.RoundTrip(request, &answer), TripFault::kFailed);
    EXPECT_EQ(answer.reason, "libcurl refused the option " + name +
                                 ": An unknown option was passed in to libcurl");
  }
  // No request at all shows that every refusal stopped the trip before a connection was made.
  EXPECT_EQ(server.RequestCount(), 0u);

  // CURLOPT_LASTENTRY matches no option the transport sets, so nothing is refused.
  refused_option = CURLOPT_LASTENTRY;
  TripAnswer answer;
  ASSERT_EQ(transport.RoundTrip(request, &answer), TripFault::kNone) << answer.reason;
  // A status code, here the expected 404 for /x, means the trip completed, so TripFault stays
  // kNone.
  EXPECT_EQ(answer.code, 404);
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
}  // namespace vantorel::platform
