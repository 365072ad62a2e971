// quarndb-dump: backs up every database of the product into ./dump. Takes no arguments.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "dump/run.h"

int main() {
  const quarndb::util::Error err = quarndb::dump::Run(quarndb::dump::Settings{}, std::cout);
  if (err) {
    std::fprintf(stderr, "panic: %s\n", err.message().c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  return 0;
}
