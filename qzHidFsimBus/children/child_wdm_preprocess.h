// The child's optional WDM pre-processing ("PreprocWDMPnp" and
// "PreprocWDMGen", off by default): a look at each IRP before the framework
// handles it, with a completion routine that sees its result. It changes
// nothing, except that a child offers no re-enumerate-self interface: that
// query is refused at once with STATUS_NOT_SUPPORTED.
#pragma once

#include "platform/core/guid.h"
#include "platform/wdf/wdm_preprocess.h"
#include "qzHidFsimBus/device/fdo_data.h"

namespace fsimbus {

// {2AEB0243-6A6E-486B-82FC-D815F6B97006}
inline constexpr GUID GUID_REENUMERATE_SELF_INTERFACE_STANDARD = core::guid("{2AEB0243-6A6E-486B-82FC-D815F6B97006}");

EVT_WDFDEVICE_WDM_IRP_PREPROCESS ChildDevicePreProcWDM_MJPnP;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS DevicePreProcWDM_Gen;
NTSTATUS PnPCompletonRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS WDMGenCompletonRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Assigns the pre-processing the parent's parameters ask for to a child's
// init: the PnP callback (its failure is the child's failure) and the
// general one for every other major function 0 to 26 (a failure for one is
// ignored).
NTSTATUS AssignChildWdmPreprocessing(PFDO_DATA fdo, PWDFDEVICE_INIT init);

}  // namespace fsimbus
