#include <cstdio>

int main() {
  std::fputs("Flashwright 6.11r04\r\n", stdout);
  return 0;
}
