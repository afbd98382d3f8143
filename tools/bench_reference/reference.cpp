// The benchmark's yardstick: the same two Windows calls in the fewest lines,
// built with the same toolchain and flags, but with no icon and no care.
#include <windows.h>
#include <shellapi.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (MessageBoxA(nullptr, "This version has expired.", "Expired", MB_OKCANCEL) == IDOK) {
        ShellExecuteA(nullptr, "open", "http://example.com/download", nullptr, nullptr, SW_SHOWNORMAL);
    }
    return 0;
}
