/*
 * Runs the native file dialog commands by handing each panel to the installed chooser and
 * suspending the command's coroutine until the chooser's callback fires. The chooser lives in a
 * process-wide guarded slot, and each command takes its own copy once, so a later
 * set_dialog_chooser does not touch a panel that is already open. ask wraps the chooser call with
 * async_initiate: StartDialog parks the completion handler and an outstanding-work guard in a
 * shared PendingDialog, and ResumeCommand posts the answer back to the handler's executor. The
 * save commands first build a SavePlan (one filter, a default name and the bytes), show the save
 * panel, and then write the bytes through run_blocking before replying with the path.
 */
#include "commands/dialogs.h"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/args.h"
#include "commands/records.h"
#include "support/blocking.h"
#include "support/fs.h"
#include "support/guarded.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {

namespace asio = boost::asio;
using platform::dialogs::DialogAnswer;
using platform::dialogs::DialogDescription;
using platform::dialogs::DialogKind;
using platform::dialogs::FileFilter;

namespace {

using ChooserSlot = support::Guarded<std::shared_ptr<const DialogChooser>>;

ChooserSlot& chooser_slot() {
  static ChooserSlot* slot = new ChooserSlot();  // read by commands until the process ends
  return *slot;
}

// Copies the shared_ptr under the lock, so the caller keeps its chooser alive even if
// set_dialog_chooser replaces or clears the slot meanwhile.
std::shared_ptr<const DialogChooser> current_chooser() {
  return chooser_slot().with_locked(
      [](const std::shared_ptr<const DialogChooser>& chooser) { return chooser; });
}

// The suspended command's completion handler, handed to the chooser's thread. The first answer
// resumes the command on its own executor; a second one finds the handler gone. Until then the
// executor counts the dialog as outstanding work, so its loop does not run out of work while
// the panel is open.
template <class Handler>
struct PendingDialog {
  using Work =
      std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                         asio::execution::outstanding_work.tracked))>;
  // Guards both optionals, because the chooser may call DialogDone from any thread.
  std::mutex mutex;
  std::optional<Handler> handler;
  std::optional<Work> work;
};

template <class Handler>
struct ResumeCommand {
  std::shared_ptr<PendingDialog<Handler>> pending;

  // Takes the handler and work guard out under the lock and posts outside it, so the handler never
  // runs while the mutex is held.
  void operator()(DialogAnswer answer) const {
    std::optional<Handler> handler;
    std::optional<typename PendingDialog<Handler>::Work> work;
    {
      std::lock_guard lock(pending->mutex);
      if (!pending->handler) return;
      handler.emplace(std::move(*pending->handler));
      // A moved-from optional still holds a value; without this reset the check above would pass
      // again and a second answer would resume a moved-from handler.
      pending->handler.reset();
      work.swap(pending->work);
    }
    // append passes the answer as the handler's argument; post runs it on the command's executor
    // rather than on the chooser's thread. The local work guard drops only after the post has
    // queued the handler.
    asio::post(*work, asio::append(std::move(*handler), std::move(answer)));
  }
};

struct StartDialog {
  std::shared_ptr<const DialogChooser> chooser;
  DialogKind kind;
  DialogDescription description;

  template <class Handler>
  void operator()(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto pending = std::make_shared<PendingDialog<H>>();
    // The executor is read from the handler before the handler is forwarded on the next line;
    // reversing the two would read a moved-from handler.
    pending->work.emplace(asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked));
    pending->handler.emplace(std::forward<Handler>(handler));
    (*chooser)(kind, std::move(description), ResumeCommand<H>{std::move(pending)});
  }
};

// Suspends the awaiting command until the chooser answers.
asio::awaitable<DialogAnswer> ask(std::shared_ptr<const DialogChooser> chooser, DialogKind kind,
                                  DialogDescription description) {
  // The signature void(DialogAnswer) makes co_await on the result yield the DialogAnswer.
  // StartDialog runs only once the awaitable is awaited.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(DialogAnswer)>(
      StartDialog{std::move(chooser), kind, std::move(description)}, asio::use_awaitable);
}

nlohmann::json path_reply(const DialogAnswer& answer) {
  // An empty answer means the panel was closed without a choice, which is sent as JSON null.
  if (!answer) return nullptr;
  return {{"path", support::fs::path_text(*answer)}};
}

CommandError no_shell() { return internal_error_json(std::string(no_desktop_shell_message)); }

// What a save command shows and writes.
struct SavePlan {
  DialogDescription description;
  std::string bytes;
};

SavePlan save_plan(std::string name, std::string extension, std::optional<std::string> label,
                   std::string bytes) {
  SavePlan plan;
  // An explicit label wins; otherwise "txt" gives "TXT file". Either way the panel gets a single
  // filter with that one extension.
  std::string filter_label = label ? std::move(*label) : extension_label(extension);
  plan.description.filters.push_back(FileFilter{std::move(filter_label), {std::move(extension)}});
  plan.description.file_name = std::move(name);
  plan.bytes = std::move(bytes);
  return plan;
}

SavePlan text_plan(SaveTextArgs args) {
  return save_plan(args.defaultName.value_or("export.txt"), args.extension.value_or("txt"),
                   std::move(args.ext_label), std::move(args.content));
}

// The extension defaults to what follows the name's last "." (empty after a final "."), or "bin".
SavePlan binary_plan(SaveBinaryArgs args) {
  std::string name = args.defaultName.value_or("download.bin");
  std::string extension;
  if (args.extension) {
    extension = std::move(*args.extension);
  } else if (auto dot = name.rfind('.'); dot != std::string::npos) {
    extension = name.substr(dot + 1);
  } else {
    extension = "bin";
  }
  return save_plan(std::move(name), std::move(extension), std::move(args.ext_label),
                   std::string(args.bytes.begin(), args.bytes.end()));
}

struct WriteChosenFile {
  std::filesystem::path path;
  std::string bytes;
  support::Result<void> operator()() const { return support::fs::write_file(path, bytes); }
};

// Shows the save panel and writes the plan's bytes to the chosen path.
asio::awaitable<CommandResult> save_with_dialog(SavePlan plan) {
  auto chooser = current_chooser();
  // With no chooser installed, the reply is 500 before any panel is shown.
  if (!chooser) co_return std::unexpected(no_shell());
  // Operands of co_await are named values: GCC 12 may destroy temporaries there twice.
  auto asked = ask(std::move(chooser), DialogKind::save_file, std::move(plan.description));
  DialogAnswer answer = co_await std::move(asked);
  // A cancelled panel writes nothing.
  if (!answer) co_return nlohmann::json(nullptr);
  WriteChosenFile write{*answer, std::move(plan.bytes)};
  // The write runs on the blocking pool, so file I/O does not stall the executor that resumes
  // commands.
  auto writing = support::run_blocking(std::move(write));
  auto written = co_await std::move(writing);
  // A failed write is a 500 carrying the filesystem message, not the chosen path.
  if (!written) co_return std::unexpected(internal_error_json(written.error().message));
  co_return path_reply(answer);
}

}  // namespace

void set_dialog_chooser(DialogChooser chooser) {
  std::shared_ptr<const DialogChooser> installed;
  // An empty std::function is stored as a null pointer, which is what current_chooser's callers
  // test to answer "no desktop shell".
  if (chooser) installed = std::make_shared<const DialogChooser>(std::move(chooser));
  chooser_slot().with_locked([&installed](std::shared_ptr<const DialogChooser>& chooser) {
    chooser = std::move(installed);
  });
}

std::vector<std::string> json_string_items(const nlohmann::json& array) {
  std::vector<std::string> items;
  if (!array.is_array()) return items;
  for (const auto& item : array)
    if (item.is_string()) items.push_back(item.get<std::string>());
  return items;
}

std::string extension_label(std::string_view extension) {
  return fmt::format("{} file", support::text::unicode_upper(extension));
}

DialogDescription pick_file_description(const nlohmann::json& args) {
  DialogDescription description;
  if (!args.is_object()) return description;
  auto filters = args.find("filters");
  if (filters == args.end() || !filters->is_array()) return description;
  for (const auto& entry : *filters) {
    // Entries that are not objects, lack a string name or lack an extensions array are skipped,
    // not rejected. Non-string extensions are dropped by json_string_items.
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    auto extensions = entry.find("extensions");
    if (name == entry.end() || !name->is_string()) continue;
    if (extensions == entry.end() || !extensions->is_array()) continue;
    description.filters.push_back(
        FileFilter{name->get<std::string>(), json_string_items(*extensions)});
  }
  return description;
}

asio::awaitable<CommandResult> pick_folder(nlohmann::json, std::shared_ptr<AppState>) {
  auto chooser = current_chooser();
  if (!chooser) co_return std::unexpected(no_shell());
  auto asked = ask(std::move(chooser), DialogKind::pick_folder, DialogDescription{});
  DialogAnswer answer = co_await std::move(asked);
  co_return path_reply(answer);
}

asio::awaitable<CommandResult> pick_file(nlohmann::json args, std::shared_ptr<AppState>) {
  auto chooser = current_chooser();
  if (!chooser) co_return std::unexpected(no_shell());
  auto asked = ask(std::move(chooser), DialogKind::pick_file, pick_file_description(args));
  DialogAnswer answer = co_await std::move(asked);
  co_return path_reply(answer);
}

asio::awaitable<CommandResult> save_text_file_dialog(nlohmann::json args,
                                                     std::shared_ptr<AppState>) {
  // Argument errors answer 400 before the chooser is even looked up, which is why a headless
  // bridge still reports bad arguments first.
  auto decoded = decode_or_400<SaveTextArgs>(args);
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  auto saving = save_with_dialog(text_plan(std::move(*decoded)));
  co_return co_await std::move(saving);
}

asio::awaitable<CommandResult> save_binary_file_dialog(nlohmann::json args,
                                                       std::shared_ptr<AppState>) {
  auto decoded = decode_or_400<SaveBinaryArgs>(args);
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  auto saving = save_with_dialog(binary_plan(std::move(*decoded)));
  co_return co_await std::move(saving);
}

}  // namespace nimo_bridge::commands
