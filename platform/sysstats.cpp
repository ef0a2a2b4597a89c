/*
 * Gathers memory, swap, processor-time and filesystem figures: ProcSysStats reads whole text files
 * from the paths in its options with readFile, hands the text to ParseMeminfo or ParseProcStat,
 * and asks statfs for filesystem sizes. The parsers take the text plus a source name used only in
 * error messages, so they can be driven with any text. Each reader leaves its output untouched
 * when it returns an error. SystemStats hands out one process-wide ProcSysStats that is never
 * destroyed.
 */
#include "platform/sysstats.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fd.hpp"
#include "platform/fmt.hpp"
#include "platform/no_destructor.hpp"
#include "platform/strings.hpp"

namespace vantorel::platform {

namespace {

// /proc files are small; a file larger than this is not one of them, and only its beginning is
// looked at.
constexpr size_t kMaxFileBytes = 1 << 20;

// Reads at most kMaxFileBytes of path. /proc files report a size of 0, so this reads to the end
// rather than trusting the size. A file cut short loses its last, partial line.
Error readFile(const std::string& path, std::string* content) {
  // A NUL inside the string would cut c_str short and open a different, shorter path than the one
  // named.
  if (path.find('\0') != std::string::npos) return Errorf("open %q: invalid path", path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  std::string data;
  char buf[8192];
  bool truncated = false;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return Errorf("read %s: %s", path, ErrnoText(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The check comes after appending, so data may hold up to 8191 bytes past the limit before the
    // cut below.
    if (data.size() >= kMaxFileBytes) {
      truncated = true;
      break;
    }
  }
  if (truncated) {
    // Keeps everything through the last line feed within the first kMaxFileBytes bytes: with that
    // line feed at index 1048500, the content becomes 1048501 bytes long; with no line feed there,
    // nothing is kept.
    size_t end = data.rfind('\n', kMaxFileBytes - 1);
    data.resize(end == std::string::npos ? 0 : end + 1);
  }
  *content = std::move(data);
  return Error();
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// A whole word of decimal digits as an unsigned 64-bit number.
enum class NumberStatus { kOk, kNotNumber, kTooLarge };
NumberStatus parseUint(std::string_view word, uint64_t* out) {
  // An empty word is kNotNumber, not zero.
  if (word.empty()) return NumberStatus::kNotNumber;
  for (char c : word) {
    // Checking every character first means a sign, space or letter is always kNotNumber, and
    // kTooLarge is only reported for a word made of digits alone, such as 18446744073709551616.
    if (c < '0' || c > '9') return NumberStatus::kNotNumber;
  }
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), *out);
  if (ec == std::errc::result_out_of_range) return NumberStatus::kTooLarge;
  if (ec != std::errc() || ptr != word.data() + word.size()) return NumberStatus::kNotNumber;
  return NumberStatus::kOk;
}

// Calls line(text) for every line of content; stops early when it returns false.
template <typename F>
void forEachLine(std::string_view content, F line) {
  // Empty content calls line never; a final line feed yields no empty last line, while "a\n\nb"
  // yields "a", "", "b".
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view l = content.substr(0, nl);
    if (!line(l)) return;
    if (nl == std::string_view::npos) return;
    content.remove_prefix(nl + 1);
  }
}

// The meminfo keys this reader uses.
enum MeminfoKey {
  kMemTotal,
  kMemFree,
  kMemAvailable,
  kBuffers,
  kCached,
  kSwapTotal,
  kSwapFree,
  kKeys
};
// Indexed by MeminfoKey, so the names must stay in the enum's order.
constexpr const char* kKeyNames[kKeys] = {"MemTotal", "MemFree",   "MemAvailable", "Buffers",
                                          "Cached",   "SwapTotal", "SwapFree"};

}  // namespace

uint64_t MemoryFigures::Used() const {
  uint64_t available = Available;
  // Without MemAvailable, available is Free plus Buffers plus Cached: Total 1000, Free 200,
  // Buffers 100, Cached 300 gives 1000 minus 600, so 400 used.
  if (!HasAvailable) {
    // Saturating sum: figures near 2^64 must not wrap round to a small number.
    available = Free;
    for (uint64_t add : {Buffers, Cached}) {
      available = add > UINT64_MAX - available ? UINT64_MAX : available + add;
    }
  }
  // Clamped at zero when the available figure reaches or passes Total.
  return available >= Total ? 0 : Total - available;
}

uint64_t SwapFigures::Used() const { return Free >= Total ? 0 : Total - Free; }

uint64_t CPUTimes::Sum() const {
  uint64_t sum = 0;
  for (uint64_t t : Ticks) sum += t;
  return sum;
}

uint64_t FilesystemFigures::UsedKiB() const { return FreeKiB >= TotalKiB ? 0 : TotalKiB - FreeKiB; }

Error ParseMeminfo(const std::string& content, const std::string& source, MemoryFigures* mem,
                   SwapFigures* swap) {
  // Zeroed so that an absent MemAvailable leaves Available at 0 beside HasAvailable false.
  uint64_t values[kKeys] = {};
  bool seen[kKeys] = {};
  Error err;
  forEachLine(content, [&](std::string_view line) {
    size_t colon = line.find(':');
    // Lines without a colon are skipped, not treated as errors.
    if (colon == std::string_view::npos) return true;
    std::string_view key = line.substr(0, colon);
    int k = 0;
    while (k < kKeys && key != kKeyNames[k]) ++k;
    if (k == kKeys || seen[k]) return true;  // another figure, or a repeat: the first one counts
    // "   123456 kB": a number of kB, the unit written or not.
    std::string_view rest = TrimSpace(line.substr(colon + 1));
    size_t end = 0;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    std::string_view number = rest.substr(0, end);
    std::string_view unit = TrimSpace(rest.substr(end));
    uint64_t kb = 0;
    NumberStatus st =
        unit.empty() || unit == "kB" ? parseUint(number, &kb) : NumberStatus::kNotNumber;
    if (st == NumberStatus::kNotNumber) {
      err = Errorf("%s: %s: %q is not a number of kB", source, kKeyNames[k], std::string(rest));
      return false;
    }
    // UINT64_MAX / 1024 is 18014398509481983, the largest kB count whose byte value still fits in
    // 64 bits.
    if (st == NumberStatus::kTooLarge || kb > UINT64_MAX / 1024) {
      err = Errorf("%s: %s: %s kB is too large", source, kKeyNames[k], std::string(number));
      return false;
    }
    // Figures are kept in bytes, not kB.
    values[k] = kb * 1024;
    seen[k] = true;
    return true;
  });
  // A malformed figure is reported before any missing key, even when both are present.
  if (!err.ok()) return err;

  // Reports only the first missing key, in the order listed.
  auto require = [&](std::initializer_list<MeminfoKey> keys) {
    for (MeminfoKey k : keys) {
      if (!seen[k]) return Errorf("%s: no %s line", source, kKeyNames[k]);
    }
    return Error();
  };
  // If the swap keys are missing, *mem has already been filled; ReadMemoryAndSwap parses into
  // copies for this reason.
  if (mem != nullptr) {
    if (Error e = require({kMemTotal, kMemFree, kBuffers, kCached}); !e.ok()) return e;
    mem->Total = values[kMemTotal];
    mem->Free = values[kMemFree];
    mem->HasAvailable = seen[kMemAvailable];
    mem->Available = values[kMemAvailable];
    mem->Buffers = values[kBuffers];
    mem->Cached = values[kCached];
  }
  if (swap != nullptr) {
    if (Error e = require({kSwapTotal, kSwapFree}); !e.ok()) return e;
    swap->Total = values[kSwapTotal];
    swap->Free = values[kSwapFree];
  }
  return Error();
}

Error ParseProcStat(const std::string& content, const std::string& source, CPUTimes* out) {
  bool found = false;
  Error err;
  forEachLine(content, [&](std::string_view line) {
    // Only the aggregate line starting with "cpu " is read; per-processor lines such as "cpu0"
    // lack the space and are skipped.
    if (line.substr(0, 4) != "cpu ") return true;
    found = true;
    std::string_view rest = line.substr(4);
    CPUTimes times;
    size_t n = 0;
    while (n < times.Ticks.size()) {
      // A carriage return is treated as space here, so a line ending in CRLF parses cleanly.
      while (!rest.empty() && (isSpace(rest.front()) || rest.front() == '\r')) {
        rest.remove_prefix(1);
      }
      if (rest.empty()) break;
      size_t end = 0;
      while (end < rest.size() && !isSpace(rest[end]) && rest[end] != '\r') ++end;
      std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end);
      switch (parseUint(word, &times.Ticks[n])) {
        case NumberStatus::kOk:
          break;
        case NumberStatus::kNotNumber:
          err = Errorf("%s: cpu line: %q is not a number", source, std::string(word));
          return false;
        case NumberStatus::kTooLarge:
          err = Errorf("%s: cpu line: %s is too large", source, std::string(word));
          return false;
      }
      ++n;
    }
    // Fewer words than Ticks holds is an error; words beyond that count are ignored.
    if (n < times.Ticks.size()) {
      err = Errorf("%s: cpu line holds %d processor times, want 8", source, n);
      return false;
    }
    *out = times;
    // Returning false after the first cpu line stops the scan, so later cpu lines are never
    // examined, and *out is written only on success.
    return false;
  });
  if (!err.ok()) return err;
  if (!found) return Errorf("%s: no cpu line", source);
  return Error();
}

Error ProcSysStats::ReadMemory(MemoryFigures* out) {
  std::string content;
  if (Error err = readFile(options_.meminfo, &content); !err.ok()) return err;
  // Passing no swap output means missing swap lines do not fail a memory read.
  return ParseMeminfo(content, options_.meminfo, out, nullptr);
}

Error ProcSysStats::ReadSwap(SwapFigures* out) {
  std::string content;
  if (Error err = readFile(options_.meminfo, &content); !err.ok()) return err;
  return ParseMeminfo(content, options_.meminfo, nullptr, out);
}

Error ProcSysStats::ReadMemoryAndSwap(MemoryFigures* mem, SwapFigures* swap) {
  std::string content;
  if (Error err = readFile(options_.meminfo, &content); !err.ok()) return err;
  // Into copies, so that a failure leaves both as they were, as two reads would for the first.
  MemoryFigures m;
  SwapFigures s;
  if (Error err = ParseMeminfo(content, options_.meminfo, &m, &s); !err.ok()) return err;
  *mem = m;
  *swap = s;
  return Error();
}

Error ProcSysStats::ReadCPUTimes(CPUTimes* out) {
  std::string content;
  if (Error err = readFile(options_.stat, &content); !err.ok()) return err;
  return ParseProcStat(content, options_.stat, out);
}

Error ProcSysStats::ReadFilesystem(const std::string& path, FilesystemFigures* out) {
  // A NUL inside the string would make statfs look at a shorter path than the one named.
  if (path.find('\0') != std::string::npos) return Errorf("statfs %q: invalid path", path);
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return Errorf("statfs %q: %s", path, ErrnoText(errno));
  // The block counts are in units of the fragment size; a filesystem that reports none counts
  // in its preferred block size.
  uint64_t blockSize = st.f_frsize > 0 ? static_cast<uint64_t>(st.f_frsize)
                                       : static_cast<uint64_t>(st.f_bsize > 0 ? st.f_bsize : 0);
  // With 4096-byte fragments per512 is 8, so 1000 blocks give 8000 halves of a KiB, stored as 4000
  // KiB.
  uint64_t per512 = blockSize / 512;
  auto kib = [&](uint64_t blocks, uint64_t* kibOut) {
    uint64_t halves = 0;
    // The builtin returns true when the product does not fit in 64 bits.
    if (__builtin_mul_overflow(blocks, per512, &halves)) return false;
    *kibOut = halves / 2;
    return true;
  };
  FilesystemFigures f;
  // Any one count overflowing fails the whole call and leaves *out as it was.
  if (!kib(st.f_blocks, &f.TotalKiB) || !kib(st.f_bfree, &f.FreeKiB) ||
      !kib(st.f_bavail, &f.AvailableKiB)) {
    return Errorf("statfs %q: block counts too large", path);
  }
  *out = f;
  return Error();
}

bool ProcSysStats::Pause(Duration d, const CancelToken& cancel) {
  // The pause seam replaces waiting; cancellation is then checked only after it returns.
  if (options_.pause) {
    options_.pause(d);
    return !cancel.Cancelled();
  }
  // A negative duration is clamped to zero before waiting on the token.
  return !cancel.WaitFor(std::max(d, Duration::zero()));
}

SysStats& SystemStats() {
  // Never destroyed: check tasks may still be reading while the process exits.
  static NoDestructor<ProcSysStats> stats;
  // Every caller gets the same instance, built on the first call.
  return *stats.get();
}

}  // namespace vantorel::platform
