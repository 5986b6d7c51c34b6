/*
 * Declares the argument record of each command as a plain struct whose static constexpr describe()
 * pairs every member with its wire name through record(...) and field(...); RepoMapArgs, for
 * instance, is read through decode_or_400<RepoMapArgs>. Required values are plain members, and
 * values a request may omit are std::optional. A wire name can belong to more than one type:
 * "SearchArgs" names three records and "GenerateArgs" two, so a message carrying that name does
 * not tell which command it came from.
 */
#pragma once
// The argument records of the commands, each declared once with its fields in declared order
// (the order of the array form). Defaults of absent optional fields are applied by the commands;
// the comments name them where they are fixed values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/args.h"

namespace nimo_bridge::commands {

// Workspace files.

struct ResolveArgs {
  // A plain std::string rather than an optional, so the struct has no way to hold "absent" for it.
  std::string path;
  std::optional<std::string> chatId;
  std::optional<std::string> workingDirectory;

  // Because the array form reads fields by position, a new member goes into this list at the same
  // place it takes in the struct.
  static constexpr auto describe() {
    return record("ResolveArgs", field("path", &ResolveArgs::path),
                  field("chatId", &ResolveArgs::chatId),
                  field("workingDirectory", &ResolveArgs::workingDirectory));
  }
};

struct WriteArgs {
  std::string path;
  std::string content;
  std::optional<std::string> chatId;
  std::optional<std::string> workingDirectory;

  static constexpr auto describe() {
    return record("WriteArgs", field("path", &WriteArgs::path),
                  field("content", &WriteArgs::content), field("chatId", &WriteArgs::chatId),
                  field("workingDirectory", &WriteArgs::workingDirectory));
  }
};

struct ListArgs {
  std::string path;
  std::optional<bool> recursive;
  std::optional<std::string> pattern;
  std::optional<std::string> chatId;
  std::optional<std::string> workingDirectory;

  static constexpr auto describe() {
    return record("ListArgs", field("path", &ListArgs::path),
                  field("recursive", &ListArgs::recursive), field("pattern", &ListArgs::pattern),
                  field("chatId", &ListArgs::chatId),
                  field("workingDirectory", &ListArgs::workingDirectory));
  }
};

/// Its messages call it "SearchArgs", the name the web app has always been shown, so the record's
/// wire name differs from the type's.
struct FileSearchArgs {
  std::string path;
  std::string pattern;
  // Left empty when absent; the search command fills in 50 itself.
  std::optional<std::uint32_t> max_results;  // 50
  std::optional<std::string> chatId;
  std::optional<std::string> workingDirectory;

  static constexpr auto describe() {
    return record("SearchArgs", field("path", &FileSearchArgs::path),
                  field("pattern", &FileSearchArgs::pattern),
                  field("max_results", &FileSearchArgs::max_results),
                  field("chatId", &FileSearchArgs::chatId),
                  field("workingDirectory", &FileSearchArgs::workingDirectory));
  }
};

// Shell commands and background tasks.

struct ShellArgs {
  std::string command;
  std::optional<std::string> cwd;
  // For example, absent becomes 120000 ms (two minutes), and 900000 becomes 600000, the ten-minute
  // ceiling.
  std::optional<std::uint64_t> timeout_ms;  // 120000; values above 600000 become 600000
  std::optional<std::string> shell;         // "bash"

  static constexpr auto describe() {
    return record("ShellArgs", field("command", &ShellArgs::command), field("cwd", &ShellArgs::cwd),
                  field("timeout_ms", &ShellArgs::timeout_ms), field("shell", &ShellArgs::shell));
  }
};

struct StartArgs {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> shell;  // "bash"

  static constexpr auto describe() {
    return record("StartArgs", field("command", &StartArgs::command), field("cwd", &StartArgs::cwd),
                  field("shell", &StartArgs::shell));
  }
};

// The one id for whichever background task the command acts on.
struct IdArgs {
  std::string id;

  static constexpr auto describe() { return record("IdArgs", field("id", &IdArgs::id)); }
};

// Ollama.

struct CancelArgs {
  std::string id;

  static constexpr auto describe() { return record("CancelArgs", field("id", &CancelArgs::id)); }
};

struct PullArgs {
  std::string model;
  // Optional, unlike CancelArgs::id, because a pull can be started without naming its own id.
  std::optional<std::string> id;

  static constexpr auto describe() {
    return record("PullArgs", field("model", &PullArgs::model), field("id", &PullArgs::id));
  }
};

struct ModelSearchArgs {
  std::string query;

  static constexpr auto describe() {
    // It takes the wire name "SearchArgs", the same one FileSearchArgs and WebSearchArgs use.
    return record("SearchArgs", field("query", &ModelSearchArgs::query));
  }
};

// Web search and the repository map.

struct WebSearchArgs {
  std::string query;
  // For example, absent becomes 8, 0 becomes 1, and 50 becomes 20.
  std::optional<std::uint32_t> max_results;  // 8; 0 counts as 1; values above 20 become 20

  static constexpr auto describe() {
    return record("SearchArgs", field("query", &WebSearchArgs::query),
                  field("max_results", &WebSearchArgs::max_results));
  }
};

struct RepoMapArgs {
  std::optional<std::string> workingDirectory;
  std::optional<std::string> query;
  // repo_map_limit turns absent into 20 and clamps the result to 1 through 200, so 0 gives 1 and
  // 500 gives 200.
  std::optional<std::size_t> limit;  // 20

  static constexpr auto describe() {
    return record("RepoMapArgs", field("workingDirectory", &RepoMapArgs::workingDirectory),
                  field("query", &RepoMapArgs::query),
                  field("limit", &RepoMapArgs::limit, Kind::usize));
  }
};

// Model downloads and LM Studio.

struct DownloadArgs {
  std::string url;
  std::string path;
  std::optional<std::string> id;

  static constexpr auto describe() {
    return record("DownloadArgs", field("url", &DownloadArgs::url),
                  field("path", &DownloadArgs::path), field("id", &DownloadArgs::id));
  }
};

struct LmsModelArg {
  std::string model;

  static constexpr auto describe() {
    return record("LmsModelArg", field("model", &LmsModelArg::model));
  }
};

// ComfyUI server and installer.

struct SetPathArgs {
  std::string path;

  static constexpr auto describe() {
    return record("SetPathArgs", field("path", &SetPathArgs::path));
  }
};

struct SetHostArgs {
  std::string host;

  static constexpr auto describe() {
    return record("SetHostArgs", field("host", &SetHostArgs::host));
  }
};

struct SetPortArgs {
  // The only member with an initializer; a std::uint16_t holds 0 to 65535.
  std::uint16_t port = 0;

  static constexpr auto describe() {
    return record("SetPortArgs", field("port", &SetPortArgs::port));
  }
};

struct InstallNodeArgs {
  std::string repo;

  static constexpr auto describe() {
    return record("InstallNodeArgs", field("repo", &InstallNodeArgs::repo));
  }
};

// Image and video generation.

struct ImageGenerateArgs {
  std::string prompt;
  std::optional<std::uint32_t> steps;  // 4
  std::optional<std::uint64_t> seed;
  std::optional<std::uint32_t> width;   // 512
  std::optional<std::uint32_t> height;  // 512

  static constexpr auto describe() {
    // Goes out as "GenerateArgs", the same wire name VideoGenerateArgs uses.
    return record(
        "GenerateArgs", field("prompt", &ImageGenerateArgs::prompt),
        field("steps", &ImageGenerateArgs::steps), field("seed", &ImageGenerateArgs::seed),
        field("width", &ImageGenerateArgs::width), field("height", &ImageGenerateArgs::height));
  }
};

struct InstallModelArgs {
  std::string id;

  static constexpr auto describe() {
    return record("InstallModelArgs", field("id", &InstallModelArgs::id));
  }
};

struct VideoGenerateArgs {
  std::string id;
  std::string prompt;
  std::optional<float> seconds;
  std::optional<std::uint32_t> fps;
  std::optional<std::string> init_image;
  // Signed here, while ImageGenerateArgs::seed is unsigned, so the two records accept different
  // seed ranges.
  std::optional<std::int64_t> seed;

  static constexpr auto describe() {
    return record(
        "GenerateArgs", field("id", &VideoGenerateArgs::id),
        field("prompt", &VideoGenerateArgs::prompt), field("seconds", &VideoGenerateArgs::seconds),
        field("fps", &VideoGenerateArgs::fps), field("init_image", &VideoGenerateArgs::init_image),
        field("seed", &VideoGenerateArgs::seed));
  }
};

// Transcription.

struct TranscribeArgs {
  // The audio as base64 text, a required string rather than the byte vector that SaveBinaryArgs
  // uses.
  std::string audioBase64;
  std::optional<std::string> language;
  std::optional<std::string> model;

  static constexpr auto describe() {
    return record("TranscribeArgs", field("audioBase64", &TranscribeArgs::audioBase64),
                  field("language", &TranscribeArgs::language),
                  field("model", &TranscribeArgs::model));
  }
};

// Native file dialogs.

struct SaveTextArgs {
  std::string content;
  std::optional<std::string> defaultName;  // "export.txt"
  std::optional<std::string> extension;    // "txt"
  std::optional<std::string> ext_label;

  static constexpr auto describe() {
    return record("SaveTextArgs", field("content", &SaveTextArgs::content),
                  field("defaultName", &SaveTextArgs::defaultName),
                  field("extension", &SaveTextArgs::extension),
                  field("ext_label", &SaveTextArgs::ext_label));
  }
};

struct SaveBinaryArgs {
  // Raw bytes; SaveTextArgs carries its content as a string instead.
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> defaultName;  // "download.bin"
  std::optional<std::string> extension;
  std::optional<std::string> ext_label;

  static constexpr auto describe() {
    return record("SaveBinaryArgs", field("bytes", &SaveBinaryArgs::bytes),
                  field("defaultName", &SaveBinaryArgs::defaultName),
                  field("extension", &SaveBinaryArgs::extension),
                  field("ext_label", &SaveBinaryArgs::ext_label));
  }
};

// Settings.

struct SetOllamaHost {
  std::string host;

  static constexpr auto describe() {
    return record("SetOllamaHost", field("host", &SetOllamaHost::host));
  }
};

struct OnboardingArgs {
  // Absent means true, and per the note a payload that fails to decode also sets the flag.
  std::optional<bool> done;  // true; set_onboarding_done also counts a failed decode as true

  static constexpr auto describe() {
    return record("OnboardingArgs", field("done", &OnboardingArgs::done));
  }
};

}  // namespace nimo_bridge::commands
