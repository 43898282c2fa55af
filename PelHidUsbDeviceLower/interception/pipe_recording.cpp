/*
 * Converts between the USBD interface information of select requests and the filter's two pipe
 * slots. PipeCapacity bounds every access to the variable-length pipe list.
 * RecordPipesFromInterface copies pipes into the slots after a selection, and
 * WriteBackRecordedPipes copies them back into a result that came back with none.
 */
#include "PelHidUsbDeviceLower/interception/pipe_recording.h"

#include <algorithm>
#include <cstddef>

namespace pelhid {

namespace {

constexpr ULONG kPipesOffset = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

bool isBulkOrInterrupt(USBD_PIPE_TYPE type) { return type == UsbdPipeTypeBulk || type == UsbdPipeTypeInterrupt; }

}  // namespace

ULONG PipeCapacity(const USBD_INTERFACE_INFORMATION& info) {
    // Guards the unsigned subtraction: a Length shorter than the fixed header gives capacity 0
    // rather than a wrapped value. Integer division drops a partial trailing entry.
    if (info.Length < kPipesOffset) return 0;
    return (info.Length - kPipesOffset) / sizeof(USBD_PIPE_INFORMATION);
}

ULONG RecordPipesFromInterface(const USBD_INTERFACE_INFORMATION& info, FILTER_PIPE_SLOT* outPipe,
                               FILTER_PIPE_SLOT* inPipe) {
    const ULONG count = info.NumberOfPipes;
    if (count < 1 || count > 2 || count > PipeCapacity(info)) return 0;
    const USBD_PIPE_INFORMATION* pipes = info.Pipes;  // the list runs past the declared entry
    ULONG recorded = 0;
    for (ULONG i = 0; i < count; ++i) {
        const USBD_PIPE_INFORMATION& pipe = pipes[i];
        if (!isBulkOrInterrupt(pipe.PipeType)) continue;
        FILTER_PIPE_SLOT* slot = (pipe.EndpointAddress & 0x80) != 0 ? inPipe : outPipe;
        slot->recorded = 1;
        // A skipped pipe of another type still takes up its position, so index stays the entry's
        // place in the list, which the write-back relies on.
        slot->index = UCHAR(i);
        slot->usbdHandle = pipe.PipeHandle;
        slot->maximumPacketSize = pipe.MaximumPacketSize;
        slot->usbdInfo = pipe;
        ++recorded;
    }
    return recorded;
}

ULONG WriteBackRecordedPipes(USBD_INTERFACE_INFORMATION* info, const FILTER_PIPE_SLOT& outPipe,
                             const FILTER_PIPE_SLOT& inPipe) {
    const ULONG capacity = PipeCapacity(*info);
    const bool writeOut = outPipe.recorded != 0 && outPipe.index < capacity;
    const bool writeIn = inPipe.recorded != 0 && inPipe.index < capacity;
    if (writeOut && writeIn && outPipe.index == inPipe.index) return 0;  // one entry cannot hold both
    const ULONG pipes = ULONG(writeOut) + ULONG(writeIn);
    // The list has no holes: the pipes written must be entries 0 to pipes - 1.
    const ULONG highest = std::max(writeOut ? outPipe.index + 1u : 0u, writeIn ? inPipe.index + 1u : 0u);
    if (pipes == 0 || highest != pipes) return 0;
    USBD_PIPE_INFORMATION* entries = info->Pipes;  // the list runs past the declared entry
    if (writeOut) entries[outPipe.index] = outPipe.usbdInfo;
    if (writeIn) entries[inPipe.index] = inPipe.usbdInfo;
    info->NumberOfPipes = pipes;
    return pipes;
}

}  // namespace pelhid
