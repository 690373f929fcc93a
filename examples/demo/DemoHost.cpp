// A small host program of the library: it loads the DLL it was linked with and
// shows what it is.
#include <OstrelLog.h>

#include <windows.h>

#include <stdio.h>

#include <vector>

namespace
{
// The file version of the loaded library, read from its version resource.
bool LibraryVersion(HMODULE hLibrary, VS_FIXEDFILEINFO& info)
{
    wchar_t szPath[MAX_PATH];
    if (GetModuleFileNameW(hLibrary, szPath, MAX_PATH) == 0)
        return false;
    DWORD dwHandle = 0;
    const DWORD dwSize = GetFileVersionInfoSizeW(szPath, &dwHandle);
    if (dwSize == 0)
        return false;
    std::vector<BYTE> vecData(dwSize);
    VS_FIXEDFILEINFO* pInfo = NULL;
    UINT nLength = 0;
    if (!GetFileVersionInfoW(szPath, dwHandle, dwSize, vecData.data()) ||
        !VerQueryValueW(vecData.data(), L"\\", reinterpret_cast<void**>(&pInfo), &nLength) || nLength < sizeof(*pInfo))
        return false;
    info = *pInfo;
    return true;
}
}

int main()
{
    HMODULE hLibrary = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&GetDisplayingDumpDataBytes), &hLibrary);
    wchar_t szPath[MAX_PATH] = L"";
    GetModuleFileNameW(hLibrary, szPath, MAX_PATH);
    const wchar_t* pszName = wcsrchr(szPath, L'\\');
    VS_FIXEDFILEINFO info = {};
    if (!LibraryVersion(hLibrary, info))
    {
        fwprintf(stderr, L"cannot read the version of %ls\n", szPath);
        return 1;
    }
    wprintf(L"%ls %u.%u.%u.%u, hex dump shows %u bytes of a record\n", pszName ? pszName + 1 : szPath,
            HIWORD(info.dwFileVersionMS), LOWORD(info.dwFileVersionMS), HIWORD(info.dwFileVersionLS),
            LOWORD(info.dwFileVersionLS), GetDisplayingDumpDataBytes());
    return 0;
}
