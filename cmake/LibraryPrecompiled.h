// System headers that the library's sources include, parsed once per variant
// instead of once per source file: the Windows and Winsock headers make up
// most of a library source's compile time. Only system headers: each
// library still sees its own folder and those below it alone. winsock2.h
// comes before windows.h, as the sources that use sockets need it.
#include <winsock2.h>
#include <windows.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
