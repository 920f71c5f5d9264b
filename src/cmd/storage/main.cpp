// The storage node's entry point.
#include <cstdio>

int main() {
  std::fputs("Brindlebox v1.0.0\n", stdout);
  return 0;
}
