#include "support/sys/memory.h"

#include <cstdlib>  // IWYU pragma: keep (defines __GLIBC__ where the C library is glibc)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace support::sys {

void give_back_free_memory() {
#if defined(__GLIBC__)
  // The result only says whether any memory was given back.
  (void)malloc_trim(0);
#endif
}

}  // namespace support::sys
