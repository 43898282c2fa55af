/*
 * Wraps each HID library call as one or two device control requests, or a read or write, on a
 * process handle. Each call stages its data in a CallBuffer in the process's memory. The kernel
 * only sees that buffer, and results are copied back out of it. A caller that wants report lengths
 * first calls HidD_GetPreparsedData, then hands the block to HidP_GetCaps, which parses it locally
 * without any request.
 */
#include "platform/hid/hid_user.h"

#include <algorithm>
#include <cstring>

#include "platform/pnp/pnp_manager.h"

namespace hid {
namespace {

// A buffer in the process for one call, unmapped when the call is over.
struct CallBuffer {
    // At least one byte is asked for, so a zero-length call still has an address to pass. A null
    // address means the allocation failed, and every caller checks for that before use.
    CallBuffer(app::Process& process, size_t size) : process_(process), buffer_(process.allocate(std::max<size_t>(size, 1))) {}
    ~CallBuffer() {
        // Only a buffer that was actually mapped is unmapped. Copying is deleted because two
        // copies would unmap the same address twice.
        if (buffer_.address != nullptr) process_.memory().unmap(buffer_.address);
    }
    CallBuffer(const CallBuffer&) = delete;
    CallBuffer& operator=(const CallBuffer&) = delete;
    PVOID address() const { return buffer_.address; }
    std::span<UCHAR> bytes() const { return buffer_.bytes; }

private:
    app::Process& process_;
    app::UserBuffer buffer_;
};


app::IoResult noMemory() { return {STATUS_INSUFFICIENT_RESOURCES, 0}; }

// A control code whose data travels in the output buffer, both ways.
app::IoResult exchange(app::Process& process, HANDLE handle, ULONG code, std::span<UCHAR> data, bool readBack) {
    CallBuffer buffer(process, data.size());
    if (buffer.address() == nullptr) return noMemory();
    std::copy(data.begin(), data.end(), buffer.bytes().begin());
    app::IoResult result = process.deviceIoControl(handle, code, nullptr, 0, buffer.address(), ULONG(data.size()));
    if (readBack && result.ok()) std::copy(buffer.bytes().begin(), buffer.bytes().begin() + ptrdiff_t(data.size()), data.begin());
    return result;
}

// Fills `text` with the little-endian UTF-16 units the driver wrote. It stops at the first zero
// unit or at the end of the returned bytes, whichever comes first, and an odd trailing byte is
// dropped. For example, 6 bytes holding "Hi" and a zero unit give "Hi".
app::IoResult getString(app::Process& process, HANDLE handle, ULONG code, std::u16string& text) {
    // The largest string a USB device can name, with its terminator.
    constexpr ULONG kBytes = 127 * sizeof(char16_t);
    text.clear();
    CallBuffer buffer(process, kBytes);
    if (buffer.address() == nullptr) return noMemory();
    app::IoResult result = process.deviceIoControl(handle, code, nullptr, 0, buffer.address(), kBytes);
    if (!result.ok()) return result;
    for (size_t at = 0; at + 1 < std::min<size_t>(result.information, kBytes); at += 2) {
        const char16_t unit = char16_t(buffer.bytes()[at] | (buffer.bytes()[at + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return result;
}

}  // namespace

// Collects the user link of each interface listed under the HID interface class, in the manager's
// order.
std::vector<std::string> hidDevicePaths(pnp::Manager& manager) {
    std::vector<std::string> paths;
    for (const pnp::InterfaceInfo& info : manager.interfaces().list(kInterfaceGuid)) paths.push_back(info.userLink);
    return paths;
}

// Size is set only on success, so a failed call leaves `attributes` untouched.
app::IoResult HidD_GetAttributes(app::Process& process, HANDLE handle, HIDD_ATTRIBUTES& attributes) {
    CallBuffer buffer(process, sizeof(HID_COLLECTION_INFORMATION));
    if (buffer.address() == nullptr) return noMemory();
    app::IoResult result = process.deviceIoControl(handle, IOCTL_HID_GET_COLLECTION_INFORMATION, nullptr, 0,
                                                   buffer.address(), sizeof(HID_COLLECTION_INFORMATION));
    if (result.ok()) {
        HID_COLLECTION_INFORMATION info;
        std::memcpy(&info, buffer.bytes().data(), sizeof info);
        attributes.Size = sizeof attributes;
        attributes.VendorID = info.VendorID;
        attributes.ProductID = info.ProductID;
        attributes.VersionNumber = info.VersionNumber;
    }
    return result;
}

// Takes two requests: the collection information supplies DescriptorSize, and a second request of
// exactly that many bytes fetches the block. The result is cut to what the driver reports it
// wrote.
app::IoResult HidD_GetPreparsedData(app::Process& process, HANDLE handle, std::vector<UCHAR>& preparsed) {
    preparsed.clear();
    CallBuffer info(process, sizeof(HID_COLLECTION_INFORMATION));
    if (info.address() == nullptr) return noMemory();
    app::IoResult result = process.deviceIoControl(handle, IOCTL_HID_GET_COLLECTION_INFORMATION, nullptr, 0,
                                                   info.address(), sizeof(HID_COLLECTION_INFORMATION));
    if (!result.ok()) return result;
    HID_COLLECTION_INFORMATION collection;
    std::memcpy(&collection, info.bytes().data(), sizeof collection);
    // The buffer is at least one byte, but the request still asks for DescriptorSize bytes, which
    // may be 0.
    CallBuffer block(process, std::max<ULONG>(collection.DescriptorSize, 1));
    if (block.address() == nullptr) return noMemory();
    result = process.deviceIoControl(handle, IOCTL_HID_GET_COLLECTION_DESCRIPTOR, nullptr, 0, block.address(),
                                     collection.DescriptorSize);
    if (result.ok()) {
        preparsed.assign(block.bytes().begin(),
                         block.bytes().begin() + ptrdiff_t(std::min<size_t>(result.information, block.bytes().size())));
    }
    return result;
}

// The header is copied out with memcpy, so the span may have any alignment. The block must be
// exactly Size bytes long: a block with extra trailing bytes is refused just like a short one.
NTSTATUS HidP_GetCaps(std::span<const UCHAR> preparsed, HIDP_CAPS& caps) {
    HIDP_PREPARSED_DATA_HEADER header;
    if (preparsed.size() < sizeof header) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    std::memcpy(&header, preparsed.data(), sizeof header);
    if (header.Signature != kPreparsedSignature || header.Size != preparsed.size()) {
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    }
    caps = header.Caps;
    return HIDP_STATUS_SUCCESS;
}

app::IoResult HidD_GetFeature(app::Process& process, HANDLE handle, std::span<UCHAR> report) {
    return exchange(process, handle, IOCTL_HID_GET_FEATURE, report, true);
}

// Copied into a vector only because exchange takes a writable span; with readBack false, the
// caller's report is never written to.
app::IoResult HidD_SetFeature(app::Process& process, HANDLE handle, std::span<const UCHAR> report) {
    std::vector<UCHAR> copy(report.begin(), report.end());
    return exchange(process, handle, IOCTL_HID_SET_FEATURE, copy, false);
}

app::IoResult HidD_GetInputReport(app::Process& process, HANDLE handle, std::span<UCHAR> report) {
    return exchange(process, handle, IOCTL_HID_GET_INPUT_REPORT, report, true);
}

app::IoResult HidD_SetOutputReport(app::Process& process, HANDLE handle, std::span<const UCHAR> report) {
    std::vector<UCHAR> copy(report.begin(), report.end());
    return exchange(process, handle, IOCTL_HID_SET_OUTPUT_REPORT, copy, false);
}

app::IoResult HidD_GetProductString(app::Process& process, HANDLE handle, std::u16string& text) {
    return getString(process, handle, IOCTL_HID_GET_PRODUCT_STRING, text);
}

app::IoResult HidD_GetManufacturerString(app::Process& process, HANDLE handle, std::u16string& text) {
    return getString(process, handle, IOCTL_HID_GET_MANUFACTURER_STRING, text);
}

app::IoResult HidD_GetSerialNumberString(app::Process& process, HANDLE handle, std::u16string& text) {
    return getString(process, handle, IOCTL_HID_GET_SERIALNUMBER_STRING, text);
}

app::IoResult HidD_GetNumInputBuffers(app::Process& process, HANDLE handle, ULONG& count) {
    CallBuffer buffer(process, sizeof(ULONG));
    if (buffer.address() == nullptr) return noMemory();
    app::IoResult result =
        process.deviceIoControl(handle, IOCTL_GET_NUM_DEVICE_INPUT_BUFFERS, nullptr, 0, buffer.address(), sizeof(ULONG));
    if (result.ok()) std::memcpy(&count, buffer.bytes().data(), sizeof count);
    return result;
}

// Unlike the getter, the count travels in the input buffer, and the output buffer is empty.
app::IoResult HidD_SetNumInputBuffers(app::Process& process, HANDLE handle, ULONG count) {
    CallBuffer buffer(process, sizeof(ULONG));
    if (buffer.address() == nullptr) return noMemory();
    std::memcpy(buffer.bytes().data(), &count, sizeof count);
    return process.deviceIoControl(handle, IOCTL_SET_NUM_DEVICE_INPUT_BUFFERS, buffer.address(), sizeof(ULONG), nullptr,
                                   0);
}

app::IoResult HidD_FlushQueue(app::Process& process, HANDLE handle) {
    return process.deviceIoControl(handle, IOCTL_HID_FLUSH_QUEUE, nullptr, 0, nullptr, 0);
}

// `length` may be 0, and the staging buffer is then one byte. On success `reports` holds at most
// `length` bytes, and it is left empty on failure.
app::IoResult readInputReports(app::Process& process, HANDLE handle, ULONG length, std::vector<UCHAR>& reports) {
    reports.clear();
    CallBuffer buffer(process, std::max<ULONG>(length, 1));
    if (buffer.address() == nullptr) return noMemory();
    app::IoResult result = process.readFile(handle, buffer.address(), length);
    if (result.ok()) {
        reports.assign(buffer.bytes().begin(),
                       buffer.bytes().begin() + ptrdiff_t(std::min<size_t>(result.information, buffer.bytes().size())));
    }
    return result;
}

app::IoResult writeOutputReport(app::Process& process, HANDLE handle, std::span<const UCHAR> report) {
    CallBuffer buffer(process, report.size());
    if (buffer.address() == nullptr) return noMemory();
    std::copy(report.begin(), report.end(), buffer.bytes().begin());
    return process.writeFile(handle, buffer.address(), ULONG(report.size()));
}

}  // namespace hid
