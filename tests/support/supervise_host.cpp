// A small program that runs one supervised shell script, for the tests of the
// run guard: supervise-host SCRIPT. It ends normally (through the end of
// supervision, as the application's exit does) when its standard input
// closes, or when it is killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/process/supervise.hpp"

int main(int argc, char** argv) {
  using namespace buildloft::process;
  if (argc != 2) return 2;
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", argv[1]};
  std::thread([command] {
    (void)supervise_process(command, std::chrono::minutes(10), {.check_disks = false});
  }).detach();
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  end_supervision();
  return 0;
}
