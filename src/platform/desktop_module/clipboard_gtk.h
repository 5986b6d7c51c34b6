#pragma once
// The desktop's clipboard.

#include <string_view>

namespace platform {

/// Puts `text` on the clipboard and offers it to a clipboard manager, so it outlives the bridge
/// where one runs. Call on the GTK main thread after platform::desktop::init(); failures are
/// silent (the clipboard then keeps what it held).
void copy_to_clipboard(std::string_view text);

}  // namespace platform
