#include <csignal>

#include "cli.hpp"

int main(int argc, char** argv) {
  // A closed pipe is seen as EPIPE from write, not as a fatal signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  const quill_gauge::Cli cli = quill_gauge::parse(argc, argv);
  (void)cli;
  return 0;
}
