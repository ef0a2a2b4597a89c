// ScopedEnv: sets environment variables for one test and puts the old values back when it goes.
//
// Thread-safety: none; the environment is the process's, so use it where no other thread reads
// it meanwhile.
#ifndef VANTOREL_TESTING_SCOPED_ENV_HPP_
#define VANTOREL_TESTING_SCOPED_ENV_HPP_

#include <cstdlib>
#include <string>
#include <vector>

namespace vantorel::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets name to value, or unsets it when value is null.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }

  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_SCOPED_ENV_HPP_
