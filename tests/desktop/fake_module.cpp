// Stand-ins for the desktop module that the bridge must refuse, one per way of being wrong
// (chosen when built): an interface of another version (linking GTK as the module does, so that
// loading it would map GTK), no version recorded in the file, a library it needs that is not
// there, no entry at all.

#include "platform/desktop_interface.h"

#if defined(FAKE_OTHER_VERSION)
#include <gtk/gtk.h>
#endif

#if defined(FAKE_NEEDS_LIBRARY)
extern "C" int fake_desktop_needed_function();
#endif

namespace {

#if defined(FAKE_OTHER_VERSION)
constexpr std::uint32_t recorded_version = 999;
#else
constexpr std::uint32_t recorded_version = desktop_interface::version;
#endif

#if !defined(FAKE_NO_NOTE)
[[gnu::used, gnu::section(".note.nimo_bridge.interface")]] alignas(4) const
    desktop_interface::VersionNote version_note{.version = recorded_version};
#endif

}  // namespace

#if !defined(FAKE_NO_ENTRY)
namespace {
constexpr desktop_interface::Module other_version{.version = 999};
}  // namespace

extern "C" __attribute__((visibility("default"))) const desktop_interface::Module*
nimo_bridge_desktop_module() {
#if defined(FAKE_NEEDS_LIBRARY)
  if (fake_desktop_needed_function() != 0) return nullptr;
#endif
#if defined(FAKE_OTHER_VERSION)
  if (gtk_get_major_version() == 0) return nullptr;
#endif
  return &other_version;
}
#else
extern "C" __attribute__((visibility("default"))) int some_other_symbol() { return 0; }
#endif
