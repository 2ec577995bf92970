#include <cstring>
#include <iostream>

#include "server/main/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << vozarerid::main::kVersion << "\n";
      return 0;
    }
  }
  std::cerr << "usage: vozarerid [--version]\n";
  return 2;
}
