// slow_browser: a Windows program that the end-to-end tests register as the
// handler for web addresses in place of Wine's browser launcher.
//
//   slow_browser RECORD SECONDS ADDRESS
//
// Appends ADDRESS and a line break to the file RECORD, then stays alive for
// SECONDS, like a browser that is slow to finish starting. A program that
// waited for what the shell launched for it would wait for this process.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 4) {
        return 2;
    }
    FILE *record = _wfopen(argv[1], L"ab");
    if (record == nullptr) {
        return 1;
    }
    for (const wchar_t *ch = argv[3]; *ch != 0; ++ch) {
        std::fputc(*ch < 128 ? char(*ch) : '?', record);
    }
    std::fputc('\n', record);
    if (std::fclose(record) != 0) {
        return 1;
    }
    Sleep(DWORD(std::wcstoul(argv[2], nullptr, 10)) * 1000);
    return 0;
}
