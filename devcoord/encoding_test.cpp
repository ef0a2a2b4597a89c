/*
 * Tests the gzip decision and compression directly, then end to end through a running Coordinator
 * that serves a large generated configuration. Gunzip is the shared decoder that turns each
 * compressed body back into text, so it can be compared with the plain one. The end-to-end test
 * fetches the same configuration with and without an Accept-Encoding header and compares sizes,
 * content and timing. It also checks that the status page at "/" is compressed.
 */
#include "devcoord/encoding.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "devcoord/coordinator.hpp"

namespace vantorel::devcoord {
namespace {

using Clock = std::chrono::steady_clock;

// Window bits 15 + 16 accept gzip framing only. Output comes 64 KiB per round until inflate stops
// returning Z_OK. A truncated or corrupt stream ends on another code and fails the EXPECT below.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Covers mixed case, the x-gzip alias, q=0 in two spellings, the wildcard with and without an
// explicit gzip entry, and a name that merely starts with gzip.
TEST(AcceptsGzip, ReadsTheHeaderAsClientsWriteIt) {
  struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"deflate, gzip, br, zstd", true},  // what curl and libcurl send
      {"br", false},
      {"identity", false},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000, br", false},
      {"gzip;q=0.5", true},
      {"*", true},
      {"br, *;q=0.1", true},
      {"*, gzip;q=0", false},
      {"*;q=0", false},
      {"gzipped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

TEST(GzipFast, RoundTripsAndSkipsSmallBodies) {
  std::string body;
  // 5000 short, repetitive JSON items, far above kMinCompressedBody, leave room for the
  // quarter-size bound below.
  for (int i = 0; i < 5000; i++) body += "{\"Name\":\"check-" + std::to_string(i) + "\"},";
  std::string compressed;
  ASSERT_TRUE(GzipFast(body, &compressed).ok());
  EXPECT_LT(compressed.size(), body.size() / 4);
  EXPECT_EQ(Gunzip(compressed), body);

  // 1023 bytes stays plain and 1024 compresses, so the floor is inclusive.
  EXPECT_FALSE(ShouldGzip("gzip", kMinCompressedBody - 1));
  EXPECT_TRUE(ShouldGzip("gzip", kMinCompressedBody));
  // Size alone is not enough: a client offering only br gets the plain body.
  EXPECT_FALSE(ShouldGzip("br", body.size()));
}

// Under AddressSanitizer the JSON work is many times slower; a fifth of the checks keeps the test
// within seconds there and still shows the choice of encoding.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLargeChecks = 20000;
#else
constexpr int kLargeChecks = 100000;
#endif

// A configuration of 100,000 checks, about 24 MB as served. Brotli at its default quality took
// about a minute for it; gzip at the fastest level must cost little more than sending it plainly.
TEST(CoordinatorEncoding, LargeConfigurationGoesOutGzippedQuickly) {
  std::string dir = (std::filesystem::temp_directory_path() / "encoding-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside dir's own buffer, so afterwards dir names the created
  // directory.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // Removes the directory even when an ASSERT returns early. The error_code overload keeps the
  // destructor from throwing.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  {
    std::ofstream out(dir + "/big.json", std::ios::binary);
    out << "{\"Checks\":[";
    for (int i = 0; i < kLargeChecks; i++) {
      out << (i ? "," : "") << "{\"Name\":\"check-" << i
          << "\",\"Type\":1,\"Interval\":60,\"Parameters\":{\"command\":\"sh -c 'exit 0'\"}}";
    }
    out << "]}";
    ASSERT_TRUE(out.good());
  }
  Options options;
  options.config_path = dir + "/big.json";
  options.listen_port = 0;
  std::unique_ptr<Coordinator> coordinator;
  ASSERT_TRUE(Coordinator::Start(options, &coordinator).ok());

  httplib::Client client("127.0.0.1", coordinator->port());
  // Leaves gzip bodies undecoded, so the test sees the bytes and headers as sent.
  client.set_decompress(false);
  client.set_read_timeout(120, 0);
  auto fetch = [&](const char* accept, Clock::duration* elapsed) {
    httplib::Headers headers;
    // With accept null no Accept-Encoding header is sent, which must give the plain body.
    if (accept) headers.emplace("Accept-Encoding", accept);
    Clock::time_point start = Clock::now();
    httplib::Result result = client.Get("/configuration/big-host", headers);
    *elapsed = Clock::now() - start;
    return result;
  };
  Clock::duration plain_time;
  httplib::Result plain = fetch(nullptr, &plain_time);
  ASSERT_TRUE(plain) << httplib::to_string(plain.error());
  ASSERT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  // Each check must add over 150 bytes to the served body, so 100,000 checks exceed 15 MB.
  EXPECT_GT(plain->body.size(), size_t{150} * kLargeChecks);

  Clock::duration gzip_time;
  httplib::Result gzipped = fetch("deflate, gzip, br, zstd", &gzip_time);
  ASSERT_TRUE(gzipped) << httplib::to_string(gzipped.error());
  ASSERT_EQ(gzipped->status, 200);
  EXPECT_EQ(gzipped->get_header_value("Content-Encoding"), "gzip");
  // Content-Length must give the compressed size, not the original one.
  EXPECT_EQ(gzipped->get_header_value("Content-Length"), std::to_string(gzipped->body.size()));
  EXPECT_LT(gzipped->body.size(), plain->body.size() / 4);
  EXPECT_EQ(Gunzip(gzipped->body), plain->body);
  // Both fetches encode the same JSON; compression may add a fraction on top of that.
  EXPECT_LT(gzip_time, 2 * plain_time + std::chrono::seconds(1))
      << "plain " << std::chrono::duration<double>(plain_time).count() << " s, gzip "
      << std::chrono::duration<double>(gzip_time).count() << " s";

  // The status page is encoded the same way.
  httplib::Result page = client.Get("/", httplib::Headers{{"Accept-Encoding", "br, gzip"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Encoding"), "gzip");
  // Finding the last check's name shows that the decompressed page is complete.
  EXPECT_NE(Gunzip(page->body).find("check-" + std::to_string(kLargeChecks - 1)),
            std::string::npos);
}

}  // namespace
}  // namespace vantorel::devcoord
