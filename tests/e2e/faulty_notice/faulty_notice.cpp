// faulty_notice: the notice with one deliberate fault, picked by its first
// argument, so that the harness tests can show that each end-to-end check
// fails when the program misbehaves in the way that check is there to catch.
//
//   flash   shows a window of its own for a moment before the notice
//   wait    on OK, waits for what the shell launched before ending
//   exit3   ends with exit code 3
//   caption shows the notice under another caption, so it is never found
//   stray   leaves a process of its own running after it ends
//   linger  (what stray leaves behind) sleeps for five minutes
#include <windows.h>

#include <shellapi.h>

#include <cstring>

#include "notice_texts.h"

int main(int argc, char **argv)
{
    const char *fault = argc > 1 ? argv[1] : "";
    if (std::strcmp(fault, "linger") == 0) {
        Sleep(300000);
        return 0;
    }
    if (std::strcmp(fault, "flash") == 0) {
        HWND window = CreateWindowExA(0, "STATIC", "flash", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                      nullptr, nullptr, nullptr, nullptr);
        Sleep(50);
        DestroyWindow(window);
    }
    const char *caption = std::strcmp(fault, "caption") == 0 ? "Expire" : NoticeCaption;
    if (MessageBoxA(nullptr, NoticeText, caption, MB_OKCANCEL) == IDOK) {
        if (std::strcmp(fault, "wait") == 0) {
            SHELLEXECUTEINFOA request = {};
            request.cbSize = sizeof request;
            request.fMask = SEE_MASK_NOCLOSEPROCESS;
            request.lpVerb = OpenVerb;
            request.lpFile = TaggedDownloadUrl;
            request.nShow = SW_SHOWNORMAL;
            if (ShellExecuteExA(&request) && request.hProcess != nullptr) {
                WaitForSingleObject(request.hProcess, INFINITE);
            }
        } else {
            ShellExecuteA(nullptr, OpenVerb, TaggedDownloadUrl, nullptr, nullptr, SW_SHOWNORMAL);
        }
    }
    if (std::strcmp(fault, "stray") == 0) {
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        char command[MAX_PATH + 16] = "\"";
        std::strcat(std::strcat(std::strcat(command, self), "\" "), "linger");
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child = {};
        if (CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
            CloseHandle(child.hThread);
            CloseHandle(child.hProcess);
        }
    }
    return std::strcmp(fault, "exit3") == 0 ? 3 : 0;
}
