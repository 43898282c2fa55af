// The internal device control requests the HID stack sends down: the URBs
// the filter looks at on their way (the hidden 0xF3 vendor read it answers
// itself, the pipes of the select requests, the rim identification reports
// coming back) and the forwarding of everything, untouched, to the lower
// stack.
#pragma once

#include <cstddef>

#include "PelHidUsbDeviceLower/device/filter_context.h"

namespace pelhid {

// Products whose applications use the hidden 0xF3 vendor read.
bool AnswersVendorReadFeature(ULONG productCode);
// Products whose interrupt reports may carry a rim identification.
bool CapturesRimReports(ULONG productCode);

void FilterInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, std::size_t outputLength,
                                 std::size_t inputLength, ULONG controlCode);

// Sends the request on, as it is, to the next-lower stack with the
// completion routine; a request that cannot be sent is completed with the
// send status.
void ForwardRequestWithCompletion(WDFREQUEST request, PDEVICE_EXTENSION extension);

void InternalDeviceIoControlCompRoutine(WDFREQUEST request, WDFIOTARGET target,
                                        PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);

// The name of a URB function for traces.
const char* UrbFunctionName(USHORT function);

}  // namespace pelhid
