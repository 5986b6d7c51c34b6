#pragma once
// The user's folders. Nothing is cached: the environment is read on every call.

#include <filesystem>
#include <optional>

namespace platform {

/// HOME when set and not empty, else the password database's home of the real user, else none.
[[nodiscard]] std::optional<std::filesystem::path> home_folder();

/// home_folder(), or "." when there is none.
[[nodiscard]] std::filesystem::path home_dir();

/// The per-user data home: $XDG_DATA_HOME when set and absolute, else home + ".local/share";
/// none without a home folder.
[[nodiscard]] std::optional<std::filesystem::path> data_home();

/// The per-user cache home: $XDG_CACHE_HOME when set and absolute, else home + ".cache".
[[nodiscard]] std::optional<std::filesystem::path> cache_home();

/// The bridge's data folder: data_home() + "tavra", or "./tavra" without a home folder.
/// It is not created here.
[[nodiscard]] std::filesystem::path data_dir();

}  // namespace platform
