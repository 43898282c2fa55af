// Work items that belong to a device: routines run on the system work queue
// at PASSIVE_LEVEL with the device kept alive until they have run. Deleting
// a device, or freeing the item, while it is still queued is a verifier
// finding.
#pragma once

#include "platform/kernel/io_objects.h"
#include "platform/kernel/work_queue.h"

struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT DeviceObject, PVOID Context);

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context);
void IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
