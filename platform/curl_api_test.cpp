/*
 * Checks CurlVersionProblem against packed numbers on both sides of 7.85.0, with and without the
 * library's own version text. Also checks that the library on the running system loads through
 * Curl and meets the minimum.
 */
#include "platform/curl_api.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::platform {
namespace {

TEST(CurlVersionTest, RefusesALibraryOlderThanTheCodeNeeds) {
  const std::string too_old = " is too old: this program needs 7.85.0 or later";
  struct Case {
    unsigned version_num;
    const char* version;
    std::string want;
  };
  const Case cases[] = {
      {0x074a00, "7.74.0", "libcurl 7.74.0" + too_old},  // Debian 11
      {0x075400, "7.84.0-DEV", "libcurl 7.84.0-DEV" + too_old},
      {0x075400, nullptr, "libcurl 7.84.0" + too_old},
      {0x075500, "7.85.0", ""},
      {0x075801, "7.88.1", ""},  // Debian 12
      {0x080b00, "8.11.0", ""},
  };
  for (const Case& c : cases) {
    curl_version_info_data info{};
    info.version_num = c.version_num;
    info.version = c.version;
    // Printing the packed number in hex on a mismatch shows which case failed.
    EXPECT_EQ(CurlVersionProblem(info), c.want) << std::hex << c.version_num;
  }
}

TEST(CurlVersionTest, TheSystemsLibraryLoads) {
  std::string why;
  const CurlApi* curl = Curl(&why);
  // why carries the load or set-up reason when Curl returns null.
  ASSERT_NE(curl, nullptr) << why;
  EXPECT_GE(curl->version_info(CURLVERSION_NOW)->version_num, kOldestCurl);
}

}  // namespace
}  // namespace vantorel::platform
