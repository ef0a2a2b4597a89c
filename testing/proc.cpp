/*
 * Reads a file whole and scans meminfo-style text line by line for a name and number pair.
 */
#include "testing/proc.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vantorel::testing {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t MeminfoKB(const std::string& content, const std::string& key) {
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name;
    uint64_t value = 0;
    // The name must equal key plus a colon, so "Mem" does not match "MemTotal:"; a unit after the
    // number is not read.
    if (ls >> name >> value && name == key + ":") return value;
  }
  ADD_FAILURE() << "no " << key << " in meminfo";
  return 0;
}

}  // namespace vantorel::testing
