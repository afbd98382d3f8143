// The benchmark's yardstick: the same two Windows calls in the fewest lines,
// built with the same toolchain and flags, but with no icon and no care.
// PLACEHOLDER_HOST is the project's placeholder host, given by the build.
#include <windows.h>
#include <shellapi.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (MessageBoxA(nullptr, "This version has expired.", "Expired", MB_OKCANCEL) == IDOK) {
        ShellExecuteA(nullptr, "open", "http://" PLACEHOLDER_HOST "/download", nullptr, nullptr, SW_SHOWNORMAL);
    }
    return 0;
}
