// main.cpp — the ksc driver (placeholder until the command line lands).
#include <cstdio>
int main() {
  fputs("ksc: not built yet\n", stderr);
  return 2;
}
