// The readers of config.json and state.json on any bytes. A text that reads writes back to a
// text that reads as the same value, and that written text is stable. Read from disk (in a
// private HOME made once per process), config.json gives what its text gives, or the defaults;
// a state.json that cannot be used is kept aside byte for byte and replaced by a new identity
// that reads back.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config.h"
#include "fuzz_check.h"
#include "pairing.h"
#include "support/text.h"

namespace {

namespace stdfs = std::filesystem;
using nimo_bridge::BridgeConfig;
using nimo_bridge::BridgeIdentity;

const stdfs::path& data_folder() {
  static const stdfs::path folder = [] {
    std::string pattern = (stdfs::temp_directory_path() / "fuzz-config-XXXXXX").string();
    fuzz::check(::mkdtemp(pattern.data()) != nullptr, "temporary HOME");
    ::setenv("HOME", pattern.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    return stdfs::path(pattern) / ".local/share/tavra";
  }();
  return folder;
}

void write_bytes(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), std::streamsize(bytes.size()));
}

std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void check_config(std::string_view text) {
  auto parsed = nimo_bridge::parse_config(text);
  if (parsed) {
    const std::string written = nimo_bridge::render_config(*parsed);
    auto again = nimo_bridge::parse_config(written);
    fuzz::check(again && *again == *parsed, "config: load(save(x)) == x", written);
    fuzz::check(nimo_bridge::render_config(*again) == written,
                "config: the written text is stable");
  } else {
    fuzz::check(!parsed.error().message.empty(), "config: an error has a message");
  }
  write_bytes(nimo_bridge::config_path(), text);
  const BridgeConfig loaded = nimo_bridge::load_config();
  const bool usable = parsed && support::text::is_valid_utf8(text);
  fuzz::check(loaded == (usable ? *parsed : BridgeConfig{}), "config: the file reads as its text");
  fuzz::check(read_bytes(nimo_bridge::config_path()) == text,
              "config: reading leaves the file as it was");
}

void check_identity(std::string_view text, bool from_disk) {
  auto parsed = nimo_bridge::parse_identity(text);
  if (parsed) {
    const std::string written = nimo_bridge::render_identity(*parsed);
    auto again = nimo_bridge::parse_identity(written);
    fuzz::check(again.has_value(), "state: the written text reads", written);
    fuzz::check(*again == *parsed, "state: load(save(x)) == x", written);
    fuzz::check(nimo_bridge::render_identity(*again) == written,
                "state: the written text is stable");
  } else {
    fuzz::check(!parsed.error().message.empty(), "state: an error has a message");
  }
  if (!from_disk) return;

  const stdfs::path path = *nimo_bridge::identity_path();
  stdfs::remove_all(path.parent_path());
  write_bytes(path, text);
  auto loaded = nimo_bridge::load_or_create_identity();
  fuzz::check(loaded.has_value(), "state: loading gives an identity",
              loaded ? "" : loaded.error().message);
  const bool usable = parsed && support::text::is_valid_utf8(text);
  if (usable) {
    fuzz::check(*loaded == *parsed, "state: the file reads as its text");
    fuzz::check(read_bytes(path) == text, "state: a usable file is left as it was");
  } else {
    // The old file is kept beside the new one, unchanged.
    std::size_t kept = 0;
    for (const auto& entry : stdfs::directory_iterator(path.parent_path()))
      if (entry.path().filename().string().starts_with("state.json.bad-")) {
        ++kept;
        fuzz::check(read_bytes(entry.path()) == text,
                    "state: the unusable file is kept byte for byte");
      }
    fuzz::check(kept == 1, "state: the unusable file is kept aside");
    auto reread = nimo_bridge::parse_identity(read_bytes(path));
    fuzz::check(reread && *reread == *loaded, "state: the new identity reads back");
    struct stat info {};
    fuzz::check(::stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600,
                "state: mode 0600");
  }
  stdfs::remove_all(path.parent_path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)data_folder();
  if (size == 0) return 0;
  // The first byte picks the file; the disk round of state.json makes a key pair, so it runs
  // for a share of the inputs only.
  const std::uint8_t pick = data[0];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (pick & 1)
    check_identity(text, (pick & 6) == 0);
  else
    check_config(text);
  return 0;
}
