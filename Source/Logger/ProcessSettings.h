// The process-wide settings that the exported C functions change and the
// logger session reads. Plain module-level variables without a lock: hosts set
// them before the first logger exists.
#pragma once

#include <stdint.h>

#include <string>

namespace OstrelLog
{
extern std::string serverAddress;
extern uint32_t serverPort;
extern bool autoConnection;
extern uint32_t reconnectInterval;
extern uint32_t dumpDataBytes;

// The largest number of dump bytes the text targets show.
const uint32_t kMaxDumpDataBytes = 10240;
}
