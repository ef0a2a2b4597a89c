// The readers of /proc/meminfo and /proc/stat on arbitrary file contents. The first input byte
// picks the reader.
//
// Invariants:
//   - meminfo: every figure is a whole number of KiB; memory and swap in use never exceed their
//     totals; reading memory and swap together gives what reading each alone gives;
//   - stat: the eight times are the first eight numbers of the first "cpu " line, so each one is
//     written there in decimal;
//   - an error names the file.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/invariant.hpp"
#include "platform/sysstats.hpp"

namespace {

using vantorel::fuzz::Require;
using vantorel::platform::CPUTimes;
using vantorel::platform::Error;
using vantorel::platform::MemoryFigures;
using vantorel::platform::SwapFigures;

const std::string kSource = "/proc/fuzz";

void RequireNamed(const Error& err) {
  Require(err.message().rfind(kSource + ": ", 0) == 0, "errors name the file", err.message());
}

bool SameMemory(const MemoryFigures& a, const MemoryFigures& b) {
  return a.Total == b.Total && a.Free == b.Free && a.HasAvailable == b.HasAvailable &&
         a.Available == b.Available && a.Buffers == b.Buffers && a.Cached == b.Cached;
}

void Meminfo(const std::string& content) {
  MemoryFigures mem;
  SwapFigures swap;
  Error both = vantorel::platform::ParseMeminfo(content, kSource, &mem, &swap);
  MemoryFigures mem_alone;
  Error mem_err = vantorel::platform::ParseMeminfo(content, kSource, &mem_alone, nullptr);
  SwapFigures swap_alone;
  Error swap_err = vantorel::platform::ParseMeminfo(content, kSource, nullptr, &swap_alone);
  if (!both.ok()) {
    RequireNamed(both);
    Require(!mem_err.ok() || !swap_err.ok(), "a failure is a failure of memory or swap");
    return;
  }
  Require(mem_err.ok() && swap_err.ok(), "memory and swap read alone as together");
  Require(
      SameMemory(mem, mem_alone) && swap.Total == swap_alone.Total && swap.Free == swap_alone.Free,
      "the same figures alone as together");
  for (uint64_t v :
       {mem.Total, mem.Free, mem.Available, mem.Buffers, mem.Cached, swap.Total, swap.Free}) {
    Require(v % 1024 == 0, "figures are whole KiB");
  }
  Require(mem.Used() <= mem.Total, "used memory within the total");
  Require(swap.Used() <= swap.Total, "used swap within the total");
}

void Stat(const std::string& content) {
  CPUTimes times;
  Error err = vantorel::platform::ParseProcStat(content, kSource, &times);
  if (!err.ok()) return RequireNamed(err);
  // Where the first cpu line starts: at the beginning, or just after a line break.
  size_t line = 0;
  if (content.rfind("cpu ", 0) != 0) {
    line = content.find("\ncpu ");
    Require(line != std::string::npos, "times come from a cpu line");
    ++line;
  }
  std::string_view cpu(content);
  cpu.remove_prefix(line);
  cpu = cpu.substr(0, cpu.find('\n'));
  for (uint64_t t : times.Ticks) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, t);
    Require(ec == std::errc() && cpu.find(std::string_view(buf, end - buf)) != std::string::npos,
            "every time is written on the cpu line", std::string(cpu.substr(0, 200)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Stat(content);
  } else {
    Meminfo(content);
  }
  return 0;
}
