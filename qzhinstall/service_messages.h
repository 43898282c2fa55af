// The service's message table as its message file holds it: event 0 shows
// the two strings AddToMessageLog writes.
#pragma once

#include <map>
#include <string>

#include "platform/core/types.h"

inline std::map<ULONG, std::string> serviceMessageTable() { return {{0, "%1: %2\r\n"}}; }
