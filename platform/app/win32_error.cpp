/*
 * Maps the kernel status values that drivers and the I/O manager return to the Win32 error codes
 * that callers of the user-mode library see. The mapping is one switch, with no state and no
 * allocation. Several statuses share one code, so the mapping cannot be reversed. A status with no
 * case of its own falls to ERROR_MR_MID_NOT_FOUND.
 */
#include "platform/app/win32_error.h"

namespace app {

ULONG win32ErrorFrom(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS:
            return ERROR_SUCCESS;
        case STATUS_PENDING:
            return ERROR_IO_PENDING;
        case STATUS_TIMEOUT:
            return WAIT_TIMEOUT;
        case STATUS_BUFFER_OVERFLOW:
            return ERROR_MORE_DATA;
        // Misalignment and an access violation both become ERROR_NOACCESS, so a caller cannot tell
        // which probe failure occurred.
        case STATUS_DATATYPE_MISALIGNMENT:
        case STATUS_ACCESS_VIOLATION:
            return ERROR_NOACCESS;
        case STATUS_UNSUCCESSFUL:
            return ERROR_GEN_FAILURE;
        case STATUS_NOT_IMPLEMENTED:
        // A device that does not support a request and an unimplemented call both report
        // ERROR_INVALID_FUNCTION.
        case STATUS_INVALID_DEVICE_REQUEST:
            return ERROR_INVALID_FUNCTION;
        case STATUS_INVALID_HANDLE:
            return ERROR_INVALID_HANDLE;
        case STATUS_INVALID_PARAMETER:
            return ERROR_INVALID_PARAMETER;
        // A missing device, a missing file and a missing object name all report
        // ERROR_FILE_NOT_FOUND. Only a missing path is reported separately.
        case STATUS_NO_SUCH_DEVICE:
        case STATUS_NO_SUCH_FILE:
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_OBJECT_PATH_NOT_FOUND:
            return ERROR_PATH_NOT_FOUND;
        case STATUS_OBJECT_NAME_INVALID:
            return ERROR_INVALID_NAME;
        case STATUS_END_OF_FILE:
            return ERROR_HANDLE_EOF;
        case STATUS_NO_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        // A file that is pending deletion is reported as access denied, the same as a rights
        // failure.
        case STATUS_ACCESS_DENIED:
        case STATUS_DELETE_PENDING:
            return ERROR_ACCESS_DENIED;
        case STATUS_BUFFER_TOO_SMALL:
            return ERROR_INSUFFICIENT_BUFFER;
        case STATUS_SHARING_VIOLATION:
            return ERROR_SHARING_VIOLATION;
        case STATUS_INSUFFICIENT_RESOURCES:
            return ERROR_NO_SYSTEM_RESOURCES;
        case STATUS_DEVICE_NOT_CONNECTED:
            return ERROR_DEVICE_NOT_CONNECTED;
        case STATUS_NOT_SUPPORTED:
            return ERROR_NOT_SUPPORTED;
        case STATUS_IO_TIMEOUT:
            return ERROR_SEM_TIMEOUT;
        case STATUS_DEVICE_DOES_NOT_EXIST:
            return ERROR_DEV_NOT_EXIST;
        case STATUS_INVALID_USER_BUFFER:
            return ERROR_INVALID_USER_BUFFER;
        case STATUS_CANCELLED:
            return ERROR_OPERATION_ABORTED;
        case STATUS_NOT_FOUND:
            return ERROR_NOT_FOUND;
        case STATUS_INVALID_DEVICE_STATE:
            return ERROR_BAD_COMMAND;
        case STATUS_IO_DEVICE_ERROR:
            return ERROR_IO_DEVICE;
        case STATUS_DEVICE_NOT_READY:
            return ERROR_NOT_READY;
        case STATUS_DEVICE_REMOVED:
            return ERROR_DEVICE_REMOVED;
        // Every status not listed, including success values other than STATUS_SUCCESS, lands here.
        default:
            return ERROR_MR_MID_NOT_FOUND;
    }
}

}  // namespace app
