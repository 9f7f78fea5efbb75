// Stand-in for the keep-awake simulator in the bench's own tests: one press per input line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main() {
  const char* presses = std::getenv("VD_AWAKE_SIM_PRESSES");
  if (!presses) return 3;
  std::cout << "VDINSTALLER_AWAKE" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    FILE* f = std::fopen(presses, "a");
    if (!f) return 4;
    std::fprintf(f, "press\n");
    std::fclose(f);
  }
  return 0;
}
