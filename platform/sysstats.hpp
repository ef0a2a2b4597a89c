// The system statistics reader: the host's memory and swap figures (/proc/meminfo), the
// processor times of all processors together (the "cpu " line of /proc/stat) and the figures of
// a path's filesystem (statfs), behind a small interface so that the checks that judge them can
// be fed known figures.
//
// ProcSysStats is the production reader. Its file paths and the pause that separates two
// processor readings can be set, so tests can point it at fixture files. Every malformed input
// (a missing line, a word that is not a number, a number too large for 64 bits) gives an error,
// never a crash. SystemStats() is the process-wide reader on the real files.
//
// FakeSysStats hands out figures (or errors) that a test set, and records the pauses it was
// asked for instead of sleeping.
//
// Ownership: readers hold no open files between calls. SystemStats() is never destroyed.
//
// Thread-safety: ProcSysStats is immutable after construction and may be used from any number of
// threads at once; FakeSysStats guards its state with a mutex.
#ifndef VANTOREL_PLATFORM_SYSSTATS_HPP_
#define VANTOREL_PLATFORM_SYSSTATS_HPP_

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace vantorel::platform {

// Memory figures in bytes (the kB numbers of /proc/meminfo times 1024).
struct MemoryFigures {
  uint64_t Total = 0;
  uint64_t Free = 0;
  bool HasAvailable = false;  // kernels before 3.14 have no MemAvailable line
  uint64_t Available = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;

  // Memory that cannot be reclaimed: Total - MemAvailable, or, without a MemAvailable line,
  // Total - (Free + Buffers + Cached). Page cache does not count as used. Never below 0.
  uint64_t Used() const;
};

// Swap figures in bytes. A host without swap has both at 0.
struct SwapFigures {
  uint64_t Total = 0;
  uint64_t Free = 0;

  // Total - Free, never below 0.
  uint64_t Used() const;
};

// The eight processor times of all processors together, in clock ticks since boot, in the
// kernel's order: user, nice, system, idle, iowait, irq, softirq, steal.
struct CPUTimes {
  std::array<uint64_t, 8> Ticks{};

  uint64_t Idle() const { return Ticks[3]; }
  // The sum of the eight, modulo 2^64: differences of two sums stay exact even then.
  uint64_t Sum() const;
};

// A filesystem's figures in KiB: each block count times (block size / 512, whole), halved with
// the remainder dropped.
struct FilesystemFigures {
  uint64_t TotalKiB = 0;
  uint64_t FreeKiB = 0;
  uint64_t AvailableKiB = 0;  // what unprivileged users may still use

  // TotalKiB - FreeKiB, never below 0.
  uint64_t UsedKiB() const;
};

class SysStats {
 public:
  virtual ~SysStats() = default;

  virtual Error ReadMemory(MemoryFigures* out) = 0;
  virtual Error ReadSwap(SwapFigures* out) = 0;
  // Both, from one reading where the source allows (the memory figures' error first).
  virtual Error ReadMemoryAndSwap(MemoryFigures* mem, SwapFigures* swap) {
    if (Error err = ReadMemory(mem); !err.ok()) return err;
    return ReadSwap(swap);
  }
  // An error when there is no "cpu " line or it holds fewer than eight numbers.
  virtual Error ReadCPUTimes(CPUTimes* out) = 0;
  // The path is used unchanged; an empty path is an error like any path that does not exist.
  virtual Error ReadFilesystem(const std::string& path, FilesystemFigures* out) = 0;

  // Waits d between two processor readings (the processor check waits one second); false when
  // cancel cut the wait short.
  virtual bool Pause(Duration d, const CancelToken& cancel) = 0;
};

// Parsers of the file contents, exposed for tests. source names the file in error messages.
Error ParseMeminfo(const std::string& content, const std::string& source, MemoryFigures* mem,
                   SwapFigures* swap);
Error ParseProcStat(const std::string& content, const std::string& source, CPUTimes* out);

class ProcSysStats : public SysStats {
 public:
  struct Options {
    std::string meminfo = "/proc/meminfo";
    std::string stat = "/proc/stat";
    // Waits out Pause; sleeps when unset. Tests may use it to change a fixture file between
    // two processor readings.
    std::function<void(Duration)> pause;
  };

  ProcSysStats() = default;
  explicit ProcSysStats(Options options) : options_(std::move(options)) {}

  Error ReadMemory(MemoryFigures* out) override;
  Error ReadSwap(SwapFigures* out) override;
  // One read of the meminfo file for both.
  Error ReadMemoryAndSwap(MemoryFigures* mem, SwapFigures* swap) override;
  Error ReadCPUTimes(CPUTimes* out) override;
  Error ReadFilesystem(const std::string& path, FilesystemFigures* out) override;
  bool Pause(Duration d, const CancelToken& cancel) override;

 private:
  const Options options_{};
};

// The process-wide reader on /proc and statfs.
SysStats& SystemStats();

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_SYSSTATS_HPP_
