// Framework file objects: one per open handle on a device, made at create
// and deleted at close, with the driver's context and callbacks.
#pragma once

#include "platform/kernel/io_objects.h"
#include "platform/wdf/object.h"

namespace wdf {

class Device;

class FileObject : public Object {
public:
    FileObject(Device* device, PFILE_OBJECT wdm, const WDF_OBJECT_ATTRIBUTES* attributes);
    PFILE_OBJECT wdm() const { return wdm_; }
    Device* device() const { return device_; }

private:
    Device* device_;
    PFILE_OBJECT wdm_;
};

}  // namespace wdf

PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject);
