/*
 * Tests reading files against the size cap and against file kinds, the stability and marking of
 * NameUuid, and which check fields FillCheckDefaults fills. Files live in a fresh temporary
 * directory that is removed when each test ends.
 */
#include "shared/configfile/configfile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/fd.hpp"

namespace vantorel::shared::configfile {
namespace {

using platform::Time;
using platform::Uuid;
using shared::model::AgentConfig;
using shared::model::Check;

// A directory made by mkdtemp, which replaces XXXXXX with unique characters; the destructor
// removes it with everything inside.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "configfile-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing from a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file of the given size, made sparse so that a large one costs no disk.
void MakeFile(const std::string& path, int64_t size) {
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // An ASSERT in a void helper only returns from the helper; the calling test carries on.
  ASSERT_GE(fd.get(), 0);
  // Extending a file with ftruncate writes no data blocks, so even the file of kMaxFileSize + 1
  // bytes stays cheap.
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

TEST(ReadConfigFileTest, ReadsRegularFilesUpToTheLimitOnly) {
  TempDir dir;
  std::ofstream(dir.Path("small.json")) << R"({"Checks":[]})";
  MakeFile(dir.Path("limit"), kMaxFileSize);
  MakeFile(dir.Path("over"), kMaxFileSize + 1);
  // A FIFO with no writer: a blocking read-only open would hang here.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string want_error;  // empty: read
    size_t want_size;
  };
  // small.json holds the 13 bytes of {"Checks":[]}, and the limit, 16 << 20, appears as 16777216
  // in the message.
  const Case cases[] = {
      {"small.json", "", 13},
      {"limit", "", static_cast<size_t>(kMaxFileSize)},
      {"over", "larger than 16777216 bytes", 0},
      {"missing", "no such file or directory", 0},
      {".", "not a regular file", 0},
      // No writer: opening must not wait for one.
      {"fifo", "not a regular file", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value that shows failed reads leave the output alone.
    std::string text = "untouched";
    platform::Error err = ReadConfigFile(dir.Path(c.name), &text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(text.size(), c.want_size);
    } else {
      ASSERT_FALSE(err.ok());
      std::string message = err.message();
      // Lowercased so that the errno text matches whatever its capitalisation.
      for (char& ch : message) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(message.find(c.want_error), std::string::npos) << err.message();
      // The caller names the file; the error does not repeat it.
      EXPECT_EQ(err.message().find(dir.Path("")), std::string::npos) << err.message();
      EXPECT_EQ(text, "untouched");
    }
  }
}

TEST(NameUuidTest, StableForTheSameNameAndSpaceAndMarkedAsCustom) {
  const Uuid id = NameUuid("check", "disk-root");
  EXPECT_EQ(NameUuid("check", "disk-root"), id);
  // Identifiers handed out earlier must stay the same in later builds.
  EXPECT_EQ(id.String(), "9238fa39-75d4-822f-a503-0c2a51f136c2");
  // Each differs in one input: the space, one byte of the name, an empty name, and "check/" moved
  // from the name into the space.
  const Uuid others[] = {NameUuid("subject", "disk-root"), NameUuid("check", "disk-roo"),
                         NameUuid("check", ""), NameUuid("", "check/disk-root")};
  for (const Uuid& other : others) EXPECT_NE(other, id) << other.String();
  for (const Uuid& u : others) {
    EXPECT_EQ(u.bytes[6] >> 4, 8) << u.String();       // version 8
    EXPECT_EQ(u.bytes[8] & 0xc0, 0x80) << u.String();  // the RFC variant
  }
}

TEST(FillCheckDefaultsTest, FillsOnlyWhatIsMissingAndKeepsIdentifiersDistinct) {
  // Nanoseconds since the Unix epoch; the test only needs two distinct, nonzero times.
  const Time modified = platform::TimeFromUnixNano(1'800'000'000'000'000'000);
  const Time earlier = platform::TimeFromUnixNano(1'700'000'000'000'000'000);
  AgentConfig config;
  Check given;
  given.Name = "given";
  given.ID = NameUuid("check", "b#2");  // what the second "b" would get: it takes another
  given.Interval = 5;
  given.Modified = earlier;
  Check b;
  b.Name = "b";
  // The given check comes first, yet its ID still diverts the second "b", because
  // FillCheckDefaults collects every ID before generating any.
  config.Checks = {given, b, b, b};

  FillCheckDefaults(&config, modified);

  EXPECT_EQ(config.Checks[0].ID, NameUuid("check", "b#2"));
  EXPECT_EQ(config.Checks[0].Interval, 5);
  EXPECT_EQ(config.Checks[0].Modified, earlier);
  // The first of a name gets the same identifier on every reading of the file.
  EXPECT_EQ(config.Checks[1].ID, NameUuid("check", "b"));
  std::set<Uuid> ids;
  for (const Check& c : config.Checks) ids.insert(c.ID);
  // Four checks, four distinct identifiers, from the keys "b#2", "b", "b#3" and "b#4".
  EXPECT_EQ(ids.size(), config.Checks.size());
  for (size_t i = 1; i < config.Checks.size(); i++) {
    EXPECT_EQ(config.Checks[i].Interval, kDefaultInterval);
    EXPECT_EQ(config.Checks[i].Modified, modified);
  }

  // A second pass changes nothing.
  AgentConfig again = config;
  // A different time here shows that Modified values already set are not overwritten.
  FillCheckDefaults(&again, earlier);
  for (size_t i = 0; i < config.Checks.size(); i++) {
    EXPECT_EQ(again.Checks[i].ID, config.Checks[i].ID);
    EXPECT_EQ(again.Checks[i].Modified, config.Checks[i].Modified);
  }
}

}  // namespace
}  // namespace vantorel::shared::configfile
