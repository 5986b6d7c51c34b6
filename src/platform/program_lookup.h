#pragma once
// Finding outside programs on the executable search path.

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

/// The first candidate for `name` that is a regular file (links followed) with execute
/// permission, exactly as built (not made absolute). A name of two or more path components is
/// tried against the current folder only; otherwise each PATH entry in order, a leading "~"
/// entry expanded to the home folder.
[[nodiscard]] std::optional<std::filesystem::path> find_in_path(std::string_view name);

/// "python3" on PATH, else "python".
[[nodiscard]] std::optional<std::filesystem::path> find_python_on_path();

}  // namespace platform
