// Answers the message boxes that one thread of this process shows: a thread of
// its own looks for that thread's visible dialog boxes, reads back what each
// shows, and presses one of its buttons. Message boxes show under Wine only
// with a display driver (the test prefix has the null driver).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport
{
struct ShownBox
{
    std::wstring strCaption;
    std::wstring strText;         // the text control's text
    std::vector<int> vecButtons;  // the identifiers of its buttons, in order
    HICON hIcon = NULL;           // the icon shown, NULL if none
};

class MessageBoxAnswerer
{
public:
    // Starts looking for boxes of the thread dwThreadId and answers each with
    // the button nButton (IDABORT, IDRETRY, IDIGNORE...). fnWhileShown, if
    // given, runs on the answering thread while the box is still shown, just
    // before the answer.
    MessageBoxAnswerer(DWORD dwThreadId, int nButton,
                       std::function<void(const ShownBox&)> fnWhileShown = std::function<void(const ShownBox&)>());
    ~MessageBoxAnswerer();
    MessageBoxAnswerer(const MessageBoxAnswerer&) = delete;
    MessageBoxAnswerer& operator=(const MessageBoxAnswerer&) = delete;

    // Stops looking and gives every box answered, in order. Call it once the
    // thread's box call has returned.
    std::vector<ShownBox> Finish();

private:
    static DWORD WINAPI Run(LPVOID pParam);
    HWND FindBox() const;

    DWORD m_dwThreadId;
    int m_nButton;
    std::function<void(const ShownBox&)> m_fnWhileShown;
    HANDLE m_hStop;
    HANDLE m_hThread;
    std::vector<ShownBox> m_vecBoxes;
};
}
