// quillo-spool-flush: sends the events that quillo-create-remote kept in its spool.
#include <string>
#include <vector>

#include "base/closed_outputs.h"
#include "flush/program.h"

int main(int argc, char** argv) {
  quillo::io::occupyClosedOutputs();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return quillo::flush::runProgram(args);
}
