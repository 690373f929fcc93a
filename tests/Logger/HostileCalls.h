// Hostile input through the library's public interface, as a host could pass
// it: NULL texts, texts of a megabyte, paths of 4 KB, levels outside the six,
// formats with arguments missing (of the kinds the C runtime reads without
// following a pointer), NULL and exactly bounded dump buffers, long and NULL
// logger names and settings out of range. Each case is one function, so that
// a test can run them one at a time and look at what each wrote; the checks
// that the interface itself can answer are made here, and every failed one is
// printed as a "fail=" line and counted.
#pragma once

#include "HostileMarkers.h"

#include <OstrelLog.h>

#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace hostile
{
using namespace OstrelLog;

inline std::string Narrow(const std::wstring& strText)
{
    return std::string(strText.begin(), strText.end());
}

// nLength bytes that end where a page without access begins: a read of the
// byte after them faults. With nLength 0 the data pointer is the guard page
// itself, which no byte of may be read.
class GuardedBuffer
{
public:
    explicit GuardedBuffer(size_t nLength) : m_pBase(NULL), m_pData(NULL), m_nReserved(0)
    {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const size_t nPage = info.dwPageSize;
        const size_t nDataPages = (nLength + nPage - 1) / nPage;
        m_nReserved = (nDataPages + 1) * nPage;
        m_pBase = static_cast<char*>(VirtualAlloc(NULL, m_nReserved, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (m_pBase == NULL)
            return;
        DWORD dwOld = 0;
        VirtualProtect(m_pBase + nDataPages * nPage, nPage, PAGE_NOACCESS, &dwOld);
        m_pData = m_pBase + nDataPages * nPage - nLength;
        for (size_t i = 0; i < nLength; ++i)
            m_pData[i] = static_cast<char>('A' + i % 26);
    }
    ~GuardedBuffer()
    {
        if (m_pBase != NULL)
            VirtualFree(m_pBase, 0, MEM_RELEASE);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    const char* Data() const { return m_pData; }

private:
    char* m_pBase;
    char* m_pData;
    size_t m_nReserved;
};

class Calls
{
public:
    // bServer: the log server takes records, so every dump length must be
    // backed by as many bytes (the record carries them all); without it the
    // text targets alone show a dump, at most the shown count of bytes.
    explicit Calls(bool bServer) : m_bServer(bServer), m_nFailures(0) {}

    int Failures() const { return m_nFailures; }

    void NullTexts(COLog& log)
    {
        log.LogW(LOG_LEVEL_WARNING, 1, NULL, NULL, 1, L"%ls", kNullTextsMarker);
        log.LogA(LOG_LEVEL_WARNING, 2, NULL, NULL, 2, "%s narrow", Narrow(kNullTextsMarker).c_str());
        log.Log(LOG_LEVEL_WARNING, 3, NULL, NULL, 3, "%s converted", Narrow(kNullTextsMarker).c_str());
        log.LogDumpW(LOG_LEVEL_WARNING, 4, NULL, NULL, 4, 0, NULL, L"%ls dump", kNullTextsMarker);
        // Stack entries with NULL texts.
        std::vector<StackInformation_> stack = {{NULL, 1, NULL}, {L"first", 2, NULL}, {NULL, 3, L"second"}};
        log.LogStackW(LOG_LEVEL_WARNING, 5, NULL, NULL, 5, &stack, L"%ls stack", kNullTextsMarker);
        Check(stack[0].pFirstText == NULL && stack[2].pSecondText != NULL, "the host's stack entries changed");

        // A NULL format writes nothing, and a Stack writer returns 0.
        log.LogA(LOG_LEVEL_WARNING, 6, "f", "a.c", 6, NULL);
        log.LogW(LOG_LEVEL_WARNING, 6, L"f", L"w.c", 6, NULL);
        log.Log(LOG_LEVEL_WARNING, 6, L"f", L"w.c", 6, static_cast<const char*>(NULL));
        log.LogDumpW(LOG_LEVEL_WARNING, 6, L"f", L"w.c", 6, 3, "abc", NULL);
        log.LogScreenA(LOG_LEVEL_WARNING, 6, "f", "a.c", 6, NULL);
        Check(log.LogStackW(LOG_LEVEL_WARNING, 6, L"f", L"w.c", 6, &stack, NULL) == 0,
              "LogStackW with a NULL format returned a time");
        Check(log.LogDumpScreenStackW(LOG_LEVEL_WARNING, 6, L"f", L"w.c", 6, 3, "abc", NULL, NULL) == 0,
              "LogDumpScreenStackW with a NULL format returned a time");
    }

    void MegabyteTexts(COLog& log)
    {
        const std::wstring strWide(kMegabyte, L'w');
        const std::string strNarrow(kMegabyte, 'n');
        // As the format itself, as an argument, and as function and file.
        log.LogW(LOG_LEVEL_INFO, 10, L"f", L"w.c", 10, strWide.c_str());
        log.LogW(LOG_LEVEL_INFO, 11, L"f", L"w.c", 11, L"%ls", strWide.c_str());
        log.LogA(LOG_LEVEL_INFO, 12, "f", "a.c", 12, strNarrow.c_str());
        log.LogA(LOG_LEVEL_INFO, 13, strNarrow.c_str(), strNarrow.c_str(), 13, "megabyte function and file");
        log.LogW(LOG_LEVEL_INFO, 14, strWide.c_str(), strWide.c_str(), 14, L"megabyte function and file");
        log.Log(LOG_LEVEL_INFO, 15, L"f", L"w.c", 15, strNarrow.c_str());
        // A field width of a megabyte.
        log.LogW(LOG_LEVEL_INFO, 16, L"f", L"w.c", 16, L"%1048576d", 16);
        std::vector<StackInformation_> stack = {{strWide.c_str(), 1, strWide.c_str()}};
        log.LogStackW(LOG_LEVEL_INFO, 17, L"f", L"w.c", 17, &stack, L"megabyte stack texts");
    }

    void LongPaths(COLog& log)
    {
        const std::wstring strPath = LongPath();
        const std::string strNarrowPath = Narrow(strPath);
        log.LogW(LOG_LEVEL_ERROR, 20, strPath.c_str(), strPath.c_str(), 20, L"%ls wide", kLongPathMarker);
        log.LogA(LOG_LEVEL_ERROR, 21, strNarrowPath.c_str(), strNarrowPath.c_str(), 21, "%s narrow",
                 Narrow(kLongPathMarker).c_str());
        // A path without any backslash, and one that is all backslashes.
        const std::wstring strFlat(4096, L'p');
        const std::wstring strSlashes(4096, L'\\');
        log.LogW(LOG_LEVEL_ERROR, 22, L"f", strFlat.c_str(), 22, L"%ls flat", kLongPathMarker);
        log.LogW(LOG_LEVEL_ERROR, 23, L"f", strSlashes.c_str(), 23, L"%ls slashes", kLongPathMarker);
    }

    void OddLevels(COLog& log)
    {
        const int aLevels[] = {0, 3, 7, 64, 0x7FFFFFFF, -1};
        for (const int iLevel : aLevels)
        {
            const OLogLevel level = static_cast<OLogLevel>(iLevel);
            Check(!log.IsLoggingPossible(level, 1), "IsLoggingPossible took a level outside the six");
            uint32_t nMin = 0x1234, nMax = 0x5678;
            log.GetLoggingPossibleMsgID(level, nMin, nMax);
            Check(nMin == 0x1234 && nMax == 0x5678, "GetLoggingPossibleMsgID wrote for a level outside the six");
            log.LogW(level, 30, L"f", L"w.c", 30, L"level %d", iLevel);
            log.LogA(level, 31, "f", "a.c", 31, "level %d", iLevel);
            log.LogDumpW(level, 32, L"f", L"w.c", 32, 2, "ab", L"level %d", iLevel);
        }
    }

    void MissingArguments(COLog& log)
    {
        // Integer conversions with nothing passed read what the call left;
        // a string conversion would follow a pointer, which no runtime
        // allows, so only an explicit NULL is passed to one.
        log.LogW(LOG_LEVEL_DEBUG, 40, L"f", L"w.c", 40, L"missing %d %u %x|");
        log.LogA(LOG_LEVEL_DEBUG, 41, "f", "a.c", 41, "missing %d %i %X|");
        log.Log(LOG_LEVEL_DEBUG, 42, L"f", L"w.c", 42, "missing %d %o|");
        log.LogW(LOG_LEVEL_DEBUG, 43, L"f", L"w.c", 43, L"null string %s|", static_cast<const wchar_t*>(NULL));
        log.LogA(LOG_LEVEL_DEBUG, 44, "f", "a.c", 44, "null string %s|", static_cast<const char*>(NULL));
        // Formats the runtime would refuse are written as they stand.
        log.LogW(LOG_LEVEL_DEBUG, 45, L"f", L"w.c", 45, kUnacceptedFormat);
        log.LogA(LOG_LEVEL_DEBUG, 46, "f", "a.c", 46, "%n is written as it stands");
        log.LogW(LOG_LEVEL_DEBUG, 47, L"f", L"w.c", 47, L"ends in a lone %");
        log.LogW(LOG_LEVEL_DEBUG, 48, L"f", L"w.c", 48, L"unknown %y %k");
    }

    void Dumps(COLog& log)
    {
        // Lengths backed exactly by the buffer: nothing past it is read.
        const uint32_t aLengths[] = {0, 1, 15, 16, 17, 4096, 10240, 10241};
        for (const uint32_t nLength : aLengths)
        {
            GuardedBuffer buffer(nLength);
            log.LogDumpW(LOG_LEVEL_WARNING, 50, L"f", L"w.c", 50, nLength, buffer.Data(), L"exact dump %u", nLength);
            log.LogDumpA(LOG_LEVEL_WARNING, 51, "f", "a.c", 51, nLength, buffer.Data(), "exact dump %u", nLength);
            log.LogDump(LOG_LEVEL_WARNING, 52, L"f", L"w.c", 52, nLength, buffer.Data(), "exact dump %u", nLength);
        }
        // NULL data with a length: no bytes to show or send.
        const uint32_t aNullLengths[] = {1, 16, 0x1000000, 0xFFFFFFFF};
        for (const uint32_t nLength : aNullLengths)
        {
            log.LogDumpW(LOG_LEVEL_WARNING, 53, L"f", L"w.c", 53, nLength, NULL, L"%ls %u", kNullDataMarker, nLength);
            log.LogDumpA(LOG_LEVEL_WARNING, 54, "f", "a.c", 54, nLength, NULL, "%s %u", Narrow(kNullDataMarker).c_str(),
                         nLength);
            log.LogDumpScreenStackW(LOG_LEVEL_WARNING, 55, L"f", L"w.c", 55, nLength, NULL, NULL, L"%ls stack %u",
                                    kNullDataMarker, nLength);
        }
        Check(GetDisplayingDumpDataBytes() <= 10240, "the dump count above its bound");
        if (m_bServer)
            return;
        // Without the server, the text targets show at most the dump count,
        // whatever the length says: a buffer of that count is enough.
        const uint32_t nSaved = GetDisplayingDumpDataBytes();
        SetDisplayingDumpDataBytes(kShownDumpBytes);
        GuardedBuffer buffer(kShownDumpBytes);
        log.LogDumpW(LOG_LEVEL_WARNING, 56, L"f", L"w.c", 56, 0xFFFFFFFF, buffer.Data(), L"%ls", kBoundedDumpMarker);
        log.LogDumpA(LOG_LEVEL_WARNING, 57, "f", "a.c", 57, 0xFFFFFFFF, buffer.Data(), "%s narrow",
                     Narrow(kBoundedDumpMarker).c_str());
        SetDisplayingDumpDataBytes(nSaved);
    }

    void Names(COLog& log)
    {
        (void)log;
        const std::wstring strWide(kMegabyte, L'N');
        const std::string strNarrow(kMegabyte, 'M');
        COLog fromNullNarrow(static_cast<const char*>(NULL));
        COLog fromNullWide(static_cast<const wchar_t*>(NULL));
        COLog fromEmpty(L"");
        COLog fromLongWide(strWide.c_str());
        COLog fromLongNarrow(strNarrow.c_str());
        fromLongWide.LogW(LOG_LEVEL_INFO, 60, L"f", L"w.c", 60, L"a logger with a megabyte name");
        fromLongNarrow.LogA(LOG_LEVEL_INFO, 61, "f", "a.c", 61, "a logger with a megabyte name");
        COLog renamed(L"Renamed");
        renamed.ChangeLoggerName(static_cast<const wchar_t*>(NULL));
        renamed.ChangeLoggerName(static_cast<const char*>(NULL));
        renamed.ChangeLoggerName(L"");
        renamed.ChangeLoggerName(strNarrow.c_str());
        renamed.ChangeLoggerName(strWide.c_str());
        renamed.LogW(LOG_LEVEL_INFO, 62, L"f", L"w.c", 62, L"a renamed logger");
        COLog copy(fromLongWide);
        copy = fromNullNarrow;
        copy = copy;
    }

    void Settings(COLog& log)
    {
        // Ignored: a NULL or empty address, or port 0.
        SetOLogServerAddressA(NULL, 1);
        SetOLogServerAddressA("", 1);
        SetOLogServerAddressA("127.0.0.9", 0);
        SetOLogServerAddressW(NULL, 1);
        SetOLogServerAddressW(L"", 1);
        SetOLogServerAddressW(L"127.0.0.9", 0);
        const uint32_t nSaved = GetDisplayingDumpDataBytes();
        SetDisplayingDumpDataBytes(0xFFFFFFFF);
        Check(GetDisplayingDumpDataBytes() == 10240, "a dump count above 10240 was not bounded");
        SetDisplayingDumpDataBytes(nSaved);
        // Targets and options beyond their bits (ignored while registered).
        const uint32_t nTarget = log.GetLoggingTarget();
        const uint32_t nOption = log.GetDisplayOption();
        log.SetLoggingTarget(0xFFFFFFFF);
        log.SetDisplayOption(0xFFFFFFFF);
        Check(log.GetLoggingTarget() <= 0xF && log.GetDisplayOption() <= 0xFF, "settings beyond their bits");
        log.SetLoggingTarget(nTarget);
        log.SetDisplayOption(nOption);
    }

    // Every case in turn.
    void All(COLog& log)
    {
        NullTexts(log);
        MegabyteTexts(log);
        LongPaths(log);
        OddLevels(log);
        MissingArguments(log);
        Dumps(log);
        Names(log);
        Settings(log);
    }

private:
    void Check(bool bHolds, const char* pszWhat)
    {
        if (bHolds)
            return;
        ++m_nFailures;
        printf("fail=%s\n", pszWhat);
        fflush(stdout);
    }

    bool m_bServer;
    int m_nFailures;
};
}
