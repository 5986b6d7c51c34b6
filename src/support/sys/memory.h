#pragma once
// The allocator's hold on memory the process has freed.

namespace support::sys {

/// Gives the free memory of every heap of the allocator back to the system, where the C
/// library can (glibc's malloc_trim); does nothing elsewhere. It walks the heaps under their
/// locks, so call it where a pause of a few milliseconds costs nobody (the blocking pool).
void give_back_free_memory();

}  // namespace support::sys
