#include "Logger/ProcessSettings.h"

namespace OstrelLog
{
// The numbers are static initial data, in place before any code of the library
// runs; the address string is built when the library is loaded.
std::string serverAddress("127.0.0.1");
uint32_t serverPort = 5000;
bool autoConnection = true;
uint32_t reconnectInterval = 10;
uint32_t dumpDataBytes = 128;
}
