/*
 * Tests the system statistics reader at three levels: the meminfo and stat parsers on literal
 * text, the figure structs' derived values on hand-built figures, and ProcSysStats on files it is
 * pointed at. Fixture files go into a private temporary directory, and their paths reach
 * ProcSysStats through its Options, so each test builds its own reader. The real-file tests use
 * SystemStats() and compare its figures with an independent reading of /proc/meminfo or with
 * statvfs, allowing a margin where a figure moves between the two reads. The last test pins how
 * the testing fake hands out queued processor readings.
 */
#include "platform/sysstats.hpp"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_sysstats.hpp"
#include "testing/proc.hpp"

namespace vantorel::platform {
namespace {

using ::vantorel::testing::MeminfoKB;
using ::vantorel::testing::ReadWholeFile;

// A private directory for fixture files, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer;
    // tmpl.data() is one, and it holds the created name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "sysstats-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    // When mkdtemp fails, path_ stays empty; ok() reports that, the destructor skips removal, and
    // every test asserts ok() before writing any file.
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      // The error_code overload makes a failed removal return an error code instead of throwing,
      // so the destructor cannot throw.
      std::filesystem::remove_all(path_, ec);
    }
  }
  // Copying is deleted so that two objects can never remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = Path(name);
    // The stream is a temporary, so the file is flushed and closed before the path is returned.
    // Binary mode writes CR bytes and a missing final newline exactly as given, and trunc lets a
    // test overwrite a file it wrote earlier.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

 private:
  std::string path_;
};

// Besides the memory and swap lines the parser reads, this holds SwapCached and a HugePages_Total
// line with no unit, which it has to pass over.
constexpr const char* kModernMeminfo =
    "MemTotal:       16384000 kB\n"
    "MemFree:         1024000 kB\n"
    "MemAvailable:    8192000 kB\n"
    "Buffers:          512000 kB\n"
    "Cached:          2048000 kB\n"
    "SwapCached:            0 kB\n"
    "SwapTotal:       4096000 kB\n"
    "SwapFree:        3072000 kB\n"
    "HugePages_Total:       0\n";

TEST(ParseMeminfo, ReadsFiguresInBytes) {
  MemoryFigures mem;
  SwapFigures swap;
  ASSERT_TRUE(ParseMeminfo(kModernMeminfo, "meminfo", &mem, &swap).ok());
  EXPECT_EQ(mem.Total, 16384000ull * 1024);
  EXPECT_EQ(mem.Free, 1024000ull * 1024);
  EXPECT_TRUE(mem.HasAvailable);
  EXPECT_EQ(mem.Available, 8192000ull * 1024);
  EXPECT_EQ(mem.Buffers, 512000ull * 1024);
  EXPECT_EQ(mem.Cached, 2048000ull * 1024);
  // With a MemAvailable line, Used is 16384000 - 8192000 = 8192000 kB; Free, Buffers and Cached
  // play no part.
  EXPECT_EQ(mem.Used(), (16384000ull - 8192000) * 1024);  // page cache is not counted as used
  EXPECT_EQ(swap.Total, 4096000ull * 1024);
  EXPECT_EQ(swap.Free, 3072000ull * 1024);
  EXPECT_EQ(swap.Used(), 1024000ull * 1024);
}

TEST(ParseMeminfo, WithoutMemAvailableFreeBuffersAndCacheStandIn) {
  const std::string old =
      "MemTotal:  1000 kB\nMemFree:  100 kB\nBuffers:  50 kB\nCached:  250 kB\n"
      "SwapTotal: 0 kB\nSwapFree: 0 kB\n";
  MemoryFigures mem;
  // Passing nullptr for swap asks for the memory figures alone.
  ASSERT_TRUE(ParseMeminfo(old, "meminfo", &mem, nullptr).ok());
  EXPECT_FALSE(mem.HasAvailable);
  // The fallback gives 1000 - (100 + 50 + 250) = 600 kB, times 1024.
  EXPECT_EQ(mem.Used(), (1000ull - 400) * 1024);
}

TEST(MemoryFigures, UsedNeverGoesBelowZero) {
  struct Case {
    const char* name;
    MemoryFigures mem;
    uint64_t want;
  };
  // The fields are Total, Free, HasAvailable, Available, Buffers, Cached. The first case clamps
  // 100 - 200 to 0; the second clamps 100 - (60 + 30 + 20) = -10 to 0. In the third, Free +
  // Buffers would wrap past 2^64 to a small sum, so the expected 0 shows that the fallback sum
  // must not wrap. In the last, Available 0 leaves all 100 in use.
  const Case cases[] = {
      {"available above total", {100, 0, true, 200, 0, 0}, 0},
      {"fallback above total", {100, 60, false, 0, 30, 20}, 0},
      {"fallback sum near 2^64", {100, UINT64_MAX, false, 0, UINT64_MAX, 5}, 0},
      {"all used", {100, 0, true, 0, 0, 0}, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mem.Used(), c.want) << c.name;
  }
  // Swap whose Free exceeds its Total clamps to 0 in the same way.
  EXPECT_EQ((SwapFigures{10, 20}).Used(), 0u);
}

TEST(ParseMeminfo, MalformedInputIsAnError) {
  struct Case {
    const char* name;
    std::string content;
    bool wantMem;  // whether the memory figures are asked for (else the swap figures)
    const char* wantErr;
  };
  // These are the four lines the memory figures need, all valid, so the swap case fails only
  // because SwapFree is missing.
  const std::string memLines = "MemTotal: 1 kB\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\n";
  // 18014398509481984 is 2^54: it fits in 64 bits as a kB count, but times 1024 it is 2^64, one
  // past the largest value. The last case overflows while the number itself is still being read.
  const Case cases[] = {
      {"empty", "", true, "meminfo: no MemTotal line"},
      {"no MemTotal", "MemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\n", true,
       "meminfo: no MemTotal line"},
      {"no Cached", "MemTotal: 1 kB\nMemFree: 1 kB\nBuffers: 1 kB\n", true, "no Cached line"},
      {"no SwapFree", memLines + "SwapTotal: 0 kB\n", false, "meminfo: no SwapFree line"},
      {"garbage number", "MemTotal: 12x4 kB\n", true,
       "MemTotal: \"12x4 kB\" is not a number of kB"},
      {"negative", "MemTotal: -5 kB\n", true, "is not a number of kB"},
      {"no number", "MemTotal:\n", true, "MemTotal: \"\" is not a number of kB"},
      {"other unit", "MemTotal: 5 MB\n", true, "is not a number of kB"},
      {"trailing words", "MemTotal: 5 kB extra\n", true, "is not a number of kB"},
      {"too large in bytes", "MemTotal: 18014398509481984 kB\n", true,
       "MemTotal: 18014398509481984 kB is too large"},
      {"beyond 64 bits", "SwapTotal: 99999999999999999999999 kB\n", false, "is too large"},
  };
  for (const Case& c : cases) {
    MemoryFigures mem;
    SwapFigures swap;
    // Only one output is passed, so each case needs only the lines of that side.
    Error err = c.wantMem ? ParseMeminfo(c.content, "meminfo", &mem, nullptr)
                          : ParseMeminfo(c.content, "meminfo", nullptr, &swap);
    ASSERT_FALSE(err.ok()) << c.name;
    // A substring match checks only the part of the message that the case is about; where the
    // expected text starts with "meminfo:", the source name must also lead the message.
    EXPECT_NE(err.message().find(c.wantErr), std::string::npos) << c.name << ": " << err.message();
  }
}

TEST(ParseMeminfo, ToleratesWhatItDoesNotUse) {
  // Lines without a colon, odd figures it does not read, a value without unit, CRLF endings,
  // and a repeated key (the first one counts).
  const std::string content =
      "garbage line\n\n:::\nWeird: x y z\r\nMemTotal:\t2048\r\nMemFree: 1 kB\nMemTotal: 1 kB\n"
      "Buffers: 0 kB\nCached: 0 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB";
  MemoryFigures mem;
  SwapFigures swap;
  // The content ends with SwapFree and no final newline; since the swap figures are asked for, an
  // ok result shows that the unterminated last line still counts.
  Error err = ParseMeminfo(content, "meminfo", &mem, &swap);
  ASSERT_TRUE(err.ok()) << err.message();
  // 2048 comes from the first MemTotal line, which is tab-separated, unitless and CR-terminated;
  // 1024 bytes would mean the second one had won.
  EXPECT_EQ(mem.Total, 2048ull * 1024);
  EXPECT_EQ(swap.Total, 0u);
}

TEST(ParseProcStat, ReadsTheFirstAggregateLine) {
  struct Case {
    const char* name;
    std::string content;
    std::array<uint64_t, 8> want;
  };
  // Numbers after the eighth are dropped. Lines such as "cpu0" do not match the "cpu " prefix, so
  // a per-processor line that comes first is skipped. The largest case checks that 2^64 - 1 itself
  // still parses.
  const Case cases[] = {
      {"ten numbers",
       "cpu  248718 0 76011 155524 968 0 342 7 11 12\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 5 6\n",
       {248718, 0, 76011, 155524, 968, 0, 342, 7}},
      {"exactly eight, tabs, CRLF", "cpu 1\t2 3 4 5 6 7 8\r\n", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"after per-processor lines, first one counts",
       "cpu0 9 9 9 9 9 9 9 9\ncpu  1 2 3 4 5 6 7 8\ncpu  9 9 9 9 9 9 9 9\n",
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"largest 64-bit value",
       "cpu 18446744073709551615 0 0 1 0 0 0 0",
       {18446744073709551615ull, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    CPUTimes t;
    Error err = ParseProcStat(c.content, "stat", &t);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(t.Ticks, c.want) << c.name;
  }
}

TEST(ParseProcStat, MalformedInputIsAnError) {
  struct Case {
    const char* name;
    std::string content;
    const char* wantErr;
  };
  // The "cpu " prefix only counts at the start of a line. The first matching line decides even
  // when it is malformed, so a valid line after it does not save the read.
  const Case cases[] = {
      {"empty", "", "stat: no cpu line"},
      {"only per-processor lines", "cpu0 1 2 3 4 5 6 7 8\ncpu1 1 2 3 4 5 6 7 8\n",
       "stat: no cpu line"},
      {"not at the start of a line", "intr 0 cpu  1 2 3 4 5 6 7 8\n", "stat: no cpu line"},
      {"seven times (no steal)", "cpu  1 2 3 4 5 6 7\n",
       "stat: cpu line holds 7 processor times, want 8"},
      {"no times", "cpu \n", "holds 0 processor times"},
      {"garbage", "cpu  1 2 3 x4 5 6 7 8\n", "stat: cpu line: \"x4\" is not a number"},
      {"negative", "cpu  1 2 3 -4 5 6 7 8\n", "\"-4\" is not a number"},
      {"beyond 64 bits", "cpu  1 2 3 18446744073709551616 5 6 7 8\n",
       "cpu line: 18446744073709551616 is too large"},
      {"first line bad, second fine", "cpu  1 2\ncpu  1 2 3 4 5 6 7 8\n",
       "holds 2 processor times"},
  };
  for (const Case& c : cases) {
    CPUTimes t;
    Error err = ParseProcStat(c.content, "stat", &t);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_NE(err.message().find(c.wantErr), std::string::npos) << c.name << ": " << err.message();
  }
}

TEST(CPUTimes, SumWrapsSoDifferencesStayExact) {
  CPUTimes a;
  // a.Sum() is (2^64 - 6) + 10 = 2^64 + 4, which wraps to 4. In b, the first tick wraps to 4 and
  // idle is 100, so b.Sum() is 104, and the difference is 100 as if nothing had wrapped.
  a.Ticks = {UINT64_MAX - 5, 0, 0, 10, 0, 0, 0, 0};
  CPUTimes b = a;
  b.Ticks[0] += 10;  // wraps past 2^64
  b.Ticks[3] += 90;
  EXPECT_EQ(b.Sum() - a.Sum(), 100u);
}

TEST(ProcSysStats, ReadsFixtureFiles) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ProcSysStats::Options opts;
  opts.meminfo = dir.Write("meminfo", kModernMeminfo);
  // Of the ten numbers only 10 through 80 count, so Sum is 360 and Idle, the fourth, is 40.
  opts.stat = dir.Write("stat", "cpu  10 20 30 40 50 60 70 80 90 100\n");
  ProcSysStats stats(opts);

  MemoryFigures mem;
  ASSERT_TRUE(stats.ReadMemory(&mem).ok());
  EXPECT_EQ(mem.Total, 16384000ull * 1024);
  SwapFigures swap;
  ASSERT_TRUE(stats.ReadSwap(&swap).ok());
  EXPECT_EQ(swap.Free, 3072000ull * 1024);
  CPUTimes cpu;
  ASSERT_TRUE(stats.ReadCPUTimes(&cpu).ok());
  EXPECT_EQ(cpu.Idle(), 40u);
  EXPECT_EQ(cpu.Sum(), 360u);
}

TEST(ProcSysStats, MemoryAndSwapFromOneReadingAgreeWithTwo) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ProcSysStats::Options opts;
  opts.meminfo = dir.Write("meminfo", kModernMeminfo);
  ProcSysStats stats(opts);
  MemoryFigures mem1, mem2;
  SwapFigures swap1, swap2;
  ASSERT_TRUE(stats.ReadMemory(&mem1).ok());
  ASSERT_TRUE(stats.ReadSwap(&swap1).ok());
  // The combined read of the unchanged file must give the same figures as the two separate reads.
  ASSERT_TRUE(stats.ReadMemoryAndSwap(&mem2, &swap2).ok());
  EXPECT_EQ(mem2.Used(), mem1.Used());
  EXPECT_EQ(mem2.Total, mem1.Total);
  EXPECT_EQ(swap2.Used(), swap1.Used());
  EXPECT_EQ(swap2.Total, swap1.Total);

  // The errors are those of the two reads, the memory figures' first; nothing is written then.
  struct Case {
    const char* name;
    std::string content;
    const char* wantErr;
  };
  const Case cases[] = {
      {"no memory lines", "SwapTotal: 1 kB\nSwapFree: 1 kB\n", "no MemTotal line"},
      {"no swap lines", "MemTotal: 9 kB\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\n",
       "no SwapTotal line"},
  };
  for (const Case& c : cases) {
    // Options are fixed once a ProcSysStats is built, so each case gets its own file and its own
    // reader.
    opts.meminfo = dir.Write(std::string("bad-") + c.name, c.content);
    ProcSysStats bad(opts);
    MemoryFigures mem;
    SwapFigures swap;
    Error err = bad.ReadMemoryAndSwap(&mem, &swap);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_NE(err.message().find(c.wantErr), std::string::npos) << c.name << ": " << err.message();
    // In the "no swap lines" case the memory lines are valid, yet Total stays 0: the combined read
    // writes neither output unless both parse.
    EXPECT_EQ(mem.Total, 0u) << c.name;
  }
  opts.meminfo = dir.Path("absent");
  MemoryFigures mem;
  SwapFigures swap;
  // The open error carries the path and the system's error text, with nothing else added.
  EXPECT_EQ(ProcSysStats(opts).ReadMemoryAndSwap(&mem, &swap).message(),
            "open " + opts.meminfo + ": No such file or directory");
}

TEST(ProcSysStats, MissingAndOversizedFilesAreErrors) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ProcSysStats::Options opts;
  opts.meminfo = dir.Path("absent");
  // Two MiB without a line break: more than the reader takes, and no whole line in it.
  opts.stat = dir.Write("stat", "cpu  " + std::string(2 << 20, '1'));
  ProcSysStats stats(opts);

  MemoryFigures mem;
  Error err = stats.ReadMemory(&mem);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "open " + opts.meminfo + ": No such file or directory");
  SwapFigures swap;
  EXPECT_FALSE(stats.ReadSwap(&swap).ok());
  CPUTimes cpu;
  err = stats.ReadCPUTimes(&cpu);
  ASSERT_FALSE(err.ok());
  // The message starts with the configured path as the source, and the reader reports "no cpu
  // line" rather than a bad number for the truncated digits.
  EXPECT_EQ(err.message(), opts.stat + ": no cpu line");
}

TEST(ProcSysStats, LargeFileKeepsItsWholeLines) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ProcSysStats::Options opts;
  // The aggregate line comes first, then a very long line cut off by the size limit.
  opts.stat = dir.Write("stat", "cpu  1 2 3 4 5 6 7 8\nintr " + std::string(3 << 20, '7') + "\n");
  ProcSysStats stats(opts);
  CPUTimes cpu;
  Error err = stats.ReadCPUTimes(&cpu);
  ASSERT_TRUE(err.ok()) << err.message();
  // 1 + 2 + ... + 8 = 36.
  EXPECT_EQ(cpu.Sum(), 36u);
}

TEST(ProcSysStats, PauseGoesToTheHookWhenSet) {
  std::vector<Duration> seen;
  ProcSysStats::Options opts;
  opts.pause = [&](Duration d) { seen.push_back(d); };
  ProcSysStats stats(opts);
  // With a hook set, Pause hands the duration to the hook instead of sleeping and reports that the
  // wait was not cut short.
  EXPECT_TRUE(stats.Pause(kSecond, CancelToken::Never()));
  EXPECT_EQ(seen, std::vector<Duration>{kSecond});
}

TEST(ProcSysStats, RealMeminfoMatchesAnIndependentReading) {
  MemoryFigures mem;
  SwapFigures swap;
  Error err = SystemStats().ReadMemory(&mem);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(SystemStats().ReadSwap(&swap).ok());
  const std::string content = ReadWholeFile("/proc/meminfo");
  // Totals do not move; free memory does, so it gets a margin.
  EXPECT_EQ(mem.Total, MeminfoKB(content, "MemTotal") * 1024);
  EXPECT_EQ(swap.Total, MeminfoKB(content, "SwapTotal") * 1024);
  // Free memory changes between the two readings, so it is allowed 5 % of Total as a margin; the
  // totals must match exactly.
  const double margin = 0.05 * static_cast<double>(mem.Total);
  EXPECT_NEAR(static_cast<double>(mem.Free), MeminfoKB(content, "MemFree") * 1024.0, margin);
  EXPECT_GT(mem.Total, 0u);
  EXPECT_LE(mem.Used(), mem.Total);
}

TEST(ProcSysStats, RealFilesystemMatchesStatvfs) {
  FilesystemFigures fs;
  Error err = SystemStats().ReadFilesystem("/", &fs);
  ASSERT_TRUE(err.ok()) << err.message();
  struct statvfs sv {};
  ASSERT_EQ(statvfs("/", &sv), 0);
  // f_blocks times f_frsize can exceed 64 bits, so the product is formed in 128 bits before
  // dividing by 1024.
  const unsigned __int128 totalBytes = static_cast<unsigned __int128>(sv.f_blocks) * sv.f_frsize;
  EXPECT_EQ(fs.TotalKiB, static_cast<uint64_t>(totalBytes / 1024));
  EXPECT_GT(fs.TotalKiB, 0u);
  EXPECT_LE(fs.FreeKiB, fs.TotalKiB);
  // Available never exceeds Free, and Free never exceeds Total, on a statfs reading.
  EXPECT_LE(fs.AvailableKiB, fs.FreeKiB);
}

TEST(ProcSysStats, FilesystemErrors) {
  struct Case {
    std::string path;
    const char* want;
  };
  // The third path, built with an explicit length, keeps a NUL inside it, which a C path cannot
  // carry; its error is "invalid path" rather than one from statfs.
  const Case cases[] = {
      {"", "statfs \"\": No such file or directory"},
      {"/no/such/path/here", "statfs \"/no/such/path/here\": No such file or directory"},
      {std::string("/\0tmp", 5), "invalid path"},
  };
  for (const Case& c : cases) {
    FilesystemFigures fs;
    Error err = SystemStats().ReadFilesystem(c.path, &fs);
    ASSERT_FALSE(err.ok()) << c.path;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

TEST(FakeSysStats, HandsOutQueuedReadingsAndKeepsTheLast) {
  testing::FakeSysStats fake;
  CPUTimes t;
  // With nothing queued, the fake returns an error.
  EXPECT_FALSE(fake.ReadCPUTimes(&t).ok());  // nothing queued
  CPUTimes a;
  a.Ticks[3] = 1;
  CPUTimes b;
  b.Ticks[3] = 2;
  fake.QueueCPU(a);
  fake.QueueCPU(b);
  ASSERT_TRUE(fake.ReadCPUTimes(&t).ok());
  EXPECT_EQ(t.Idle(), 1u);
  ASSERT_TRUE(fake.ReadCPUTimes(&t).ok());
  EXPECT_EQ(t.Idle(), 2u);
  ASSERT_TRUE(fake.ReadCPUTimes(&t).ok());
  // Once the queue runs out, the last reading is handed out again.
  EXPECT_EQ(t.Idle(), 2u);
  // Every call counts, the failed first one included, which makes four.
  EXPECT_EQ(fake.CPUReads(), 4);
}

}  // namespace
}  // namespace vantorel::platform
