// A device opened by an application: the file object the I/O manager made
// for the open, the device it is open on, the access granted, and the
// requests in flight through its handle. Its life follows the platform's:
// IRP_MJ_CREATE on open (a failure leaves nothing open), IRP_MJ_CLEANUP when
// the handle closes (after the handle's requests in flight are cancelled),
// and IRP_MJ_CLOSE once the last reference to the file object goes (the
// handle's, or that of a request still in flight after the cleanup).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/user_memory.h"

namespace km {
class World;
}

namespace app::detail {

class IoOperation;

class OpenFile : public std::enable_shared_from_this<OpenFile> {
public:
    // Opens the kernel name `name` ("\??\Name\rest") for the process whose
    // memory is `space`, in the calling thread: the shortest leading part of
    // the name that leads to a device names the device, the rest becomes
    // the file object's FileName, and IRP_MJ_CREATE goes to the top of the
    // device's stack. On success the device counts one more open handle.
    // A device with a security descriptor is opened only for access it
    // allows the caller's `groups` (STATUS_ACCESS_DENIED otherwise).
    static NTSTATUS open(km::World& world, std::u16string_view name, ACCESS_MASK grantedAccess,
                         std::span<const std::u16string_view> groups, std::shared_ptr<km::UserAddressSpace> space,
                         std::shared_ptr<OpenFile>* opened);

    OpenFile(km::World& world, km::ObjectRef<DEVICE_OBJECT> device, km::ObjectRef<FILE_OBJECT> object,
             ACCESS_MASK grantedAccess, std::shared_ptr<km::UserAddressSpace> space);
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    PFILE_OBJECT fileObject() const { return object_.get(); }
    PDEVICE_OBJECT device() const { return device_.get(); }
    ACCESS_MASK grantedAccess() const { return grantedAccess_; }
    km::UserAddressSpace* space() const { return space_.get(); }

    // A request through the handle is in flight: it holds the file object.
    // False when the file object is closed already (the handle was closed
    // by another thread meanwhile).
    bool track(std::shared_ptr<IoOperation> operation);
    // Its completion; the last reference going sends IRP_MJ_CLOSE from the
    // system work queue (completion may run at DISPATCH_LEVEL, inside a
    // driver).
    void untrack(const IoOperation* operation);
    // Cancels the requests in flight; returns how many there were.
    std::size_t cancelOutstanding();
    // The handle closes, in the calling thread.
    void closeHandle();
    // The machine failed: forgets the requests in flight (their IRPs go
    // with the machine, never completed), so nothing keeps this alive.
    void abandon();

private:
    void release(bool fromCompletion);
    void sendClose();

    km::World& world_;
    km::ObjectRef<DEVICE_OBJECT> device_;  // the device the name led to
    km::ObjectRef<FILE_OBJECT> object_;
    const ACCESS_MASK grantedAccess_;
    const std::shared_ptr<km::UserAddressSpace> space_;

    std::mutex mutex_;
    std::vector<std::shared_ptr<IoOperation>> outstanding_;
    long references_ = 1;  // the handle's, and one per tracked request in flight
};

}  // namespace app::detail
