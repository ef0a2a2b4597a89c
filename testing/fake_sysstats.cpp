/*
 * Implements the statistics test double. Setters store figures and errors under one mutex. The
 * overridden readers return them and record each filesystem path, pause and processor read, so
 * tests can inspect the calls afterwards.
 */
#include "testing/fake_sysstats.hpp"

#include <utility>

namespace vantorel::testing {

void FakeSysStats::SetMemory(MemoryFigures m, Error err) {
  platform::MutexLock lk(&mu_);
  mem_ = m;
  mem_err_ = std::move(err);
}

void FakeSysStats::SetSwap(SwapFigures s, Error err) {
  platform::MutexLock lk(&mu_);
  swap_ = s;
  swap_err_ = std::move(err);
}

void FakeSysStats::QueueCPU(CPUTimes t, Error err) {
  platform::MutexLock lk(&mu_);
  cpu_.push_back(CPUReading{t, std::move(err)});
}

void FakeSysStats::SetFilesystem(FilesystemFigures f, Error err) {
  platform::MutexLock lk(&mu_);
  fs_ = f;
  fs_err_ = std::move(err);
}

std::vector<std::string> FakeSysStats::FilesystemPaths() const {
  platform::MutexLock lk(&mu_);
  return fs_paths_;
}

std::vector<Duration> FakeSysStats::Pauses() const {
  platform::MutexLock lk(&mu_);
  return pauses_;
}

int FakeSysStats::CPUReads() const {
  platform::MutexLock lk(&mu_);
  return cpu_reads_;
}

Error FakeSysStats::ReadMemory(MemoryFigures* out) {
  platform::MutexLock lk(&mu_);
  // A set error takes precedence and leaves *out untouched.
  if (!mem_err_.ok()) return mem_err_;
  *out = mem_;
  return Error();
}

Error FakeSysStats::ReadSwap(SwapFigures* out) {
  platform::MutexLock lk(&mu_);
  if (!swap_err_.ok()) return swap_err_;
  *out = swap_;
  return Error();
}

Error FakeSysStats::ReadCPUTimes(CPUTimes* out) {
  platform::MutexLock lk(&mu_);
  ++cpu_reads_;
  // With nothing queued, every read fails and still adds to the read count.
  if (cpu_.empty()) return Error::New("fake: no processor reading queued");
  CPUReading r = cpu_.front();
  // The last reading is never removed. Once one is left, every later read repeats it: queueing A
  // then B yields A, B, B, B.
  if (cpu_.size() > 1) cpu_.pop_front();
  if (!r.err.ok()) return r.err;
  *out = r.times;
  return Error();
}

Error FakeSysStats::ReadFilesystem(const std::string& path, FilesystemFigures* out) {
  platform::MutexLock lk(&mu_);
  fs_paths_.push_back(path);
  if (!fs_err_.ok()) return fs_err_;
  *out = fs_;
  return Error();
}

// Returns at once instead of sleeping: true unless the token is already cancelled.
bool FakeSysStats::Pause(Duration d, const CancelToken& cancel) {
  platform::MutexLock lk(&mu_);
  pauses_.push_back(d);
  return !cancel.Cancelled();
}

}  // namespace vantorel::testing
