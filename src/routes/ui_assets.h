#pragma once
// The status page's three files, compiled into the binary from ui/ at build time.

#include <string_view>

namespace nimo_bridge::ui_assets {

extern const std::string_view index_html;
extern const std::string_view style_css;
extern const std::string_view script_js;

}  // namespace nimo_bridge::ui_assets
