/*
 * Tests DecodeAgentConfig and EncodeCheckResult. Each decode case starts from an empty AgentConfig
 * or from the filled record built by Previous(). It decodes one document into that record, checks
 * the returned Error by its whole message or by a part of it, and then inspects what the record
 * holds, so the state left after a failure is pinned down too. Records are mostly compared through
 * their %v text, which prints fields in declaration order, lists in brackets and maps sorted by
 * key. Decode failures fall into three groups: some stop decoding where they occur, some are
 * reported while later keys are still applied, and some reject the document before any field
 * changes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/fmt.hpp"
#include "shared/model/model.hpp"

namespace vantorel::shared::model {
namespace {

using platform::Error;
using platform::Sprintf;

// kS is the configuration's own identifier. kA and kB match the two checks in Previous(), and kC
// names a check beyond the previous list's length.
constexpr const char* kS = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kA = "00000000-0000-0000-0000-00000000000a";
constexpr const char* kB = "00000000-0000-0000-0000-00000000000b";
constexpr const char* kC = "00000000-0000-0000-0000-00000000000c";

// A text that fails to parse records a non-fatal test failure naming the text and returns a
// default Uuid, so the case still runs to the end.
Uuid U(std::string_view text) {
  Uuid u;
  EXPECT_TRUE(platform::ParseUuid(text, &u).ok()) << text;
  return u;
}

// A time that fails to parse is reported the same way and yields a default Time.
Time T(std::string_view text) {
  Time t;
  EXPECT_TRUE(platform::ParseRFC3339(text, &t).ok()) << text;
  return t;
}

// The record's %v text puts every field into one string, so a single EXPECT_EQ can compare a whole
// record, including fields a case does not mention.
std::string Text(const AgentConfig& c) { return Sprintf("%v", c); }

// A configuration as an earlier answer left it; later answers are decoded into it.
AgentConfig Previous() {
  // Check a sets every field, while check b leaves Roles, Tags and Modified unset. Tests can then
  // tell a field kept from the previous record apart from one that starts empty.
  Check a;
  a.ID = U(kA);
  a.Name = "a";
  a.Type = CheckType::Exec;
  a.Parameters = {{"command", "true"}, {"timeout", "5"}};
  a.Interval = 30;
  a.Roles = {"r1"};
  a.Tags = {"t1", "t2"};
  a.Modified = T("2016-01-01T00:00:00Z");
  Check b;
  b.ID = U(kB);
  b.Name = "b";
  b.Type = CheckType::Port;
  b.Parameters = {{"port", "22"}, {"host", "h"}};
  b.Interval = 10;
  AgentConfig c;
  c.ID = U(kS);
  c.Name = "old";
  c.Coordinators = {"old1:1", "old2:2"};
  c.Checks = {a, b};
  c.Modified = T("2016-01-01T00:00:00Z");
  return c;
}

// This is Previous() as Text prints it. Check b's unset fields show as [] [] and the zero time of
// year 1, and its Parameters print as host before port even though port was inserted first,
// because the map orders by key.
const std::string kPreviousText =
    "{6ba7b810-9dad-11d1-80b4-00c04fd430c8 old [old1:1 old2:2] "
    "[{00000000-0000-0000-0000-00000000000a a Exec map[command:true timeout:5] 30 [r1] [t1 t2] "
    "2016-01-01 00:00:00 +0000 UTC} "
    "{00000000-0000-0000-0000-00000000000b b Port map[host:h port:22] 10 [] [] "
    "0001-01-01 00:00:00 +0000 UTC}] 2016-01-01 00:00:00 +0000 UTC}";

// One decode case. The doc member is passed to the decoder byte for byte, and the expect callback
// inspects the record after decoding, whether or not decoding failed.
struct Case {
  const char* name;
  bool from_previous;  // decode into Previous() rather than an empty record
  std::string doc;
  std::string error;  // empty: success
  bool exact_error;   // error is the whole message rather than a part of it
  std::function<void(const AgentConfig&)> expect;
};

// The exact_error flag matters only when error is non-empty. A substring match also asserts
// failure explicitly, because find on the message of a successful Error proves nothing. The expect
// callback always runs, so each case states what a failed decode leaves behind.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Previous() for each case keeps one case's changes from leaking into the next.
    AgentConfig config = c.from_previous ? Previous() : AgentConfig{};
    Error err = DecodeAgentConfig(c.doc, &config);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else if (c.exact_error) {
      EXPECT_EQ(err.message(), c.error);
    } else {
      EXPECT_FALSE(err.ok());
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
    c.expect(config);
  }
}

TEST(DecodeTest, Successes) {
  RunCases({
      {"every field by its exact name", false,
       R"({"ID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Name":"web01",
           "Coordinators":["c1:13100","c2"],
           "Checks":[{"ID":"00000000-0000-0000-0000-00000000000a","Name":"disk","Type":7,
                      "Parameters":{"filesystem":"/","warn":"80"},"Interval":60,
                      "Roles":["default"],"Tags":["x"],"Modified":"2016-09-01T12:00:00.5Z"}],
           "Modified":"2016-09-01T12:00:00Z"})",
       "", false,
       [](const AgentConfig& c) {
         // The fractional second .5 in the check's Modified survives and is printed as 12:00:00.5.
         EXPECT_EQ(
             Text(c),
             "{6ba7b810-9dad-11d1-80b4-00c04fd430c8 web01 [c1:13100 c2] "
             "[{00000000-0000-0000-0000-00000000000a disk Disk map[filesystem:/ warn:80] 60 "
             "[default] [x] 2016-09-01 12:00:00.5 +0000 UTC}] 2016-09-01 12:00:00 +0000 UTC}");
       }},
      {"keys in any letter case; Parameters keys kept as written; unknown keys skipped", false,
       R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","NAME":"n","coordinators":["x"],
           "cHeCkS":[{"iNtErVaL":60,"type":3,"PARAMETERS":{"Port":"22"},"roles":["r"],"TAGS":["t"],
                      "modified":"2016-09-01T12:00:00Z","name":"p","Id":"00000000-0000-0000-0000-00000000000a",
                      "Colour":"blue"}],
           "MODIFIED":"2016-09-01T12:00:00Z","Colour":{"deep":[1,2.5,null,{"x":[true]}]},"Extra":123})",
       "", false,
       [](const AgentConfig& c) {
         // Keys match fields without regard to letter case, but the Parameters key "Port" stays
         // capitalised. The unknown "Colour" and "Extra" keys, including the nested value under
         // Colour, leave no trace.
         EXPECT_EQ(Text(c),
                   "{6ba7b810-9dad-11d1-80b4-00c04fd430c8 n [x] "
                   "[{00000000-0000-0000-0000-00000000000a p Port map[Port:22] 60 [r] [t] "
                   "2016-09-01 12:00:00 +0000 UTC}] 2016-09-01 12:00:00 +0000 UTC}");
       }},
      {"the Kelvin sign folds to k and the long s to s; no other non-ASCII letter folds", false,
       R"({"Chec\u212As":[{"Tag\u017F":["t"],"Parameter\u017F":{"k":"v"}}],"coordinator\u017F":["c"],
           "\u0131d":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Nam\u00e9":"x"})",
       "", false,
       [](const AgentConfig& c) {
         // The keys written with the Kelvin sign and the long s reach Checks, Tags, Parameters and
         // Coordinators. The dotless-i key and the accented Name key match nothing, so ID stays
         // zero and Name stays empty.
         EXPECT_EQ(Text(c),
                   "{00000000-0000-0000-0000-000000000000  [c] "
                   "[{00000000-0000-0000-0000-000000000000  None map[k:v] 0 [] [t] "
                   "0001-01-01 00:00:00 +0000 UTC}] 0001-01-01 00:00:00 +0000 UTC}");
       }},
      {"a null document changes nothing", true, " null ", "", false,
       [](const AgentConfig& c) { EXPECT_EQ(Text(c), kPreviousText); }},
      {"an empty object changes nothing", true, "{}", "", false,
       [](const AgentConfig& c) { EXPECT_EQ(Text(c), kPreviousText); }},
      {"null empties lists and maps and leaves texts, integers and records", true,
       R"({"Name":null,"Coordinators":null,
           "Checks":[{"Parameters":null,"Interval":null,"Type":null,"Roles":null,"Name":null},null]})",
       "", false,
       [](const AgentConfig& c) {
         // Null on Name, Interval and Type keeps the previous values, while null on Coordinators,
         // Parameters and Roles empties them. The null second element of Checks leaves check b
         // untouched, and Tags, which the element omits, keeps its old content.
         EXPECT_EQ(c.Name, "old");
         EXPECT_TRUE(c.Coordinators.empty());
         ASSERT_EQ(c.Checks.size(), 2u);
         EXPECT_TRUE(c.Checks[0].Parameters.empty());
         EXPECT_EQ(c.Checks[0].Interval, 30);
         EXPECT_EQ(c.Checks[0].Type, CheckType::Exec);
         EXPECT_TRUE(c.Checks[0].Roles.empty());
         EXPECT_EQ(c.Checks[0].Tags, (std::vector<std::string>{"t1", "t2"}));
         EXPECT_EQ(c.Checks[0].Name, "a");
         EXPECT_EQ(c.Checks[1].Name, "b");
         EXPECT_EQ(c.Checks[1].Parameters.size(), 2u);
       }},
      {"null inside Parameters sets the entry to an empty text", true,
       R"({"Checks":[{"Parameters":{"timeout":null,"new":null}}]})", "", false,
       [](const AgentConfig& c) {
         ASSERT_EQ(c.Checks.size(), 1u);
         // Parameters merges into the existing map rather than replacing it. The untouched
         // "command" stays, "timeout" is overwritten with an empty text, and "new" is added with
         // an empty text.
         EXPECT_EQ(c.Checks[0].Parameters, (std::map<std::string, std::string>{
                                               {"command", "true"}, {"new", ""}, {"timeout", ""}}));
       }},
      {"a later configuration is decoded element by element into the previous one", true,
       R"({"Name":"new","Checks":[{"Name":"a2","Parameters":{"command":"false"}},
                                  {"ID":"00000000-0000-0000-0000-00000000000b","Interval":20},
                                  {"ID":"00000000-0000-0000-0000-00000000000c","Name":"c"}]})",
       "", false,
       [](const AgentConfig& c) {
         // Elements are matched by position, not by ID. The first element renames check a to a2
         // and merges its Parameters, and the second only changes b's Interval from 10 to 20.
         EXPECT_EQ(Text(c),
                   "{6ba7b810-9dad-11d1-80b4-00c04fd430c8 new [old1:1 old2:2] "
                   "[{00000000-0000-0000-0000-00000000000a a2 Exec map[command:false timeout:5] 30 "
                   "[r1] [t1 t2] 2016-01-01 00:00:00 +0000 UTC} "
                   // The second check's answer has no Parameters: it keeps host and port.
                   "{00000000-0000-0000-0000-00000000000b b Port map[host:h port:22] 20 [] [] "
                   "0001-01-01 00:00:00 +0000 UTC} "
                   // Beyond the previous length an element starts empty.
                   "{00000000-0000-0000-0000-00000000000c c None map[] 0 [] [] "
                   "0001-01-01 00:00:00 +0000 UTC}] 2016-01-01 00:00:00 +0000 UTC}");
         // The third element lies past the previous length of two, so it starts from an empty
         // Check and takes only the ID and Name given.
         EXPECT_EQ(c.Checks[2].ID, U(kC));
       }},
      {"lists take the array's length", true, R"({"Coordinators":["n1","n2","n3"],"Checks":[]})",
       "", false,
       [](const AgentConfig& c) {
         // Coordinators grows from two entries to three, and an empty array shrinks Checks from
         // two entries to none.
         EXPECT_EQ(c.Coordinators, (std::vector<std::string>{"n1", "n2", "n3"}));
         EXPECT_TRUE(c.Checks.empty());
       }},
      {"duplicate keys apply in document order", false,
       R"({"Name":"a","name":"b","Coordinators":["a","b","c"],"Coordinators":["x"],
           "Checks":[{"Parameters":{"k":"1"},"Parameters":{"j":"2"},"Parameters":{"k":"3"}}]})",
       "", false,
       [](const AgentConfig& c) {
         // Both spellings of Name hit the same field, so the later "b" wins. The second
         // Coordinators replaces the whole list. The three Parameters objects merge in order: k=1,
         // then j=2, then k=3, which leaves {j:2, k:3}.
         EXPECT_EQ(c.Name, "b");
         EXPECT_EQ(c.Coordinators, (std::vector<std::string>{"x"}));
         ASSERT_EQ(c.Checks.size(), 1u);
         EXPECT_EQ(c.Checks[0].Parameters,
                   (std::map<std::string, std::string>{{"j", "2"}, {"k", "3"}}));
       }},
      {"identifiers in every accepted form", false,
       R"({"ID":"urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
           "Checks":[{"ID":"{00000000-0000-0000-0000-00000000000a}"},
                     {"ID":"{00000000-0000-0000-0000-00000000000b"}]})",
       "", false,
       [](const AgentConfig& c) {
         // The upper-case URN form, the braced form and a form with only an opening brace all
         // decode to the same bytes as the plain lower-case text.
         EXPECT_EQ(c.ID, U(kS));
         ASSERT_EQ(c.Checks.size(), 2u);
         EXPECT_EQ(c.Checks[0].ID, U(kA));
         EXPECT_EQ(c.Checks[1].ID, U(kB));
       }},
      {"integers at the ends of the 64-bit range", false,
       R"({"Checks":[{"Interval":9223372036854775807,"Type":-9223372036854775808},{"Interval":-0}]})",
       "", false,
       [](const AgentConfig& c) {
         ASSERT_EQ(c.Checks.size(), 2u);
         // Interval takes INT64_MAX and Type takes INT64_MIN without rejection. The value -0 is
         // read as the integer 0.
         EXPECT_EQ(c.Checks[0].Interval, INT64_MAX);
         EXPECT_EQ(static_cast<int64_t>(c.Checks[0].Type), INT64_MIN);
         EXPECT_EQ(c.Checks[1].Interval, 0);
       }},
      {"a time stamp keeps its offset", false, R"({"Modified":"2016-09-01T14:00:00.5+02:00"})", "",
       false,
       [](const AgentConfig& c) {
         // 14:00:00.5 at +02:00 is 12:00:00.5 UTC, which gives 1472731200 seconds and 500000000
         // nanoseconds. The offset is kept separately as 2 × 3600 = 7200 seconds.
         EXPECT_EQ(c.Modified.UnixNano(), 1472731200500000000);
         EXPECT_EQ(c.Modified.offset, 7200);
       }},
  });
}

// In every case here, the keys after the failing value are not applied, and neither are the list
// truncations that would have followed.
TEST(DecodeTest, FailuresThatEndTheDecode) {
  RunCases({
      {"a null time stamp becomes the zero time", true,
       R"({"Name":"n","Modified":null,"Coordinators":["late"]})",
       "json: cannot unmarshal null into AgentConfig.Modified of type time stamp", true,
       [](const AgentConfig& c) {
         // Name was set before the failure. The null Modified is written as the zero time, and the
         // later Coordinators never arrives.
         EXPECT_EQ(c.Name, "n");
         EXPECT_TRUE(c.Modified.IsZero());
         EXPECT_EQ(c.Coordinators, (std::vector<std::string>{"old1:1", "old2:2"}));
       }},
      {"a time stamp in another form becomes the zero time", true,
       R"({"Checks":[{"Modified":"2016-09-01 12:00:00Z","Name":"late"}]})",
       "\"2016-09-01 12:00:00Z\"", false,
       [](const AgentConfig& c) {
         // The single-element Checks array would have shrunk the list to one entry. Decoding
         // stopped inside that element, so the list keeps both checks and check a keeps its name.
         EXPECT_TRUE(c.Checks[0].Modified.IsZero());
         EXPECT_EQ(c.Checks[0].Name, "a");
         EXPECT_EQ(c.Checks.size(), 2u);
       }},
      {"a number as a time stamp", true, R"({"Modified":1472731200,"Name":"late"})",
       "json: cannot unmarshal number into AgentConfig.Modified of type time stamp", true,
       [](const AgentConfig& c) {
         // The number leaves the zero time in Modified, and the Name that follows it is never
         // applied.
         EXPECT_TRUE(c.Modified.IsZero());
         EXPECT_EQ(c.Name, "old");
       }},
      {"an identifier that is too short", true,
       R"({"Name":"n","ID":"bad","Coordinators":["late"]})", "uuid: UUID string too short: bad",
       true,
       [](const AgentConfig& c) {
         // A text too short for an identifier writes no bytes, so ID keeps kS. Coordinators keeps
         // its two previous entries.
         EXPECT_EQ(c.Name, "n");
         EXPECT_EQ(c.ID, U(kS));
         EXPECT_EQ(c.Coordinators.size(), 2u);
       }},
      {"an identifier with a bad digit keeps the bytes read before it", true,
       R"({"Checks":[{"ID":"11111111-2222-3333-4444-5555555555zz"}]})",
       "uuid: invalid character 'z' in UUID string", true,
       [](const AgentConfig& c) {
         // The text holds five bytes of 0x55 in its last group before "zz". Those five bytes
         // overwrite check a's ID, and the final byte keeps its previous value 0x0a.
         EXPECT_EQ(c.Checks[0].ID.String(), "11111111-2222-3333-4444-55555555550a");
       }},
      {"identifier messages name the whole text", false,
       R"({"ID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8}"})",
       "uuid: UUID string too long: 6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true,
       [](const AgentConfig&) {}},
      {"identifier without hyphens", false, R"({"ID":"6ba7b8109dad11d180b400c04fd430c8"})",
       "uuid: invalid string format", true, [](const AgentConfig&) {}},
      {"a number in a list of texts", true,
       R"({"Name":"n","Coordinators":["a",5,"c"],"Checks":[]})",
       "json: cannot unmarshal number into AgentConfig.Coordinators[1] of type text", true,
       [](const AgentConfig& c) {
         // Index 0 is overwritten with "a" and index 1 fails, so it keeps "old2:2". The list keeps
         // its previous length of two rather than taking the array's three.
         EXPECT_EQ(c.Name, "n");
         EXPECT_EQ(c.Coordinators, (std::vector<std::string>{"a", "old2:2"}));
         EXPECT_EQ(c.Checks.size(), 2u);
       }},
      {"a number inside Parameters", true,
       R"({"Checks":[{"Parameters":{"new":"1","port":2,"later":"3"},"Name":"late"}]})",
       "json: cannot unmarshal number into AgentConfig.Checks[0].Parameters[\"port\"] of type text",
       true,
       [](const AgentConfig& c) {
         // The entry "new" is inserted before "port" fails. The entry "later" and the following
         // Name are never reached, and the list is not trimmed to the array's length.
         ASSERT_EQ(c.Checks.size(), 2u);
         EXPECT_EQ(c.Checks[0].Parameters,
                   (std::map<std::string, std::string>{
                       {"command", "true"}, {"new", "1"}, {"timeout", "5"}}));
         EXPECT_EQ(c.Checks[0].Name, "a");
       }},
      {"a number as a check", false, R"({"Checks":[5],"Name":"late"})",
       "json: cannot unmarshal number into AgentConfig.Checks[0] of type Check", true,
       [](const AgentConfig& c) { EXPECT_EQ(c.Name, ""); }},
      {"a number as a name", true, R"({"Name":5})",
       "json: cannot unmarshal number into AgentConfig.Name of type text", true,
       [](const AgentConfig& c) { EXPECT_EQ(c.Name, "old"); }},
      {"a number as Parameters", true, R"({"Checks":[{"Parameters":5}]})",
       "json: cannot unmarshal number into AgentConfig.Checks[0].Parameters of type map of texts",
       true, [](const AgentConfig& c) { EXPECT_EQ(c.Checks[0].Parameters.size(), 2u); }},
  });
}

// In these cases the failing value is skipped, later keys are still decoded, and the first failure
// becomes the returned Error.
TEST(DecodeTest, FailuresThatReadOn) {
  RunCases({
      {"60.0 is not an integer", true, R"({"Checks":[{"Interval":60.0,"Name":"after"}]})",
       "json: cannot unmarshal number 60.0 into AgentConfig.Checks[0].Interval of type integer "
       "(not an integer)",
       true,
       [](const AgentConfig& c) {
         // Interval keeps 30 because 60.0 is rejected even though its value is whole. The
         // element's later Name is applied, and Checks is trimmed to the array's single element.
         EXPECT_EQ(c.Checks[0].Interval, 30);
         EXPECT_EQ(c.Checks[0].Name, "after");
         EXPECT_EQ(c.Checks.size(), 1u);
       }},
      {"6e1 is not an integer", true, R"({"Checks":[{"Interval":6e1}],"Name":"after"})",
       "number 6e1 into AgentConfig.Checks[0].Interval of type integer (not an integer)", false,
       [](const AgentConfig& c) {
         // The exponent form 6e1 is rejected the same way, and the top-level Name after Checks is
         // still applied.
         EXPECT_EQ(c.Checks[0].Interval, 30);
         EXPECT_EQ(c.Name, "after");
       }},
      {"beyond int64", true,
       R"({"Checks":[{"Interval":9223372036854775808,"Type":-9223372036854775809}],"Name":"after"})",
       "number 9223372036854775808 into AgentConfig.Checks[0].Interval of type integer (outside "
       "the "
       "64-bit range)",
       false,
       [](const AgentConfig& c) {
         // Both values lie one step beyond the int64 range. Interval and Type keep their previous
         // values.
         EXPECT_EQ(c.Checks[0].Interval, 30);
         EXPECT_EQ(c.Checks[0].Type, CheckType::Exec);
         EXPECT_EQ(c.Name, "after");
       }},
      {"a null identifier", true, R"({"ID":null,"Name":"after"})",
       "json: cannot unmarshal null into AgentConfig.ID of type identifier", true,
       [](const AgentConfig& c) {
         // Unlike null on a time stamp, null on an identifier is an error that leaves the old ID
         // in place.
         EXPECT_EQ(c.ID, U(kS));
         EXPECT_EQ(c.Name, "after");
       }},
      {"values of the wrong kind; the first failure is reported", true,
       R"({"Name":true,"Coordinators":"x",
           "Checks":[{"Parameters":{"a":true,"b":{"deep":[1]},"c":"ok"},"Roles":{"r":1},
                      "Tags":[false,"t",["x"]],"Interval":"60","Type":[]},"str"],
           "ID":5,"Modified":"2016-09-01T12:00:00Z"})",
       "json: cannot unmarshal bool into AgentConfig.Name of type text", true,
       [](const AgentConfig& c) {
         // Text and integer fields of the wrong kind keep their old values, and a non-object Roles
         // keeps ["r1"]. Wrong-kind Parameters values still create entries with empty texts. In
         // Tags, the false at index 0 keeps "t1", and the nested array at index 2, which lies past
         // the old length, leaves an empty text. The "str" element keeps check b, while ID 5 is
         // skipped and Modified is applied.
         EXPECT_EQ(c.Name, "old");
         EXPECT_EQ(c.Coordinators.size(), 2u);
         ASSERT_EQ(c.Checks.size(), 2u);
         EXPECT_EQ(c.Checks[0].Parameters,
                   (std::map<std::string, std::string>{
                       {"a", ""}, {"b", ""}, {"c", "ok"}, {"command", "true"}, {"timeout", "5"}}));
         EXPECT_EQ(c.Checks[0].Roles, (std::vector<std::string>{"r1"}));
         EXPECT_EQ(c.Checks[0].Tags, (std::vector<std::string>{"t1", "t", ""}));
         EXPECT_EQ(c.Checks[0].Interval, 30);
         EXPECT_EQ(c.Checks[0].Type, CheckType::Exec);
         EXPECT_EQ(c.Checks[1].Name, "b");
         EXPECT_EQ(c.ID, U(kS));
         EXPECT_EQ(c.Modified, T("2016-09-01T12:00:00Z"));
       }},
      {"an object where a list is expected", true, R"({"Checks":{"Name":"x"},"Name":"after"})",
       "json: cannot unmarshal object into AgentConfig.Checks of type list of checks", true,
       [](const AgentConfig& c) {
         // The object given for Checks leaves the list untouched, and the later Name is applied.
         EXPECT_EQ(c.Checks.size(), 2u);
         EXPECT_EQ(c.Name, "after");
       }},
  });
}

TEST(DecodeTest, DocumentsThatAreNotObjectsOrNotJSONChangeNothing) {
  struct Bad {
    std::string doc;
    std::string error;
  };
  // The first nine documents are rejected as invalid JSON. The rest are valid JSON but are not
  // objects.
  const Bad bad[] = {
      {R"({"Name":"new",)", "json: invalid document"},
      {R"({"Name":"new"} x)", "json: invalid document"},
      {"", "json: invalid document"},
      {R"({'Name':'new'})", "json: invalid document"},
      {R"({"Name":"new","Interval":NaN})", "json: invalid document"},
      {R"({"Name":"new"/* c */})", "json: invalid document"},
      {"{\"Name\":\"new\xff\"}", "json: invalid document"},  // invalid UTF-8
      {R"({"Name":"\ud800"})", "json: invalid document"},    // lone surrogate
      {R"({"Name":"new","Colour":1e999})", "json: invalid document"},
      {"[]", "json: cannot unmarshal array into AgentConfig"},
      {R"([{"Name":"new"}])", "json: cannot unmarshal array into AgentConfig"},
      {"5", "json: cannot unmarshal number into AgentConfig"},
      {R"("new")", "json: cannot unmarshal string into AgentConfig"},
      {"true", "json: cannot unmarshal bool into AgentConfig"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.doc);
    AgentConfig config = Previous();
    Error err = DecodeAgentConfig(b.doc, &config);
    ASSERT_FALSE(err.ok());
    // rfind with position 0 matches only at the start, so this is a prefix check on the message.
    EXPECT_EQ(err.message().rfind(b.error, 0), 0u) << err.message();
    // No field changes, not even Name, which several of these documents set before the bad byte.
    EXPECT_EQ(Text(config), kPreviousText);
  }
}

// A body is bytes with a length: a NUL byte is a character like any other, never the end of the
// document.
TEST(DecodeTest, NulBytesAreCharactersNotTheEnd) {
  using namespace std::string_literals;
  struct Bad {
    std::string doc;
    std::string error;  // the whole message
  };
  // Columns count from 1 and include the NUL itself. In "null\0x", for example, the NUL is the
  // fifth character, so the column is 5.
  const Bad bad[] = {
      {"null\0x"s,
       "json: invalid document: parse error at line 1, column 5: syntax error - invalid character "
       "U+0000 (NUL)"},
      {"{}\0["s,
       "json: invalid document: parse error at line 1, column 3: syntax error - invalid character "
       "U+0000 (NUL)"},
      {"{\"Name\":\"new\"} \0"s,
       "json: invalid document: parse error at line 1, column 16: syntax error - invalid character "
       "U+0000 (NUL)"},
      {"\0"s,
       "json: invalid document: parse error at line 1, column 1: syntax error - invalid character "
       "U+0000 (NUL)"},
      // Between two members: the NUL is the fault, not an end of input.
      {"{\"Name\":\"new\",\n \"Coordinators\":[\"a\"]\0,\"Checks\":[]}"s,
       "json: invalid document: parse error at line 2, column 22: syntax error - invalid character "
       "U+0000 (NUL)"},
      {"{\"Checks\":[{\"Interval\":60\0}]}"s,
       "json: invalid document: parse error at line 1, column 26: syntax error - invalid character "
       "U+0000 (NUL)"},
      // Inside a literal, and inside a string, where the reader's own words say it.
      {"nu\0ll"s,
       "json: invalid document: parse error at line 1, column 3: syntax error - invalid character "
       "U+0000 (NUL)"},
      {"{\"Name\":\"n\0w\"}"s,
       "json: invalid document: parse error at line 1, column 11: syntax error while parsing value "
       "- "
       "invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: "
       "'\"n<U+0000>'"},
      // An earlier fault is the one reported; an escaped quote does not end a string.
      {"{\"Name\":new}\0"s,
       "json: invalid document: parse error at line 1, column 10: syntax error while parsing value "
       "- "
       "invalid literal; last read: '\"Name\":ne'"},
      {"{\"Name\":\"a\\\"\0\"}"s,
       "json: invalid document: parse error at line 1, column 13: syntax error while parsing value "
       "- "
       "invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: "
       "'\"a\\\"<U+0000>'"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b.doc));
    AgentConfig config = Previous();
    // The whole message is compared, so the line and column of each NUL are fixed by these cases.
    EXPECT_EQ(DecodeAgentConfig(b.doc, &config).message(), b.error);
    EXPECT_EQ(Text(config), kPreviousText);
  }

  // Whitespace after the document is fine; an escaped NUL inside a string is a character.
  AgentConfig config = Previous();
  ASSERT_TRUE(DecodeAgentConfig("{\"Name\":\"a\\u0000b\"} \t\r\n", &config).ok());
  EXPECT_EQ(config.Name, "a\0b"s);
}

// Builds the inner text wrapped in depth copies of open and close. For example, depth 3 with "["
// and "]" around an empty inner text gives "[[[]]]", and the reserve call sizes the buffer at 3 ×
// (1 + 1) + 0 = 6.
std::string Nested(size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Each nested document is 100000 levels deep.
TEST(DecodeTest, HostileDocumentsGetErrorsNotCrashes) {
  constexpr size_t kDeep = 100000;
  const std::string arrays = Nested(kDeep, "[", "", "]");
  const std::string objects = Nested(kDeep, "{\"a\":", "null", "}");

  // Deep values under unknown keys are skipped.
  AgentConfig config;
  Error err = DecodeAgentConfig(
      R"({"Colour":)" + arrays + R"(,"Extra":)" + objects + R"(,"Name":"n"})", &config);
  // The deep arrays and objects sit under unknown keys, so decoding succeeds and the later Name is
  // applied.
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(config.Name, "n");

  // Deep values of the wrong kind are skipped too, and reported.
  config = AgentConfig{};
  err = DecodeAgentConfig(R"({"Name":)" + arrays + R"(,"Checks":[{"Name":)" + objects + "}]}",
                          &config);
  // The error names only the value's kind, and the Checks member after it is still decoded into
  // one element.
  EXPECT_EQ(err.message(), "json: cannot unmarshal array into AgentConfig.Name of type text");
  EXPECT_EQ(config.Checks.size(), 1u);

  // A deep array as the whole document fails on its kind alone.
  EXPECT_EQ(DecodeAgentConfig(arrays, &config).message(),
            "json: cannot unmarshal array into AgentConfig");

  // Unbalanced nesting is not JSON.
  err = DecodeAgentConfig(std::string(kDeep, '['), &config);
  // The opening brackets are never closed, so the input is rejected as invalid JSON.
  EXPECT_EQ(err.message().rfind("json: invalid document", 0), 0u) << err.message();

  // A huge text is read whole; error messages do not repeat huge input.
  const std::string huge(1 << 20, 'x');
  config = AgentConfig{};
  err = DecodeAgentConfig(R"({"Name":")" + huge + "\"}", &config);
  EXPECT_TRUE(err.ok()) << err.message();
  // The 1 << 20 = 1048576 byte text arrives complete.
  EXPECT_EQ(config.Name.size(), huge.size());
  err = DecodeAgentConfig(R"({"Name":")" + huge, &config);
  ASSERT_FALSE(err.ok());
  // In both failures, one from an unterminated text and one from a wrong-kind value under a huge
  // key, the message stays under 1000 bytes.
  EXPECT_LT(err.message().size(), 1000u);
  err = DecodeAgentConfig(R"({"Checks":[{"Parameters":{")" + huge + R"(":true}}]})", &config);
  ASSERT_FALSE(err.ok());
  EXPECT_LT(err.message().size(), 1000u);
}

// Only the time and status vary between cases; the three identifiers are fixed.
CheckResult Result(std::string_view time, CheckStatus status) {
  CheckResult r;
  r.SubjectID = U(kS);
  r.CheckID = U(kA);
  r.ID = U(kB);
  r.Time = T(time);
  r.Status = status;
  return r;
}

TEST(EncodeTest, ExactBytes) {
  std::string json;
  ASSERT_TRUE(EncodeCheckResult(Result("2016-09-01T12:00:00Z", CheckStatus::OK), &json).ok());
  // The keys appear in a fixed order with no spaces. The OK status is written as the number 1.
  EXPECT_EQ(
      json,
      R"({"SubjectID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
      R"("CheckID":"00000000-0000-0000-0000-00000000000a",)"
      R"("ID":"00000000-0000-0000-0000-00000000000b","Time":"2016-09-01T12:00:00Z","Status":1})");
}

TEST(EncodeTest, TimeAndStatusForms) {
  struct Case {
    const char* time;
    CheckStatus status;
    const char* tail;
  };
  // Fractions keep only the digits they need, for example .5 and .000000001. A +00:00 offset is
  // written as Z. A status outside the named values is written as its number.
  const Case cases[] = {
      {"2016-09-01T12:00:00.5Z", CheckStatus::Critical,
       R"("Time":"2016-09-01T12:00:00.5Z","Status":3})"},
      {"2016-09-01T14:00:00.000000001+02:00", CheckStatus::Failed,
       R"("Time":"2016-09-01T14:00:00.000000001+02:00","Status":-1})"},
      {"2016-09-01T12:00:00+00:00", static_cast<CheckStatus>(9),
       R"("Time":"2016-09-01T12:00:00Z","Status":9})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    std::string json;
    ASSERT_TRUE(EncodeCheckResult(Result(c.time, c.status), &json).ok());
    // Only the tail holding Time and Status is compared. The size check keeps substr's start
    // position from going below zero.
    ASSERT_GT(json.size(), std::string(c.tail).size());
    EXPECT_EQ(json.substr(json.size() - std::string(c.tail).size()), c.tail) << json;
  }
}

TEST(EncodeTest, YearOutsideFourDigitsFails) {
  CheckResult r = Result("9999-12-31T23:59:59Z", CheckStatus::OK);
  // One second past the last second of 9999 moves the time into year 10000, which has five digits.
  r.Time = platform::Add(r.Time, platform::kSecond);
  std::string json = "untouched";
  Error err = EncodeCheckResult(r, &json);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("year outside of range"), std::string::npos) << err.message();
  // On failure the output string keeps its earlier content.
  EXPECT_EQ(json, "untouched");
}

}  // namespace
}  // namespace vantorel::shared::model
