// The ELF check's sample in a build without the desktop module: a shared object whose loadable
// segments reach past 48 KiB, as the module's do, with a table of bytes stored in the file, and
// the note that records the module's interface version.

#include "platform/desktop_interface.h"

extern "C" {
__attribute__((visibility("default"))) extern const unsigned char elf_sample_table[64 * 1024];
const unsigned char elf_sample_table[64 * 1024] = {1};
}

namespace {
[[gnu::used, gnu::section(".note.nimo_bridge.interface")]] alignas(4) const
    desktop_interface::VersionNote version_note{};
}  // namespace
