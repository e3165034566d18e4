// quillo-create-remote: creates one event on a remote quillo server.
#include <string>
#include <vector>

#include "app/run.h"
#include "base/closed_outputs.h"

int main(int argc, char** argv) {
  quillo::io::occupyClosedOutputs();
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return quillo::app::run(program, args);
}
