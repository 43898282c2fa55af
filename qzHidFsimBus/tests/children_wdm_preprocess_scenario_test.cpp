// The children's optional WDM pre-processing ("PreprocWDMPnp",
// "PreprocWDMGen"; off by default): assigned as the parameters say, it
// changes nothing a unit's HID stack or an application sees, except that a
// child refuses the re-enumerate-self interface at once.
#include "platform/kernel/io_manager.h"
#include "platform/wdf/wdm_preprocess.h"
#include "qzHidFsimBus/children/child_wdm_preprocess.h"
#include "qzHidFsimBus/tests/children_fixture.h"

namespace bus_scenario {
namespace {

using devices::FsimProduct;

constexpr std::size_t kConnector1 = 16;

class ChildWdmPreprocess : public ChildScenario {
protected:
    // A query-interface IRP for `type` straight to the child; its status.
    NTSTATUS queryInterface(WDFDEVICE device, const GUID& type) {
        PDEVICE_OBJECT pdo = WdfDeviceWdmGetDeviceObject(device);
        INTERFACE answer{};
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &type;
        next->Parameters.QueryInterface.Size = sizeof(answer);
        next->Parameters.QueryInterface.Version = 1;
        next->Parameters.QueryInterface.Interface = &answer;
        const NTSTATUS status = callAndWait(pdo, irp);
        IoFreeIrp(irp);
        return status;
    }
};

TEST_F(ChildWdmPreprocess, AssignedAsTheParametersSayAndChangingNothingButTheReenumerateQuery) {
    struct Case {
        ULONG pnp, gen;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("PreprocWDMPnp {} PreprocWDMGen {}", c.pnp, c.gen));
        setParameter("PreprocWDMPnp", c.pnp);
        setParameter("PreprocWDMGen", c.gen);
        auto model = controller(FsimProduct::Yoke);
        fillFixturePacket(*model);
        ASSERT_NE(plug(model, 1), nullptr);
        for (int i = 0; i < 2; ++i) sendWith(1, {{kConnector1, 0x01}});
        ASSERT_EQ(childTypes(1), (std::set<ULONG>{fsimbus::kChildYoke, fsimbus::kChildVardenQuadrant12}));

        // What the framework was told, for each child.
        forEachChild(1, [&](WDFDEVICE device) {
            const auto& preprocess = device->init().wdmPreprocess;
            if (c.pnp == 0 && c.gen == 0) {
                EXPECT_EQ(preprocess, nullptr);
                return;
            }
            ASSERT_NE(preprocess, nullptr);
            EXPECT_EQ(preprocess->byMajor[IRP_MJ_PNP].callback,
                      c.pnp != 0 ? &fsimbus::ChildDevicePreProcWDM_MJPnP : nullptr);
            for (UCHAR major = 0; major <= 26; ++major) {
                EXPECT_EQ(preprocess->byMajor[major].callback, c.gen != 0 ? &fsimbus::DevicePreProcWDM_Gen : nullptr)
                    << int(major);
            }
        });

        // The units as an application sees them: started, each reading its
        // slice (interrupt transfers, power and Plug and Play IRPs all went
        // through the callbacks when they are on).
        HANDLE yoke = openUnit(0x0409);
        HANDLE quadrant = openUnit(0x04FD);
        ASSERT_TRUE(yoke && quadrant);
        sendWith(1, {});
        Bytes report;
        ASSERT_TRUE(hid::readInputReports(process, yoke, 16, report).ok());
        EXPECT_EQ(report, (Bytes{0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
        ASSERT_TRUE(hid::readInputReports(process, quadrant, 16, report).ok());
        EXPECT_EQ(report[1], 17);

        // The re-enumerate-self interface is refused (by the pre-processing
        // when it is on, by the framework, which has none, when it is off).
        WDFDEVICE yokeChild = child(1, fsimbus::kChildYoke);
        EXPECT_EQ(queryInterface(yokeChild, fsimbus::GUID_REENUMERATE_SELF_INTERFACE_STANDARD), STATUS_NOT_SUPPORTED);

        // Sleep and removal pass through the callbacks too.
        machine.pnp().sleep();
        machine.settle();
        machine.pnp().resume();
        machine.settle();
        sendWith(1, {});
        ASSERT_TRUE(hid::readInputReports(process, yoke, 16, report).ok());
        for (auto& [owner, handle] : opened) (void)owner->closeHandle(handle);
        opened.clear();
        unplug(1);
        EXPECT_TRUE(childTypes(1).empty());
    }
}

}  // namespace
}  // namespace bus_scenario
