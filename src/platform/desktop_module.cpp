#include "platform/desktop_module.h"

#include <memory>
#include <string>
#include <vector>

#include "support/sys/shared_library.h"

namespace platform::desktop {

namespace api = desktop_interface;

support::Result<std::filesystem::path> module_path() {
  auto executable = support::sys::executable_path();
  if (!executable) return std::unexpected(std::move(executable).error());
  return executable->parent_path() / api::module_file_name;
}

support::Result<const api::Module*> load_module() {
  auto path = module_path();
  if (!path) return std::unexpected(std::move(path).error());
  auto library = support::sys::SharedLibrary::open(*path);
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
