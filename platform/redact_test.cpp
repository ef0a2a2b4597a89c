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

// Spellings a URL or an address with a password takes in a log line. Every masked text is a fixed
// point: masking it again changes nothing.
TEST(RedactUserinfoTest, FollowsTheURLGrammarWhateverThePasswordHolds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"base64 password of a bare address", "agent:Zm9v/YmFy+c2VjcmV0@127.0.0.1:13100",
       "agent:xxxxx@127.0.0.1:13100"},
      {"base64 password in a URL", "http://agent:Zm9v/YmFy+c2VjcmV0==@127.0.0.1:8080/health",
       "http://agent:xxxxx@127.0.0.1:8080/health"},
      {"colons and slashes", "http://u:a:b/c//d=@h/", "http://u:xxxxx@h/"},
      {"at sign in the password", "https://u:p@ss/w@rd@h:8443/x", "https://u:xxxxx@h:8443/x"},
      {"at sign in the user name", "http://me@mail.example:pw@h/",
       "http://me@mail.example:xxxxx@h/"},
      {"percent-encoded", "http://u%3An:p%40ss%2F@h/", "http://u%3An:xxxxx@h/"},
      {"upper-case scheme", "HTTP://U:Secret@H/", "HTTP://U:xxxxx@H/"},
      {"IPv6 host", "http://u:p@[::1]:8080/", "http://u:xxxxx@[::1]:8080/"},
      {"IPv6 host with a zone", "http://u:p@[fe80::1%25eth0]:80/",
       "http://u:xxxxx@[fe80::1%25eth0]:80/"},
      {"bare address, IPv6 host", "u:p@[::1]:13100", "u:xxxxx@[::1]:13100"},
      {"several URLs", "true http://a:1@h1/ ftp://b:2@h2/ c:3@h3:1",
       "true http://a:xxxxx@h1/ ftp://b:xxxxx@h2/ c:xxxxx@h3:1"},
      {"command arguments", "[-c curl -fsS http://admin:s3cret@127.0.0.1:8080/health]",
       "[-c curl -fsS http://admin:xxxxx@127.0.0.1:8080/health]"},
      {"in double quotes", "Get \"http://u:p@h/\": EOF", "Get \"http://u:xxxxx@h/\": EOF"},
      {"double quote escaped in the password", "\"http://u:p\\\"w@h/\"", "\"http://u:xxxxx@h/\""},
      {"in single quotes", "sh -c 'curl http://u:p@h/'", "sh -c 'curl http://u:xxxxx@h/'"},
      {"in parentheses", "(http://u:p@h/)", "(http://u:xxxxx@h/)"},
      {"in angle brackets", "<http://u:p@h/>", "<http://u:xxxxx@h/>"},
      {"in a list", "[http://u:p@h/]", "[http://u:xxxxx@h/]"},
      {"value of a map", "map[url:http://u:p@h/ port:80]", "map[url:http://u:xxxxx@h/ port:80]"},
      {"bare value of a map", "map[coordinator:u:p@c1:13100]", "map[coordinator:xxxxx@c1:13100]"},
      {"after key=", "--url=http://u:p@h/", "--url=http://u:xxxxx@h/"},
      {"scheme after the password's at sign", "u:pw@x://h:80@a", "u:xxxxx@a"},
      {"URL in a query", "http://h/login?next=http://u:p@h2/",
       "http://h/login?next=http://u:xxxxx@h2/"},
      // Nothing to mask.
      {"no userinfo", "http://h:8080/a?b=c", "http://h:8080/a?b=c"},
      {"user without password", "http://user@h:8080/", "http://user@h:8080/"},
      {"user without password, at sign in the path", "http://user@h:8080/p/@me",
       "http://user@h:8080/p/@me"},
      {"at sign in the query", "https://api:8443/v1?email=a@b.example",
       "https://api:8443/v1?email=a@b.example"},
      {"IPv6 host, at sign in the path", "http://[::1]:80/a@b", "http://[::1]:80/a@b"},
      {"an address", "admin@example.com: 12:30", "admin@example.com: 12:30"},
  };
  for (const Case& c : cases) {
    const std::string got = RedactUserinfo(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(RedactUserinfo(got), got) << c.name;
  }
}

TEST(RedactUserinfoTest, InPlaceLeavesTheTextBeforeAlone) {
  std::string text = "u:p@h said http://u:p@h/";
  RedactUserinfoFrom(text, 5);
  EXPECT_EQ(text, "u:p@h said http://u:xxxxx@h/");
  RedactUserinfoFrom(text, text.size());
  EXPECT_EQ(text, "u:p@h said http://u:xxxxx@h/");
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
