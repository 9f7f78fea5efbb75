#include <cstdio>

// The desktop window arrives with the shell; until then the program says so and stops.
int main() {
  std::fputs("verdane-installer 0.1.0: the installer window is not built yet\n", stderr);
  return 2;
}
