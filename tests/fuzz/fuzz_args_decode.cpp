// The argument-record decoder on any JSON value, for every record the commands and the
// forwarding routes declare. A failure is one of the four message forms and can be sent as the
// 400 reply; a success writes back (as an object and as an array) to a value that decodes to
// the same record.

#include <tuple>

#include "commands/records.h"
#include "fuzz_check.h"
#include "routes/proxy.h"
#include "support/json.h"

namespace {

using nlohmann::json;
namespace commands = nimo_bridge::commands;

json value_of(const std::string& v) { return v; }
json value_of(bool v) { return v; }
json value_of(std::uint16_t v) { return v; }
json value_of(std::uint32_t v) { return v; }
json value_of(std::uint64_t v) { return v; }
json value_of(std::int64_t v) { return v; }
json value_of(float v) { return double(v); }
json value_of(const std::vector<std::uint8_t>& v) { return v; }
json value_of(const std::map<std::string, std::string>& v) { return v; }

template <class V>
json value_of(const std::optional<V>& v) {
  return v ? value_of(*v) : json(nullptr);
}

// The record written back in the object form and in the array form.
template <class T>
std::pair<json, json> write_back(const T& record) {
  static constexpr auto shape = T::describe();
  json object = json::object();
  json array = json::array();
  std::apply(
      [&](const auto&... field) {
        ((object[std::string(field.key)] = value_of(record.*field.member),
          array.push_back(value_of(record.*field.member))),
         ...);
      },
      shape.fields);
  return {object, array};
}

bool known_message(std::string_view message) {
  return message.starts_with("missing field `") || message.starts_with("invalid length ") ||
         message.starts_with("invalid type: ") || message.starts_with("invalid value: ");
}

template <class T>
void check_record(const json& args) {
  auto decoded = commands::decode<T>(args);
  if (!decoded) {
    fuzz::check(known_message(decoded.error()), "decode error has one of the four forms",
                decoded.error());
    // The message is the whole 400 reply; writing it must not fail.
    (void)support::json::dump_compact(commands::bad_request_json(decoded.error()).body());
    return;
  }
  const auto [object, array] = write_back(*decoded);
  auto from_object = commands::decode<T>(object);
  fuzz::check(from_object.has_value(), "a decoded record's object form decodes",
              from_object ? std::string() : from_object.error());
  fuzz::check(write_back(*from_object).first == object, "object form round trip", object.dump());
  auto from_array = commands::decode<T>(array);
  fuzz::check(from_array.has_value(), "a decoded record's array form decodes",
              from_array ? std::string() : from_array.error());
  fuzz::check(write_back(*from_array).first == object, "array form round trip", array.dump());
}

template <class... T>
void check_all(const json& args) {
  (check_record<T>(args), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = support::json::parse(fuzz::as_text(data, size));
  if (!parsed) {
    fuzz::check(!parsed.error().message.empty(), "parse error has a message");
    return 0;
  }
  using namespace commands;
  check_all<ResolveArgs, WriteArgs, ListArgs, FileSearchArgs, ShellArgs, StartArgs, IdArgs,
            CancelArgs, PullArgs, ModelSearchArgs, WebSearchArgs, RepoMapArgs, DownloadArgs,
            LmsModelArg, SetPathArgs, SetHostArgs, SetPortArgs, InstallNodeArgs, ImageGenerateArgs,
            InstallModelArgs, VideoGenerateArgs, TranscribeArgs, SaveTextArgs, SaveBinaryArgs,
            SetOllamaHost, OnboardingArgs, nimo_bridge::routes::ProxyRequest,
            nimo_bridge::routes::ExternalRequest>(*parsed);
  return 0;
}
