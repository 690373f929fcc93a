// Headers that nearly every test source and test program includes, parsed once
// per variant instead of once per source file: GoogleTest and the Windows
// headers make up most of a test file's compile time. winsock2.h comes before
// windows.h, as the sources that use sockets need it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
