// The names an application opens devices by, and the kernel names they stand
// for: "\\.\Name" and "\\?\usb#vid_...#{guid}" both name "\??\..." in the
// kernel's DOS-devices directory, where symbolic links (made by drivers and
// by device-interface registration) lead to device objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

// The kernel name for a device path, or nothing when `path` is not one
// ("C:\file", "\\.\" with no name).
std::optional<std::u16string> kernelNameForDevicePath(std::u16string_view path);

}  // namespace app
