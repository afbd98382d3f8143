// Recording stand-ins for the Windows calls the entry procedure makes. They
// replace user32/shell32 at link time (see app/win32_api.h): each call is
// written down with copies of the texts it was given, and answers with
// whatever the test has set up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32_api.h"

struct RecordedCall {
    std::string function;
    bool ownerIsNull = false;
    // The text arguments in order; nullopt where a null pointer was passed.
    std::vector<std::optional<std::string>> texts;
    // The numeric argument: the box's type, or the shell's show command.
    long number = 0;
};

struct Win32StandIns {
    int boxAnswer = IDCANCEL;
    std::intptr_t shellResult = 42;  // above 32 means success for the shell
    std::vector<RecordedCall> calls;
};

// The one instance the stand-ins consult; tests reset it before each run.
extern Win32StandIns standIns;
