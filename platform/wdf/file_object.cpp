/*
 * Builds framework file objects as children of their device and returns the WDM file object and
 * the device they were made for, both stored at construction.
 */
#include "platform/wdf/file_object.h"

#include "platform/wdf/device.h"

namespace wdf {

FileObject::FileObject(Device* device, PFILE_OBJECT wdm, const WDF_OBJECT_ATTRIBUTES* attributes)
    : Object("file object", device, attributes), device_(device), wdm_(wdm) {}

}  // namespace wdf

PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject) { return FileObject->wdm(); }

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject) { return FileObject->device(); }
