/*
 * Decodes bodies to UTF-8. charset_of takes the charset parameter from a Content-Type value, and
 * to_utf8 converts bytes in that charset through iconv. An empty or UTF-8 label, or one iconv
 * cannot open, goes to text::lossy_utf8 instead.
 */
#include "support/charset.h"

#include <iconv.h>

#include <cerrno>

#include "support/text.h"

namespace support::charset {

std::string charset_of(std::string_view content_type) {
  std::size_t at = 0;
  // Each pass steps past a ';' and takes the text up to the next one, so the media type before the
  // first ';' is never read. For `text/html; Charset="ISO-8859-1"` the name matches
  // case-insensitively and the quotes are stripped, giving ISO-8859-1. The first charset parameter
  // wins.
  while ((at = content_type.find(';', at)) != std::string_view::npos) {
    ++at;
    std::string_view param = text::trim(content_type.substr(at, content_type.find(';', at) - at));
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!text::iequals_ascii(text::trim(param.substr(0, eq)), "charset")) continue;
    std::string_view value = text::trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

std::string to_utf8(std::string_view bytes, std::string_view label) {
  const std::string name = text::ascii_lower(text::trim(label));
  if (name.empty() || name == "utf-8" || name == "utf8") return text::lossy_utf8(bytes);
  iconv_t cd = iconv_open("UTF-8", std::string(label).c_str());
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's failure value is (iconv_t)-1
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::lossy_utf8(bytes);

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[16384];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    // Once the input is used up, a call with null input flushes any pending output. E2BIG only
    // means the buffer filled, so the loop goes round with an empty one.
    std::size_t done = in_left == 0 ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                                    : iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, std::size_t(dst - buffer));
    if (done != std::size_t(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) continue;
    // A malformed or cut-off sequence: one replacement character, then go on after the byte.
    out += "\xEF\xBF\xBD";
    if (in_left == 0) break;
    ++in;
    --in_left;
  }
  iconv_close(cd);
  return out;
}

}  // namespace support::charset
