/*
 * Appends each message box or shell call to standIns.calls in the order made and returns the
 * preset result, so nothing is displayed or launched.
 */
#include "win32_stand_ins.h"

Win32StandIns standIns;

namespace {
std::optional<std::string> copyOf(const char *text)
{
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}
}  // namespace

extern "C" int MessageBoxA(HWND owner, const char *text, const char *caption, unsigned int type)
{
    standIns.calls.push_back({"MessageBoxA", owner == nullptr, {copyOf(text), copyOf(caption)}, static_cast<long>(type)});
    return standIns.boxAnswer;
}

extern "C" HINSTANCE ShellExecuteA(HWND owner, const char *operation, const char *file, const char *parameters,
                                   const char *directory, int showCommand)
{
    standIns.calls.push_back({"ShellExecuteA",
                              owner == nullptr,
                              {copyOf(operation), copyOf(file), copyOf(parameters), copyOf(directory)},
                              showCommand});
    // The shell's result is a number carried in a handle type, so 31 goes back as a pointer value
    // that must not be dereferenced.
    return reinterpret_cast<HINSTANCE>(standIns.shellResult);
}
