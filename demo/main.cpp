// Demo placeholder until the transports land.
#include <cstdio>

int main() {
  std::puts("tw demo");
  return 0;
}
