// The handful of Windows items this program uses, declared here from their
// documented signatures instead of pulling in <windows.h>.
//
// This is also the program's test seam: on Windows these names bind to the
// real user32/shell32 imports; on Linux nothing defines them, so the unit tests
// link the unchanged entry procedure against recording stand-ins of their own.
#pragma once

#if defined(_WIN32)
#define EXPIRED_API_CALL __stdcall
#define EXPIRED_API_IMPORT __declspec(dllimport)
#else
#define EXPIRED_API_CALL
#define EXPIRED_API_IMPORT
#endif

struct OpaqueWindow;
struct OpaqueModule;
using HWND = OpaqueWindow *;
using HINSTANCE = OpaqueModule *;

extern "C" {
EXPIRED_API_IMPORT int EXPIRED_API_CALL MessageBoxA(HWND owner, const char *text, const char *caption,
                                                    unsigned int type);

// The returned value only says whether the shell accepted the request; this
// program never looks at it.
EXPIRED_API_IMPORT HINSTANCE EXPIRED_API_CALL ShellExecuteA(HWND owner, const char *operation, const char *file,
                                                            const char *parameters, const char *directory,
                                                            int showCommand);

// The C run-time's start-up calls this once and passes what it returns to exit().
int EXPIRED_API_CALL WinMain(HINSTANCE instance, HINSTANCE previousInstance, char *commandLine, int showCommand);
}

constexpr unsigned int MB_OKCANCEL = 1;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int SW_SHOWNORMAL = 1;
