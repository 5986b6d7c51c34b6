#include "platform/desktop_module.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/elf.h"
#include "support/sys/shared_library.h"

namespace platform::desktop {

namespace api = desktop_interface;

support::Result<std::filesystem::path> module_path() {
  auto executable = support::sys::executable_path();
  if (!executable) return std::unexpected(std::move(executable).error());
  return executable->parent_path() / api::module_file_name;
}

namespace {

using support::sys::SharedLibrary;

// The client library's answer: whether its display accepted a connection; none when the library
// (or one of its functions) is not there.
using DisplayAnswer = std::optional<bool>;

// Loads `library_name`, asks it, and unloads it again.
DisplayAnswer ask_with(const char* library_name, DisplayAnswer (*ask)(const SharedLibrary&)) {
  auto library = SharedLibrary::open(library_name);
  if (!library) return std::nullopt;
  const DisplayAnswer answer = ask(*library);
  library->unload();
  return answer;
}

// The function `name` of `library` as a pointer of type F, or null when it has none.
template <class F>
F client_function(const SharedLibrary& library, const char* name) {
  auto address = library.symbol(name);
  return address ? reinterpret_cast<F>(*address) : nullptr;
}

DisplayAnswer ask_wayland(const SharedLibrary& library) {
  auto connect = client_function<void* (*)(const char*)>(library, "wl_display_connect");
  auto disconnect = client_function<void (*)(void*)>(library, "wl_display_disconnect");
  if (!connect || !disconnect) return std::nullopt;
  void* display = connect(nullptr);
  if (!display) return false;
  disconnect(display);
  return true;
}

DisplayAnswer ask_x_server(const SharedLibrary& library) {
  auto connect = client_function<void* (*)(const char*, int*)>(library, "xcb_connect");
  auto has_error = client_function<int (*)(void*)>(library, "xcb_connection_has_error");
  auto disconnect = client_function<void (*)(void*)>(library, "xcb_disconnect");
  if (!connect || !has_error || !disconnect) return std::nullopt;
  // A refused connection is an error object, never null; disconnecting it frees what it holds.
  void* connection = connect(nullptr, nullptr);
  const bool accepted = connection && has_error(connection) == 0;
  if (connection) disconnect(connection);
  return accepted;
}

DisplayAnswer wayland_answers() {
  // A connection handed down as WAYLAND_SOCKET can be taken once only, and taking it unsets the
  // variable: the module is left to take it.
  if (const char* handed = std::getenv("WAYLAND_SOCKET"); handed && *handed) return std::nullopt;
  // GDK does not try Wayland without it (the client library would only complain).
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  return ask_with("libwayland-client.so.0", ask_wayland);
}

DisplayAnswer x_server_answers() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  return ask_with("libxcb.so.1", ask_x_server);
}

// Whether GDK_BACKEND lets GTK try `backend` (unset or "*": every backend).
bool backend_allowed(std::string_view backend) {
  const char* allowed = std::getenv("GDK_BACKEND");
  if (!allowed || !*allowed) return true;
  std::string_view list(allowed);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (name == "*" || name == backend) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// The interface version that the module's file records, checked before the loader maps it.
support::Result<void> check_recorded_version(int fd) {
  auto note = support::elf::find_note(fd, api::note_owner, api::note_type);
  if (!note) return std::unexpected(std::move(note).error());
  std::uint32_t recorded = 0;
  if (!*note || (*note)->size() != sizeof recorded)
    return support::fail("the module records no interface version, this bridge needs {}",
                         api::version);
  std::memcpy(&recorded, (*note)->data(), sizeof recorded);
  if (recorded != api::version) {
    return support::fail("the module speaks interface version {}, this bridge needs {}", recorded,
                         api::version);
  }
  return {};
}

}  // namespace

support::Result<void> probe_display() {
  struct Backend {
    std::string_view name;
    DisplayAnswer (*answers)();
  };
  // In GDK's order.
  constexpr Backend backends[] = {{"wayland", wayland_answers}, {"x11", x_server_answers}};
  bool asked = false;
  for (const auto& backend : backends) {
    if (!backend_allowed(backend.name)) continue;
    const DisplayAnswer answer = backend.answers();
    if (!answer || *answer) return {};  // an answer, or none to be had: the module finds out
    asked = true;
  }
  if (!asked) return {};
  const char* display = std::getenv("DISPLAY");
  return support::fail("cannot open display: {}", display && *display ? display : "(none)");
}

support::Result<const api::Module*> load_module() {
  auto path = module_path();
  if (!path) return std::unexpected(std::move(path).error());
  auto library = support::sys::SharedLibrary::open(*path, check_recorded_version);
  if (!library) return std::unexpected(std::move(library).error());
  auto entry = library->symbol(api::entry_name);
  if (!entry) return std::unexpected(std::move(entry).error());
  const api::Module* module = reinterpret_cast<api::Entry>(*entry)();
  if (!module) return support::fail("{}: the module offers no interface", path->native());
  if (module->version != api::version) {
    return support::fail("{}: the module speaks interface version {}, this bridge needs {}",
                         path->native(), module->version, api::version);
  }
  return module;
}

namespace {

api::DialogKind interface_kind(dialogs::DialogKind kind) {
  switch (kind) {
    case dialogs::DialogKind::pick_folder:
      return api::dialog_pick_folder;
    case dialogs::DialogKind::pick_file:
      return api::dialog_pick_file;
    case dialogs::DialogKind::save_file:
      return api::dialog_save_file;
  }
  return api::dialog_pick_file;
}

const char* text_or_null(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// The answer comes back through a C function; the callback waits on the heap until then.
void deliver_answer(void* context, const char* path) {
  std::unique_ptr<dialogs::DialogDone> done(static_cast<dialogs::DialogDone*>(context));
  dialogs::DialogAnswer answer;
  try {
    if (path) answer = std::filesystem::path(path);
    (*done)(std::move(answer));
  } catch (const std::exception&) {
    // Nothing may unwind into the window system's loop; the command then never hears back,
    // which only happens when memory runs out.
  }
}

}  // namespace

void show_dialog(const api::Module& module, dialogs::DialogKind kind,
                 dialogs::DialogDescription description, dialogs::DialogDone done) {
  // The interface's views into `description`, valid while show_dialog runs (the module copies).
  std::vector<std::vector<const char*>> extensions;
  std::vector<api::FileFilter> filters;
  extensions.reserve(description.filters.size());
  filters.reserve(description.filters.size());
  for (const auto& filter : description.filters) {
    auto& names = extensions.emplace_back();
    for (const auto& extension : filter.extensions) names.push_back(extension.c_str());
    filters.push_back({.label = filter.label.c_str(),
                       .extensions = names.data(),
                       .extension_count = names.size()});
  }
  const std::optional<std::string> start_folder =
      description.start_folder ? std::optional(description.start_folder->native()) : std::nullopt;
  const api::Dialog dialog{.kind = interface_kind(kind),
                           .filters = filters.data(),
                           .filter_count = filters.size(),
                           .file_name = text_or_null(description.file_name),
                           .start_folder = text_or_null(start_folder),
                           .title = text_or_null(description.title)};
  module.show_dialog(&dialog, deliver_answer, new dialogs::DialogDone(std::move(done)));
}

}  // namespace platform::desktop
