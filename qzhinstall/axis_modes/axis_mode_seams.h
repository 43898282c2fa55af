// Plugs the axis-mode code into the service's frame (device_seams.h).
#pragma once

struct DeviceSeams;

void useAxisModeSeams(DeviceSeams& seams);
