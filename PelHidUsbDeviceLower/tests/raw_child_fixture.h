// The filter's scenarios with an application on the raw child: the child's
// interfaces opened by a process of the machine and control requests sent
// with buffers in its memory.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "PelHidUsbDeviceLower/raw/raw_child.h"
#include "PelHidUsbDeviceLower/tests/filter_fixture.h"
#include "platform/app/process.h"
#include "platform/pnp/device_queries.h"

namespace filter_scenario {

// The product interface of code 4's raw child.
inline constexpr GUID kProduct4Interface = core::guid("{36AC8CEA-BC05-246F-EE56-DE116202AEF4}");

using Bytes = std::vector<UCHAR>;

class RawChildScenario : public FilterScenario {
protected:
    WDFDEVICE rawChild() const { return filterDevice() ? pelhid::RawChildOf(filterDevice()) : nullptr; }

    pnp::DeviceIdentity childIdentity() const {
        return pnp::queryIdentity(WdfDeviceWdmGetDeviceObject(rawChild()));
    }

    HANDLE openChild(const GUID& productInterface) {
        auto list = machine.pnp().interfaces().list(productInterface);
        EXPECT_EQ(list.size(), 1u);
        if (list.empty()) return nullptr;
        app::OpenResult opened = process->createFile(list.front().userLink);
        EXPECT_TRUE(opened.ok());
        return opened.handle;
    }

    // One control request with fresh buffers of the given lengths; the output
    // comes back in `out`.
    app::IoResult control(HANDLE handle, ULONG code, const Bytes& in, ULONG outLength, Bytes* out = nullptr) {
        app::UserBuffer input = process->allocate(std::max<SIZE_T>(in.size(), 1));
        app::UserBuffer output = process->allocate(std::max<SIZE_T>(outLength, 1));
        std::copy(in.begin(), in.end(), input.bytes.begin());
        std::fill(output.bytes.begin(), output.bytes.end(), UCHAR(0xCC));
        app::IoResult result = process->deviceIoControl(handle, code, in.empty() ? nullptr : input.address,
                                                        ULONG(in.size()), outLength ? output.address : nullptr,
                                                        outLength);
        if (out != nullptr) out->assign(output.bytes.begin(), output.bytes.begin() + outLength);
        return result;
    }

    void TearDown() override {
        if (!machine.scheduler().failed()) {
            for (HANDLE handle : handles) process->closeHandle(handle);
            process.reset();
        }
        FilterScenario::TearDown();
    }

    std::optional<app::Process> process{std::in_place, machine.kernel(), "app"};
    std::vector<HANDLE> handles;
};

}  // namespace filter_scenario
