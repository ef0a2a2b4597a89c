// Reading the host's own figures in tests, independently of the agent's reader, so a test can
// compare the two.
#ifndef VANTOREL_TESTING_PROC_HPP_
#define VANTOREL_TESTING_PROC_HPP_

#include <cstdint>
#include <string>

namespace vantorel::testing {

// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);

// The kB number of key ("MemTotal") in a meminfo text; a test failure and 0 when it is missing.
uint64_t MeminfoKB(const std::string& content, const std::string& key);

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_PROC_HPP_
