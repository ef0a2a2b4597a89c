// vantorel-try: runs the checks of a configuration file once, here and now, and prints what each
// would report. See trial.hpp.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/cmd/try/trial.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vantorel::agent::trial::Main(args, stdout, stderr);
}
