// Replaces functions that a loaded module imports by name, in its import
// address table: a test or the bench watches or counts what the library
// calls, without changing the library.
#pragma once

#include <windows.h>

#include <string.h>

namespace testsupport
{
// For each function that hModule imports by name from pszDll (its name
// compared without case), asks replace(pszFunction, original), which gives
// the address the slot is to hold from now on, or 0 to leave it; the number
// of slots replaced.
template <typename Replace>
int ReplaceImports(HMODULE hModule, const char* pszDll, Replace replace)
{
    BYTE* pBase = reinterpret_cast<BYTE*>(hModule);
    const IMAGE_NT_HEADERS* pNt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int nReplaced = 0;
    for (const IMAGE_IMPORT_DESCRIPTOR* pImport =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pBase + dir.VirtualAddress);
         dir.VirtualAddress != 0 && pImport->Name != 0; ++pImport)
    {
        if (_stricmp(reinterpret_cast<const char*>(pBase + pImport->Name), pszDll) != 0)
            continue;
        const DWORD dwNames = pImport->OriginalFirstThunk != 0 ? pImport->OriginalFirstThunk : pImport->FirstThunk;
        const IMAGE_THUNK_DATA* pName = reinterpret_cast<const IMAGE_THUNK_DATA*>(pBase + dwNames);
        IMAGE_THUNK_DATA* pSlot = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pImport->FirstThunk);
        for (; pName->u1.AddressOfData != 0; ++pName, ++pSlot)
        {
            if (IMAGE_SNAP_BY_ORDINAL(pName->u1.Ordinal))
                continue;
            const char* pszName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(pBase + pName->u1.AddressOfData)->Name;
            ULONG_PTR* pAddress = reinterpret_cast<ULONG_PTR*>(&pSlot->u1.Function);
            const ULONG_PTR replacement = replace(pszName, *pAddress);
            DWORD dwOld = 0;
            if (replacement == 0 || !VirtualProtect(pAddress, sizeof(*pAddress), PAGE_READWRITE, &dwOld))
                continue;
            *pAddress = replacement;
            VirtualProtect(pAddress, sizeof(*pAddress), dwOld, &dwOld);
            ++nReplaced;
        }
    }
    return nReplaced;
}

// For a replace function: keeps the first original address of a function
// in *pOriginal (every module imports the same one) and gives the
// replacement's address.
template <typename Fn>
ULONG_PTR KeepAndReplace(Fn* pOriginal, ULONG_PTR original, Fn replacement)
{
    if (*pOriginal == NULL)
        *pOriginal = reinterpret_cast<Fn>(original);
    return reinterpret_cast<ULONG_PTR>(replacement);
}
}
