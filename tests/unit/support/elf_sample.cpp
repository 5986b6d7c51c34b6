// The ELF check's sample in a build without the desktop module: a shared object whose loadable
// segments reach past 48 KiB, as the module's do, with a table of bytes stored in the file.

extern "C" {
__attribute__((visibility("default"))) extern const unsigned char elf_sample_table[64 * 1024];
const unsigned char elf_sample_table[64 * 1024] = {1};
}
