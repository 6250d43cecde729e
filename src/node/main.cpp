#include <cstdio>

#include "veltra_version.h"

int main() {
  std::printf("Veltra Node %s.\n", VELTRA_VERSION_TEXT);
  return 0;
}
