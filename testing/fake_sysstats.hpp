// FakeSysStats is a system statistics reader with figures set by a test.
//
// Thread-safety: every member may be called from any thread.
#ifndef VANTOREL_TESTING_FAKE_SYSSTATS_HPP_
#define VANTOREL_TESTING_FAKE_SYSSTATS_HPP_

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/mutex.hpp"
#include "platform/sysstats.hpp"
#include "platform/time.hpp"

namespace vantorel::testing {

using platform::CancelToken;
using platform::CPUTimes;
using platform::Duration;
using platform::Error;
using platform::FilesystemFigures;
using platform::MemoryFigures;
using platform::SwapFigures;

// Figures set by a test. Each processor reading takes the next queued one; the last one stays
// when only one is left. A set error is returned instead of the figures.
class FakeSysStats : public platform::SysStats {
 public:
  struct CPUReading {
    CPUTimes times;
    Error err;
  };

  void SetMemory(MemoryFigures m, Error err = Error());
  void SetSwap(SwapFigures s, Error err = Error());
  void QueueCPU(CPUTimes t, Error err = Error());
  void SetFilesystem(FilesystemFigures f, Error err = Error());

  // The paths ReadFilesystem was asked for, and the pauses asked for, in order.
  std::vector<std::string> FilesystemPaths() const;
  std::vector<Duration> Pauses() const;
  int CPUReads() const;

  Error ReadMemory(MemoryFigures* out) override;
  Error ReadSwap(SwapFigures* out) override;
  Error ReadCPUTimes(CPUTimes* out) override;
  Error ReadFilesystem(const std::string& path, FilesystemFigures* out) override;
  bool Pause(Duration d, const CancelToken& cancel) override;

 private:
  mutable platform::Mutex mu_;
  MemoryFigures mem_ GUARDED_BY(mu_);
  Error mem_err_ GUARDED_BY(mu_);
  SwapFigures swap_ GUARDED_BY(mu_);
  Error swap_err_ GUARDED_BY(mu_);
  std::deque<CPUReading> cpu_ GUARDED_BY(mu_);
  int cpu_reads_ GUARDED_BY(mu_) = 0;
  FilesystemFigures fs_ GUARDED_BY(mu_);
  Error fs_err_ GUARDED_BY(mu_);
  std::vector<std::string> fs_paths_ GUARDED_BY(mu_);
  std::vector<Duration> pauses_ GUARDED_BY(mu_);
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_FAKE_SYSSTATS_HPP_
