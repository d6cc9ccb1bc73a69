/* Compiled as strict C99 with warnings as errors: the public header must stay valid C. */
#include "tavrine_core.h"

#include <string.h>

int main(void) {
  const char *info = tavr_build_info();
  if (tavr_abi_version() != 1) return 1;
  if (info == NULL || strncmp(info, "tavrine-core abi=1 ", 19) != 0) return 1;
  return 0;
}
