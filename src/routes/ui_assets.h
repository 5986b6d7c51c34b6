#pragma once
// The status page's three files, compiled into the binary from ui/ at build time.

#include <string_view>

namespace nimo_bridge::ui_assets {

extern const std::string_view INDEX_HTML;
extern const std::string_view STYLE_CSS;
extern const std::string_view SCRIPT_JS;

}  // namespace nimo_bridge::ui_assets
