#include "platform/win32/file_api.h"

#include <stdexcept>
#include <string>

#include "platform/kernel/files.h"
#include "platform/machine/machine.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

DWORD GetFileAttributesA(LPCSTR path) {
    win32::Process* process = win32::Process::current();
    if (process == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    km::FileSystem& files = process->system().machine().kernel().files();
    const std::string name = std::string("\\??\\") + path;
    km::ResolvedName resolved;
    std::u16string wide(name.begin(), name.end());
    if (!NT_SUCCESS(files.resolve(wide, resolved)) || !files.exists(name) ||
        files.takeInjectedFailure(resolved.key, km::FileOperation::Open)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return FILE_ATTRIBUTE_ARCHIVE;
}
