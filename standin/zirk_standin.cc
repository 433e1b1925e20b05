#include <cstdio>

int main() {
  std::fputs("usage: zirk_standin --data DIR [--port N]\n", stderr);
  return 2;
}
