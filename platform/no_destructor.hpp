// NoDestructor<T> holds a process-wide object that is built on first use and never destroyed.
// Threads that the process never joins (check tasks, result posts, the timer thread) may still be
// using such an object while the process exits, so its destructor must never run under them.
//
// Use as a function-local static: `static NoDestructor<T> x(args...); return *x.get();`
//
// Thread-safety: construction is that of a function-local static; afterwards it is T's own.
#ifndef VANTOREL_PLATFORM_NO_DESTRUCTOR_HPP_
#define VANTOREL_PLATFORM_NO_DESTRUCTOR_HPP_

#include <new>
#include <utility>

namespace vantorel::platform {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_NO_DESTRUCTOR_HPP_
