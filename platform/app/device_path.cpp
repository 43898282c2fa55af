#include "platform/app/device_path.h"

namespace app {

std::optional<std::u16string> kernelNameForDevicePath(std::u16string_view path) {
    for (std::u16string_view prefix : {std::u16string_view(u"\\\\.\\"), std::u16string_view(u"\\\\?\\")}) {
        // The strict size check rejects a bare prefix with no name after it.
        if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix) {
            return u"\\??\\" + std::u16string(path.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

}  // namespace app
