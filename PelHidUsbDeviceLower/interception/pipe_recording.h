// The interrupt and bulk pipes the HID stack selects, recorded from the
// interface information of its select-configuration and select-interface
// requests (one slot for the OUT pipe, one for the IN pipe), and written back
// into a select-interface result that came back without pipes.
#pragma once

#include "platform/usb/urb.h"
#include "platform/wdf/usb_types.h"

namespace pelhid {

struct FILTER_PIPE_SLOT {
    UCHAR recorded;                           // the slot holds a pipe
    UCHAR index;                              // in the interface's pipe list
    WDF_USB_PIPE_INFORMATION frameworkInfo;   // when selected through the framework
    WDFUSBPIPE pipe;                          // idem
    USBD_PIPE_HANDLE usbdHandle;
    ULONG maximumPacketSize;
    USBD_PIPE_INFORMATION usbdInfo;           // as the select request returned it
};

// Pipes an interface information of `Length` bytes can hold.
ULONG PipeCapacity(const USBD_INTERFACE_INFORMATION& info);

// With one or two pipes in the interface (and no more than its length
// holds), records each bulk or interrupt pipe by direction (endpoint address
// bit 7: IN). Returns the number recorded; other pipe counts record nothing.
ULONG RecordPipesFromInterface(const USBD_INTERFACE_INFORMATION& info, FILTER_PIPE_SLOT* outPipe,
                               FILTER_PIPE_SLOT* inPipe);

// The interface information length the HID stack's select-interface request
// carries.
inline constexpr USHORT kStandardInterfaceInformationLength = 104;

// Writes the recorded pipes back into an interface information that came
// back with none: only slots that hold a pipe, at distinct indexes the
// interface can hold. NumberOfPipes becomes the number written (0 when the
// slots do not qualify, leaving the entries untouched).
ULONG WriteBackRecordedPipes(USBD_INTERFACE_INFORMATION* info, const FILTER_PIPE_SLOT& outPipe,
                             const FILTER_PIPE_SLOT& inPipe);

}  // namespace pelhid
