/*
 * Watches one thread for its visible standard dialog boxes and answers them. A thread started by
 * the constructor polls every 10 ms: it takes the first visible window of class "#32770" that the
 * watched thread owns, reads its caption, static text, icon and button identifiers into a
 * ShownBox, runs the optional callback, records the box and posts a click on the chosen button.
 * The stop event is manual-reset and is set only by Finish, which joins the thread before handing
 * back the recorded boxes.
 */
#include "support/MessageBoxAnswerer.h"

#include <vector>

namespace testsupport
{
namespace
{
std::wstring WindowText(HWND hWnd)
{
    const int nLength = GetWindowTextLengthW(hWnd);
    // A length of 0 or less still gives a one-element buffer, so data() points at an empty,
    // terminated string.
    std::vector<wchar_t> vecText(static_cast<size_t>(nLength > 0 ? nLength : 0) + 1, L'\0');
    GetWindowTextW(hWnd, vecText.data(), static_cast<int>(vecText.size()));
    return vecText.data();
}

std::wstring ClassName(HWND hWnd)
{
    // A class name longer than 63 characters comes back truncated, which is harmless for comparing
    // against the short names used here.
    wchar_t szClass[64] = L"";
    GetClassNameW(hWnd, szClass, _countof(szClass));
    return szClass;
}

struct FindContext
{
    HWND hFound = NULL;
};

BOOL CALLBACK FindDialog(HWND hWnd, LPARAM lParam)
{
    // "#32770" is the system's dialog class, which message boxes use; returning FALSE stops the
    // enumeration at the first visible match.
    if (ClassName(hWnd) == L"#32770" && IsWindowVisible(hWnd))
    {
        reinterpret_cast<FindContext*>(lParam)->hFound = hWnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK ReadControl(HWND hWnd, LPARAM lParam)
{
    ShownBox* pBox = reinterpret_cast<ShownBox*>(lParam);
    const std::wstring strClass = ClassName(hWnd);
    const LONG lStyle = GetWindowLongW(hWnd, GWL_STYLE);
    // Every Button child appends its control identifier in enumeration order; a Static with the
    // SS_ICON style supplies the icon; any other Static overwrites strText, so the last one
    // enumerated wins.
    if (_wcsicmp(strClass.c_str(), L"Button") == 0)
        pBox->vecButtons.push_back(GetDlgCtrlID(hWnd));
    else if (_wcsicmp(strClass.c_str(), L"Static") == 0 && (lStyle & SS_TYPEMASK) == SS_ICON)
        pBox->hIcon = reinterpret_cast<HICON>(SendMessageW(hWnd, STM_GETICON, 0, 0));
    else if (_wcsicmp(strClass.c_str(), L"Static") == 0)
        pBox->strText = WindowText(hWnd);
    return TRUE;
}
}

MessageBoxAnswerer::MessageBoxAnswerer(DWORD dwThreadId, int nButton,
                                       std::function<void(const ShownBox&)> fnWhileShown)
    : m_dwThreadId(dwThreadId),
      m_nButton(nButton),
      m_fnWhileShown(fnWhileShown),
      m_hStop(CreateEventW(NULL, TRUE, FALSE, NULL)),
      m_hThread(NULL)
{
    // The thread starts only after every member, including the stop event, has been initialised,
    // because Run reads them through this.
    m_hThread = CreateThread(NULL, 0, Run, this, 0, NULL);
}

MessageBoxAnswerer::~MessageBoxAnswerer()
{
    Finish();
    CloseHandle(m_hStop);
}

std::vector<ShownBox> MessageBoxAnswerer::Finish()
{
    // Repeated calls are harmless: once the handle is NULL, Finish only returns another copy of
    // the same vector, and the destructor relies on that.
    if (m_hThread != NULL)
    {
        SetEvent(m_hStop);
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = NULL;
    }
    return m_vecBoxes;
}

HWND MessageBoxAnswerer::FindBox() const
{
    FindContext context;
    EnumThreadWindows(m_dwThreadId, FindDialog, reinterpret_cast<LPARAM>(&context));
    return context.hFound;
}

DWORD WINAPI MessageBoxAnswerer::Run(LPVOID pParam)
{
    MessageBoxAnswerer* pThis = static_cast<MessageBoxAnswerer*>(pParam);
    // The 10 ms timeout doubles as the polling interval; the loop ends as soon as the stop event
    // is set.
    while (WaitForSingleObject(pThis->m_hStop, 10) == WAIT_TIMEOUT)
    {
        const HWND hBox = pThis->FindBox();
        if (hBox == NULL)
            continue;
        ShownBox box;
        box.strCaption = WindowText(hBox);
        EnumChildWindows(hBox, ReadControl, reinterpret_cast<LPARAM>(&box));
        if (pThis->m_fnWhileShown)
            pThis->m_fnWhileShown(box);
        pThis->m_vecBoxes.push_back(box);
        // PostMessageW does not wait for the box's thread. WM_COMMAND with the button identifier
        // and BN_CLICKED makes the dialog end as if that button had been pressed.
        PostMessageW(hBox, WM_COMMAND, MAKEWPARAM(pThis->m_nButton, BN_CLICKED), 0);
        // The box is gone once its thread has taken the answer; until then it
        // must not count twice. The box's thread may also end the process here.
        while (IsWindow(hBox) && IsWindowVisible(hBox) && WaitForSingleObject(pThis->m_hStop, 10) == WAIT_TIMEOUT)
        {
        }
    }
    return 0;
}
}
