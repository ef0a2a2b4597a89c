// The checks that measure the host: processor use (syschecks), memory and disk use
// (checkhandler), against fixture figures and the real host.
#include "agent/checks/syschecks.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/checks/check.hpp"
#include "agent/checks/checkhandler.hpp"
#include "platform/log.hpp"
#include "platform/sysstats.hpp"
#include "testing/fake_sysstats.hpp"
#include "testing/log_capture.hpp"
#include "testing/proc.hpp"
#include "testing/process.hpp"

namespace vantorel::agent::checks {
namespace {

using ::vantorel::testing::MeminfoKB;
using ::vantorel::testing::ReadWholeFile;

using platform::CPUTimes;
using platform::Error;
using platform::FilesystemFigures;
using platform::MemoryFigures;
using platform::SwapFigures;
using shared::model::CheckStatus;
using shared::model::CheckType;
using testing::FakeSysStats;
using namespace std::chrono_literals;

// Binary units for building fixture figures. The expected lines print them through sizeText as MiB
// and GiB: 16 * kGiB appears as "16.0GiB" and 1000 * kMiB as "1000MiB".
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// The entries of a capture that begin with prefix.
std::vector<std::string> LinesStartingWith(const testing::LogCapture& log,
                                           const std::string& prefix) {
  // rfind with position 0 can only match at the start, so this is a prefix test that never scans
  // the rest of an entry. Entries come back in the order the capture holds them.
  std::vector<std::string> out;
  for (const std::string& e : log.Entries()) {
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

// What every table below checks of one outcome: the status, the error (nullptr: none) and the
// figures line (nullptr: none written).
struct Want {
  CheckStatus status;
  // Compared by message text only, so a case can name the exact wording that parseThreshold or a
  // reader produces.
  const char* err;
  // The one log line expected from the kind's prefix. Every kind writes at most one figures line
  // per run.
  const char* line;
};

// Checks status, error and line together. SCOPED_TRACE puts the case name on every failure, since
// the tables run many cases through one loop.
void ExpectOutcome(const char* name, const CheckOutcome& got, const Want& want,
                   const std::vector<std::string>& lines) {
  SCOPED_TRACE(name);
  EXPECT_EQ(got.status, want.status);
  if (want.err == nullptr) {
    EXPECT_TRUE(got.err.ok()) << got.err.message();
  } else {
    EXPECT_EQ(got.err.message(), want.err);
  }
  if (want.line == nullptr) {
    // gtest builds the text after << only when the expectation fails, so front() is read only when
    // lines is not empty.
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{want.line});
  }
}

// ---- Thresholds ----

TEST(ParseThreshold, AcceptsDecimalTextOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;  // nullopt: an error
  };
  // Worked cases for the grammar. "5." and ".5" pass because digits on either side of the point
  // count. "." and "+" have no digits and fail. "1e" has an exponent without digits. "0x10" stops
  // after "0" with text left over. "1e999" fits the grammar but from_chars reports it out of
  // range.
  const Case cases[] = {
      {"90", 90},
      {"+5", 5},
      {"-1", -1},
      {"1.5", 1.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e2", 100},
      {"2.5E-1", 0.25},
      {"0", 0},
      {"007", 7},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"abc", std::nullopt},
      {"5%", std::nullopt},
      {"12abc", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"--5", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"1,5", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const Case& c : cases) {
    // The sentinel shows that a rejected text leaves *out untouched. parseThreshold writes it only
    // after both the grammar and from_chars accept the text.
    double got = -12345;
    Error err = parseThreshold({{"critical", c.text}}, "critical", &got);
    if (c.want.has_value()) {
      EXPECT_TRUE(err.ok()) << c.text << ": " << err.message();
      EXPECT_EQ(got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(err.ok()) << c.text;
      EXPECT_EQ(got, -12345) << c.text;
    }
  }
}

TEST(ParseThreshold, ErrorsNameTheKey) {
  double v = 0;
  // %q quotes both the key and the text, so an empty or blank threshold still shows in the message
  // as "".
  EXPECT_EQ(parseThreshold({}, "warning", &v).message(), "missing threshold \"warning\"");
  EXPECT_EQ(parseThreshold({{"warning", "9o"}}, "warning", &v).message(),
            "threshold \"warning\": \"9o\" is not a decimal number");
  EXPECT_EQ(parseThreshold({{"warning", "1e999"}}, "warning", &v).message(),
            "threshold \"warning\": \"1e999\" is out of range");
}

// ---- Processor use ----

// A reading after base in which deltaIdle of deltaTotal ticks went to idle.
CPUTimes Advanced(const CPUTimes& base, int64_t deltaIdle, int64_t deltaTotal) {
  // Ticks[3] is the idle time, the same index ReadStat treats as idle. The rest of deltaTotal goes
  // to Ticks[0], so the sum grows by exactly deltaTotal. A negative deltaIdle wraps when cast,
  // which moves the idle counter back modulo 2^64. For example, -5 and 100 take idle from 1000 to
  // 995 and Ticks[0] up by 105.
  CPUTimes t = base;
  t.Ticks[3] += static_cast<uint64_t>(deltaIdle);
  t.Ticks[0] += static_cast<uint64_t>(deltaTotal - deltaIdle);
  return t;
}

TEST(LoadCheck, JudgesTheUseBetweenTwoReadings) {
  struct Case {
    const char* name;
    int64_t deltaIdle;
    int64_t deltaTotal;
    Params params;
    Want want;
  };
  // Traces, with use = (1 − Δidle/Δtotal) × 100. 9000/10000 gives 10%: above warning 5, not above
  // critical 90. 7500/10000 gives exactly 25, which exceeds neither 25. In 0/0 both deltas are 0,
  // so use is NaN and neither 0 nor -1 fires. -5/100 gives 105, clamped to 100: not above 100,
  // above 99.
  const Case cases[] = {
      {"warning fires",
       9000,
       10000,
       {{"critical", "90"}, {"warning", "5"}},
       {CheckStatus::Warning, nullptr, "CPU: 9000 idle, 10000 total, 10.0% used"}},
      {"critical fires, warning not needed",
       9000,
       10000,
       {{"critical", "8"}},
       {CheckStatus::Critical, nullptr, "CPU: 9000 idle, 10000 total, 10.0% used"}},
      {"equal fires nothing",
       7500,
       10000,
       {{"critical", "25"}, {"warning", "25"}},
       {CheckStatus::OK, nullptr, "CPU: 7500 idle, 10000 total, 25.0% used"}},
      {"no critical, even at low use",
       9900,
       10000,
       {{"warning", "50"}},
       {CheckStatus::Failed, "missing threshold \"critical\"",
        "CPU: 9900 idle, 10000 total, 1.0% used"}},
      {"critical does not parse",
       9000,
       10000,
       {{"critical", "9o"}, {"warning", "5"}},
       {CheckStatus::Failed, "threshold \"critical\": \"9o\" is not a decimal number",
        "CPU: 9000 idle, 10000 total, 10.0% used"}},
      {"no warning when its test is reached",
       9000,
       10000,
       {{"critical", "90"}},
       {CheckStatus::Failed, "missing threshold \"warning\"",
        "CPU: 9000 idle, 10000 total, 10.0% used"}},
      {"counters stood still",
       0,
       0,
       {{"critical", "0"}, {"warning", "-1"}},
       {CheckStatus::OK, nullptr, "CPU: 0 idle, 0 total, NaN% used"}},
      {"idle dipped: use held at 100",
       -5,
       100,
       {{"critical", "100"}, {"warning", "99"}},
       {CheckStatus::Warning, nullptr, "CPU: -5 idle, 100 total, 100.0% used"}},
  };
  for (const Case& c : cases) {
    FakeSysStats stats;
    CPUTimes base;
    // A non-zero base shows the check logs differences, not the counters. After 9000 more idle
    // ticks the counter reads 10000, yet the line says 9000.
    base.Ticks.fill(1000);
    stats.QueueCPU(base);
    // Two queued readings serve as the before and the after of one run.
    stats.QueueCPU(Advanced(base, c.deltaIdle, c.deltaTotal));
    testing::LogCapture log;
    CheckOutcome got = loadCheck(platform::Uuid(), c.params, stats);
    ExpectOutcome(c.name, got, c.want, LinesStartingWith(log, "CPU:"));
    // Threshold failures still show two reads and one pause. The readings and the figures line
    // come before any threshold is parsed.
    EXPECT_EQ(stats.CPUReads(), 2) << c.name;
    EXPECT_EQ(stats.Pauses(), std::vector<platform::Duration>{kCPUSampleInterval}) << c.name;
  }
  // Pins the sample span the tables above rely on.
  EXPECT_EQ(kCPUSampleInterval, platform::kSecond);
}

TEST(LoadCheck, AFailedReadingIsFailedWithoutError) {
  // When the first reading fails, loadCheck returns before pausing and reads once. When the second
  // fails, it has read twice. Either way the reader's message goes to the log, the status is
  // Failed, the error is ok, and no figures line is written.
  for (bool failFirst : {true, false}) {
    SCOPED_TRACE(failFirst ? "first reading fails" : "second reading fails");
    FakeSysStats stats;
    CPUTimes base;
    if (!failFirst) stats.QueueCPU(base);
    stats.QueueCPU(base, Error::New("/proc/stat: cpu line holds 7 processor times, want 8"));
    testing::LogCapture log;
    CheckOutcome got = loadCheck(platform::Uuid(), {{"critical", "90"}, {"warning", "80"}}, stats);
    EXPECT_EQ(got.status, CheckStatus::Failed);
    EXPECT_TRUE(got.err.ok()) << got.err.message();
    EXPECT_TRUE(LinesStartingWith(log, "CPU:").empty());
    EXPECT_TRUE(log.Contains("/proc/stat: cpu line holds 7 processor times, want 8"));
    EXPECT_EQ(stats.CPUReads(), failFirst ? 1 : 2);
  }
}

TEST(LoadCheck, ReadsFixtureFilesThroughTheProductionReader) {
  char dirTemplate[] = "/tmp/syschecks-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so dirTemplate then names the directory it made.
  // RemoveDir deletes it on every exit, including an ASSERT that returns early.
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeDir{dirTemplate};
  const std::string path = std::string(dirTemplate) + "/stat";
  // Worked figures from the first eight times: 100+0+100+800 = 1000 total with 800 idle. The
  // rewritten line below gives 130+0+170+900 = 1200 with 900 idle. So Δidle is 100 and Δtotal is
  // 200, which is 50%: above warning 40, below critical 60.
  std::ofstream(path) << "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8\n";
  platform::ProcSysStats::Options opts;
  opts.stat = path;
  // The pause is where the counters move: the second reading sees the rewritten file.
  opts.pause = [&](platform::Duration) {
    // Truncating replaces the whole file, so the second reading sees only the new aggregate line.
    std::ofstream(path, std::ios::trunc) << "cpu  130 0 170 900 0 0 0 0 0 0\n";
  };
  platform::ProcSysStats stats(opts);
  testing::LogCapture log;
  CheckOutcome got = loadCheck(platform::Uuid(), {{"critical", "60"}, {"warning", "40"}}, stats);
  EXPECT_EQ(got.status, CheckStatus::Warning);
  EXPECT_TRUE(got.err.ok());
  EXPECT_EQ(LinesStartingWith(log, "CPU:"),
            std::vector<std::string>{"CPU: 100 idle, 200 total, 50.0% used"});

  // A kernel without steal time writes seven numbers: the second reading fails.
  opts.pause = [&](platform::Duration) {
    // Seven times make the second reading fail. The message names the path given in opts.stat, and
    // loadCheck reports Failed with no error.
    std::ofstream(path, std::ios::trunc) << "cpu  1 2 3 4 5 6 7\n";
  };
  platform::ProcSysStats shortLine(opts);
  got = loadCheck(platform::Uuid(), {{"critical", "60"}, {"warning", "40"}}, shortLine);
  EXPECT_EQ(got.status, CheckStatus::Failed);
  EXPECT_TRUE(got.err.ok());
  EXPECT_TRUE(log.Contains(path + ": cpu line holds 7 processor times, want 8"));
}

// ---- Memory use ----

constexpr MemoryFigures kMem75{16 * kGiB, 1 * kGiB, true, 4 * kGiB, 0, 0};       // 12 of 16 GiB
// With the third field true, used memory is the first field less the fourth: 1000 − 150 = 850 MiB,
// logged as 85.0%.
constexpr MemoryFigures kMem85{1000 * kMiB, 10 * kMiB, true, 150 * kMiB, 0, 0};  // 850 of 1000
constexpr MemoryFigures kMem95{1000 * kMiB, 10 * kMiB, true, 50 * kMiB, 0, 0};   // 950 of 1000
// A zero swap total makes the swap share NaN. It prints as "NaN%" and fires no swap threshold, not
// even -1.
constexpr SwapFigures kNoSwap{0, 0};
constexpr SwapFigures kSwap50{2 * kGiB, 1 * kGiB};
// sizeText keeps 3 significant digits: 12.0GiB, 1.00GiB, 850MiB.
constexpr const char* kLine75NoSwap = "Memory: 12.0GiB/16.0GiB (75.0%), Swap: 0B/0B (NaN%)";
constexpr const char* kLine75Swap50 =
    "Memory: 12.0GiB/16.0GiB (75.0%), Swap: 1.00GiB/2.00GiB (50.0%)";
constexpr const char* kLine85Swap50 =
    "Memory: 850MiB/1000MiB (85.0%), Swap: 1.00GiB/2.00GiB (50.0%)";

TEST(MemCheck, LogsFiguresAndTestsThresholdsInOrder) {
  struct Case {
    const char* name;
    MemoryFigures mem;
    SwapFigures swap;
    Params params;
    Want want;
  };
  // Each of the four thresholds is optional. They are tested in order: used crit, used warn, swap
  // crit, swap warn. The first that fires ends the run, so a bad text after it is never parsed, as
  // in "bad threshold never reached". With the third field false, used is 1000 − 100 − 50 − 250 =
  // 600 MiB, so the last two fields are not counted as used.
  const Case cases[] = {
      {"host without swap: swap thresholds never fire",
       kMem75,
       kNoSwap,
       {{"swapcrit", "0"}, {"swapwarn", "-1"}},
       {CheckStatus::OK, nullptr, kLine75NoSwap}},
      {"no thresholds", kMem75, kSwap50, {}, {CheckStatus::OK, nullptr, kLine75Swap50}},
      {"usedwarn alone",
       kMem85,
       kNoSwap,
       {{"usedwarn", "80"}},
       {CheckStatus::Warning, nullptr, "Memory: 850MiB/1000MiB (85.0%), Swap: 0B/0B (NaN%)"}},
      {"usedcrit before usedwarn",
       kMem95,
       kNoSwap,
       {{"usedwarn", "80"}, {"usedcrit", "90"}},
       {CheckStatus::Critical, nullptr, "Memory: 950MiB/1000MiB (95.0%), Swap: 0B/0B (NaN%)"}},
      {"memory tested before swap",
       kMem85,
       kSwap50,
       {{"usedwarn", "80"}, {"swapcrit", "10"}},
       {CheckStatus::Warning, nullptr, kLine85Swap50}},
      {"swapcrit fires",
       kMem75,
       kSwap50,
       {{"usedwarn", "80"}, {"swapcrit", "49.9"}},
       {CheckStatus::Critical, nullptr, kLine75Swap50}},
      {"swapwarn fires",
       kMem75,
       kSwap50,
       {{"swapcrit", "60"}, {"swapwarn", "40"}},
       {CheckStatus::Warning, nullptr, kLine75Swap50}},
      {"equal fires nothing",
       kMem75,
       kSwap50,
       {{"usedcrit", "75"}, {"usedwarn", "75"}, {"swapcrit", "50"}, {"swapwarn", "50"}},
       {CheckStatus::OK, nullptr, kLine75Swap50}},
      {"bad threshold after the line",
       kMem75,
       kNoSwap,
       {{"usedcrit", "high"}},
       {CheckStatus::Failed, "threshold \"usedcrit\": \"high\" is not a decimal number",
        kLine75NoSwap}},
      {"empty threshold",
       kMem75,
       kNoSwap,
       {{"usedcrit", "90"}, {"usedwarn", ""}},
       {CheckStatus::Failed, "threshold \"usedwarn\": \"\" is not a decimal number",
        kLine75NoSwap}},
      {"bad threshold never reached",
       kMem95,
       kNoSwap,
       {{"usedcrit", "90"}, {"swapwarn", "x"}},
       {CheckStatus::Critical, nullptr, "Memory: 950MiB/1000MiB (95.0%), Swap: 0B/0B (NaN%)"}},
      {"page cache is not used memory",
       {1000 * kMiB, 100 * kMiB, false, 0, 50 * kMiB, 250 * kMiB},
       kNoSwap,
       {{"usedwarn", "59.9"}},
       {CheckStatus::Warning, nullptr, "Memory: 600MiB/1000MiB (60.0%), Swap: 0B/0B (NaN%)"}},
  };
  for (const Case& c : cases) {
    FakeSysStats stats;
    stats.SetMemory(c.mem);
    stats.SetSwap(c.swap);
    testing::LogCapture log;
    CheckOutcome got = memCheck(platform::Uuid(), c.params, stats);
    ExpectOutcome(c.name, got, c.want, LinesStartingWith(log, "Memory:"));
  }
}

// Unlike loadCheck, a memory or swap reading that fails returns the reader's error itself with
// Failed. No figures line is written because both readings come before it.
TEST(MemCheck, AFailedReadingIsAnError) {
  for (bool memoryFails : {true, false}) {
    SCOPED_TRACE(memoryFails ? "memory" : "swap");
    FakeSysStats stats;
    Error readErr = Error::New("/proc/meminfo: no SwapFree line");
    stats.SetMemory(kMem75, memoryFails ? readErr : Error());
    stats.SetSwap(kNoSwap, memoryFails ? Error() : readErr);
    testing::LogCapture log;
    CheckOutcome got = memCheck(platform::Uuid(), {{"usedwarn", "1"}}, stats);
    EXPECT_EQ(got.status, CheckStatus::Failed);
    EXPECT_EQ(got.err, readErr);
    EXPECT_TRUE(LinesStartingWith(log, "Memory:").empty());
  }
}

// ---- Disk use ----

// Used and available space in whole MiB, nothing reserved.
FilesystemFigures DiskMiB(uint64_t usedMiB, uint64_t availMiB) {
  // The figures are in KiB, with free and available equal. DiskMiB(56, 44) is 102400 KiB total,
  // logged as 100MiB.
  return FilesystemFigures{(usedMiB + availMiB) * 1024, availMiB * 1024, availMiB * 1024};
}

TEST(DiskCheck, LogsFiguresAndJudgesTheWholePercent) {
  // Worked figures: 48828124 KiB total is 46.6GiB. Used, the total less 28000000 free, is 20828124
  // KiB, shown as 19.9GiB. Against used plus 25600000 available, that is 44.86%, rounded up to the
  // whole 45 that the thresholds are judged on.
  const FilesystemFigures kStated{48828124, 28000000, 25600000};
  struct Case {
    const char* name;
    FilesystemFigures fs;
    Params params;
    Want want;
  };
  // Further traces. 1 of 1000 MiB is 0.1%, which rounds up to 1: above 0.5, not above 1. 500 KiB
  // used counts as no whole MiB, so it gives 0%: above -0.5, not above 0. Exactly 56 and exactly
  // 57 must not exceed a threshold equal to them.
  const Case cases[] = {
      {"worked figures",
       kStated,
       {{"filesystem", "/"}, {"critical", "90"}, {"warning", "80"}},
       {CheckStatus::OK, nullptr, "/: 19.9GiB/46.6GiB (45.0%)"}},
      {"warning fires",
       kStated,
       {{"filesystem", "/"}, {"critical", "90"}, {"warning", "44.9"}},
       {CheckStatus::Warning, nullptr, "/: 19.9GiB/46.6GiB (45.0%)"}},
      {"critical fires",
       kStated,
       {{"filesystem", "/"}, {"critical", "44"}, {"warning", "80"}},
       {CheckStatus::Critical, nullptr, "/: 19.9GiB/46.6GiB (45.0%)"}},
      {"56% does not exceed 56",
       DiskMiB(56, 44),
       {{"filesystem", "/"}, {"critical", "56"}, {"warning", "55"}},
       {CheckStatus::Warning, nullptr, "/: 56.0MiB/100MiB (56.0%)"}},
      {"57% does not exceed 57",
       DiskMiB(57, 43),
       {{"filesystem", "/"}, {"critical", "57"}, {"warning", "57"}},
       {CheckStatus::OK, nullptr, "/: 57.0MiB/100MiB (57.0%)"}},
      {"a fraction of a percent rounds up",
       DiskMiB(1, 999),
       {{"filesystem", "/var"}, {"critical", "1"}, {"warning", "0.5"}},
       {CheckStatus::Warning, nullptr, "/var: 1.00MiB/1000MiB (1.0%)"}},
      {"under one MiB used and available",
       FilesystemFigures{1500, 1000, 1000},
       {{"filesystem", "/small"}, {"critical", "0"}, {"warning", "-0.5"}},
       {CheckStatus::Warning, nullptr, "/small: 500KiB/1.46MiB (0.0%)"}},
  };
  for (const Case& c : cases) {
    FakeSysStats stats;
    stats.SetFilesystem(c.fs);
    testing::LogCapture log;
    CheckOutcome got = diskCheck(platform::Uuid(), c.params, stats);
    // The reader must be asked once, for the path in "filesystem", and the figures line begins
    // with that path.
    ExpectOutcome(c.name, got, c.want, LinesStartingWith(log, c.params.at("filesystem") + ":"));
    EXPECT_EQ(stats.FilesystemPaths(), std::vector<std::string>{c.params.at("filesystem")})
        << c.name;
  }
}

// The disk kind parses critical and then warning before it reads anything. So a missing warning
// fails even where critical would fire, unlike loadCheck. A bad critical is reported ahead of a
// bad warning.
TEST(DiskCheck, ThresholdErrorsComeBeforeMeasuring) {
  struct Case {
    const char* name;
    Params params;
    const char* err;
  };
  const Case cases[] = {
      {"no warning, though critical would fire",
       {{"filesystem", "/"}, {"critical", "1"}},
       "missing threshold \"warning\""},
      {"no critical", {{"filesystem", "/"}, {"warning", "1"}}, "missing threshold \"critical\""},
      {"critical does not parse",
       {{"filesystem", "/"}, {"critical", "ninety"}, {"warning", "x"}},
       "threshold \"critical\": \"ninety\" is not a decimal number"},
      {"warning does not parse",
       {{"filesystem", "/"}, {"critical", "90"}, {"warning", "80%"}},
       "threshold \"warning\": \"80%\" is not a decimal number"},
  };
  for (const Case& c : cases) {
    FakeSysStats stats;
    stats.SetFilesystem(DiskMiB(99, 1));
    testing::LogCapture log;
    CheckOutcome got = diskCheck(platform::Uuid(), c.params, stats);
    ExpectOutcome(c.name, got, Want{CheckStatus::Failed, c.err, nullptr},
                  LinesStartingWith(log, "/:"));
    // No path asked for proves the thresholds were judged before any measuring.
    EXPECT_TRUE(stats.FilesystemPaths().empty()) << c.name;
  }
}

TEST(DiskCheck, AFailedReadingIsAnError) {
  FakeSysStats stats;
  Error readErr = Error::New("statfs \"/gone\": No such file or directory");
  // The reader's error comes back unchanged as the outcome's error.
  stats.SetFilesystem({}, readErr);
  CheckOutcome got = diskCheck(
      platform::Uuid(), {{"filesystem", "/gone"}, {"critical", "90"}, {"warning", "80"}}, stats);
  EXPECT_EQ(got.status, CheckStatus::Failed);
  EXPECT_EQ(got.err, readErr);

  // Without "filesystem" the real reader is asked for the empty path, which it refuses.
  got = diskCheck(platform::Uuid(), {{"critical", "90"}, {"warning", "80"}});
  EXPECT_EQ(got.status, CheckStatus::Failed);
  EXPECT_EQ(got.err.message(), "statfs \"\": No such file or directory");
}

// ---- The real host ----

// The idle time and the sum of the first eight times of the aggregate line, read without the
// reader.
struct Stat {
  uint64_t idle = 0;
  uint64_t total = 0;
};
// Reads the first eight times of the aggregate line, the same count the reader requires, with the
// fourth as idle. good() fails if a number is missing or malformed.
Stat ReadStat() {
  std::istringstream in(ReadWholeFile("/proc/stat"));
  std::string label;
  in >> label;
  EXPECT_EQ(label, "cpu");
  Stat s;
  for (int i = 0; i < 8; ++i) {
    uint64_t v = 0;
    in >> v;
    if (i == 3) s.idle = v;
    s.total += v;
  }
  EXPECT_TRUE(in.good());
  return s;
}

TEST(RealHost, MemoryLineMatchesProcMeminfo) {
  testing::LogCapture log;
  // With no thresholds, nothing can fire, so a healthy read must give OK.
  CheckOutcome got = memCheck(platform::Uuid(), {});
  const std::string meminfo = ReadWholeFile("/proc/meminfo");
  EXPECT_EQ(got.status, CheckStatus::OK);
  ASSERT_TRUE(got.err.ok()) << got.err.message();
  std::vector<std::string> lines = LinesStartingWith(log, "Memory:");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  const std::regex re(R"(^Memory: (\S+)/(\S+) \((\S+)%\), Swap: (\S+)/(\S+) \((\S+)%\)$)");
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];

  const uint64_t total = MeminfoKB(meminfo, "MemTotal");
  const uint64_t swapTotal = MeminfoKB(meminfo, "SwapTotal");
  // The totals must match exactly through sizeText, since the kind shows them the same way.
  // /proc/meminfo counts in KiB, so they are multiplied by 1024 to get bytes.
  EXPECT_EQ(m[2].str(), sizeText(total * 1024));
  EXPECT_EQ(m[5].str(), sizeText(swapTotal * 1024));
  // Use moves between the two readings; a few points of margin.
  const double used = 100.0 * (total - MeminfoKB(meminfo, "MemAvailable")) / total;
  EXPECT_NEAR(std::stod(m[3].str()), used, 5.0);
  if (swapTotal == 0) {
    EXPECT_EQ(m[6].str(), "NaN");
    EXPECT_EQ(m[4].str(), "0B");
  }
}

TEST(RealHost, DiskLineMatchesDf) {
  testing::LogCapture log;
  CheckOutcome got =
      diskCheck(platform::Uuid(), {{"filesystem", "/"}, {"critical", "101"}, {"warning", "101"}});
  // -P gives one line per filesystem in a fixed column order. -k sets 1024-byte blocks, matching
  // the KiB figures.
  auto [df, err] = vantorel::testing::ChildProcess::Start("/usr/bin/df", {"-P", "-k", "/"});
  ASSERT_TRUE(err.ok()) << err.message();
  std::optional<vantorel::testing::ExitStatus> status = df->WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->code, 0) << df->Stderr();

  ASSERT_TRUE(got.err.ok()) << got.err.message();
  EXPECT_EQ(got.status, CheckStatus::OK);
  std::vector<std::string> lines = LinesStartingWith(log, "/:");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(^/: (\S+)/(\S+) \((\d+)\.0%\)$)")))
      << lines[0];

  // "Filesystem 1024-blocks Used Available Capacity Mounted on", then the figures.
  std::istringstream out(df->Stdout());
  std::string header;
  std::getline(out, header);
  std::string device, capacity;
  uint64_t blocks = 0, used = 0, avail = 0;
  ASSERT_TRUE(out >> device >> blocks >> used >> avail >> capacity) << df->Stdout();
  EXPECT_EQ(m[2].str(), sizeText(blocks * 1024));
  // df rounds up over KiB, the check over whole MiB; the filesystem may change in between.
  EXPECT_NEAR(std::stoi(m[3].str()), std::stoi(capacity), 1);
}

TEST(RealHost, ProcessorReadingsFallBetweenTwoOuterReadings) {
  const Stat before = ReadStat();
  testing::LogCapture log;
  // Use is clamped to 100, so thresholds of 101 never fire and only a failed reading could change
  // the status.
  CheckOutcome got = loadCheck(platform::Uuid(), {{"critical", "101"}, {"warning", "101"}});
  const Stat after = ReadStat();
  EXPECT_EQ(got.status, CheckStatus::OK);
  EXPECT_TRUE(got.err.ok());
  std::vector<std::string> lines = LinesStartingWith(log, "CPU:");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"(^CPU: (\d+) idle, (\d+) total, (\d+\.\d)% used$)")))
      << lines[0];
  const uint64_t idle = std::stoull(m[1].str());
  const uint64_t total = std::stoull(m[2].str());
  EXPECT_GT(total, 0u);
  // The check's two readings are taken between the two outer ones, so its deltas cannot exceed
  // theirs. Each counter only grows over the span.
  EXPECT_LE(total, after.total - before.total);
  EXPECT_LE(idle, after.idle - before.idle);
  EXPECT_LE(idle, total);
}

// ---- Through the dispatch ----

TEST(Dispatch, EachKindRunsOnTheRealHost) {
  struct Case {
    CheckType type;
    Params params;
    CheckStatus want;
    const char* linePrefix;
  };
  // Thresholds that no real figure can meet decide the status, so the kind itself must have run.
  const Case cases[] = {
      {CheckType::Memory,
       {{"usedcrit", "101"}, {"usedwarn", "-1"}},
       CheckStatus::Warning,
       "Memory: "},
      {CheckType::CPU, {{"critical", "-1"}, {"warning", "101"}}, CheckStatus::Critical, "CPU: "},
      {CheckType::Disk,
       {{"filesystem", "/"}, {"critical", "101"}, {"warning", "-1"}},
       CheckStatus::Warning,
       "/: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shared::model::String(c.type));
    checkConfig config;
    config.Check.Name = "sys";
    config.Check.Type = c.type;
    config.Check.Parameters = c.params;
    config.Active = true;
    testing::LogCapture log;
    // Execute goes through the dispatch table, so the CPU case runs the form of loadCheck that
    // reads the process-wide reader and pauses for the full sample interval.
    CheckOutcome got = Execute(config);
    EXPECT_TRUE(got.err.ok()) << got.err.message();
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(LinesStartingWith(log, c.linePrefix).size(), 1u);
  }
}

}  // namespace
}  // namespace vantorel::agent::checks
