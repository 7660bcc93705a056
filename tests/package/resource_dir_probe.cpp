/*
 * Prints the path that resourceDir() resolves and exits with 0.
 */
#include <iostream>

#include "core/user_dirs.h"

int main() {
  std::cout << hm::user_dirs::resourceDir().string() << "\n";
  return 0;
}
