#include "platform/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::platform {
namespace {

TEST(RedactUserinfoTest, MasksEveryPasswordAndNothingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"http://user:secret@host/", "http://user:xxxxx@host/"},
      {"user:secret@host:13100", "user:xxxxx@host:13100"},
      {"https://user:secret@host:8443/a?b=c#d", "https://user:xxxxx@host:8443/a?b=c#d"},
      // Error texts quote the URL.
      {"Get \"http://u:pw@127.0.0.1:1/x\": Couldn't connect",
       "Get \"http://u:xxxxx@127.0.0.1:1/x\": Couldn't connect"},
      // A log line with the URL twice, and a JSON body.
      {"http://a:b@h/x => Get \"http://a:b@h/x\": refused",
       "http://a:xxxxx@h/x => Get \"http://a:xxxxx@h/x\": refused"},
      {R"({"Coordinators":["u:p@c1:13100","c2:13100"],"url":"http://v:q@web/"})",
       R"({"Coordinators":["u:xxxxx@c1:13100","c2:13100"],"url":"http://v:xxxxx@web/"})"},
      // A list in its default text form.
      {"[u:p@h1:1 w:z@h2:2]", "[u:xxxxx@h1:1 w:xxxxx@h2:2]"},
      // The password runs to the last "@" and may hold ":" and sub-delimiters.
      {"http://user:p@ss@host/", "http://user:xxxxx@host/"},
      {"http://user:a:b(c)'d@host/", "http://user:xxxxx@host/"},
      {"http://user:@host/", "http://user:xxxxx@host/"},
      {"http://:secret@host/", "http://:xxxxx@host/"},
      // Nothing to mask.
      {"http://user@host/", "http://user@host/"},
      {"mail admin@example.com", "mail admin@example.com"},
      {"http://host:80/a@b", "http://host:80/a@b"},
      {"no secrets here: 12:30", "no secrets here: 12:30"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactUserinfo(c.in), c.want) << c.in;
  }
}

TEST(RedactJSONUserinfoTest, MasksThePasswordHoweverTheBodySpellsIt) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"({"url":"http://u:secret@h/"})", R"({"url":"http://u:xxxxx@h/"})"},
      {"escaped at sign", R"({"url":"http://u:secret\u0040h/"})", R"({"url":"http://u:xxxxx@h/"})"},
      {"upper-case escape", R"({"url":"http://u:secret\u0040H/"})",
       R"({"url":"http://u:xxxxx@H/"})"},
      {"escaped slashes", R"({"url":"http:\/\/u:secret@h\/"})", R"({"url":"http://u:xxxxx@h/"})"},
      {"escaped colon", R"({"url":"http://u\u003asecret@h/"})", R"({"url":"http://u:xxxxx@h/"})"},
      {"escaped letters", R"({"url":"http://u:\u0073ecret@h/"})", R"({"url":"http://u:xxxxx@h/"})"},
      {"percent-encoded password", R"({"url":"HTTP://u:p%40ss@h/"})",
       R"({"url":"HTTP://u:xxxxx@h/"})"},
      {"space in the password", R"({"url":"http://u:se cret@h/"})",
       R"({"url":"http://u:xxxxx@h/"})"},
      {"quote in the password", R"({"url":"http://u:se\"cret@h/"})",
       R"({"url":"http://u:xxxxx@h/"})"},
      {"coordinator address", R"({"Coordinators":["u:secret@c1:13100"]})",
       R"({"Coordinators":["u:xxxxx@c1:13100"]})"},
      {"command text", R"({"command":"curl http://u:secret@h/"})",
       R"({"command":"curl http://u:xxxxx@h/"})"},
      {"unterminated string", R"({"url":"http://u:secret\u0040h/)",
       R"({"url":"http://u:xxxxx@h/")"},
      // Strings without a password keep their spelling.
      {"no password", R"({"url":"http:\/\/h\/\u00e9","n":1})",
       R"({"url":"http:\/\/h\/\u00e9","n":1})"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    const std::string got = RedactJSONUserinfo(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(got.find("secret"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vantorel::platform
