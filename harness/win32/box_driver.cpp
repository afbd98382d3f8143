// box_driver: drives the expiry notice from outside, as a person at the screen
// would, for the end-to-end tests. It runs under Wine next to the program.
//
//   box_driver IMAGE ACTION[,ACTION...] [--describe] [--shot FILE.bmp] [--go-file FILE] [--timeout MS]
//   box_driver --desktop
//
// Looks out for every window that any process whose executable is named IMAGE
// shows, from before the program starts until it has ended (the harness also
// watches the display itself, which misses nothing). Waits for one notice per
// ACTION, each from a different such process; with --describe, prints the
// fonts that this Wine prefix gives a message box and what each box shows;
// with --shot, saves a picture of the first; with --go-file, says "holding"
// and waits for FILE to exist; answers box i with ACTION i (ok, cancel: click
// the button; enter, esc: press the key; close: the window's close command)
// and sees it go; then waits for those processes to end and
// prints how they ended and every other window they showed. Each stage
// (finding the boxes, each box going away, the exit) has its own limit of MS
// milliseconds (default 20000).
//
// --desktop alone checks that windows can be shown at all: Wine starts its
// desktop (explorer.exe) for the first process that needs it and waits for it
// only a short while, so on a busy machine a window can fail for want of a
// display driver. It makes a hidden window and says "desktop ready", or why
// not; the harness runs it until it succeeds, under a limit of its own,
// before it starts anything that shows a window. Once ready, it stays until
// its standard input ends: Wine closes its desktop a few seconds after the
// last process that uses it has ended, and its server soon after, so the
// session keeps this one running between the program's starts.
//
// Output is one "key value..." line per fact, texts in hex, so the harness can
// compare them byte for byte. Whatever goes wrong, a wrong command line
// included, is an "error ..." line that says what and why, and a non-zero exit
// code (2 for a wrong command line, 1 otherwise): an unobserved fact never
// passes for a good one.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "notice_texts.h"

namespace {

const char Usage[] =
    "box_driver IMAGE ACTION[,ACTION...] [--describe] [--shot FILE.bmp] [--go-file FILE] [--timeout MS]"
    " | box_driver --desktop";
constexpr int UsageExit = 2;
constexpr int FailureExit = 1;
constexpr DWORD DefaultStageMs = 20000;
constexpr unsigned long long LongestStageMs = 24ull * 60 * 60 * 1000;  // more is a typo, not a wish

// MessageBoxA shows the notice in a window of the system's dialog class; with
// the program's caption, this is how a window on the screen is known to be
// the notice.
constexpr char NoticeWindowClass[] = "#32770";

// Every fault ends up here: one line that the harness shows as it is.
bool failed(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::printf("error ");
    std::vprintf(format, args);
    std::printf("\n");
    va_end(args);
    return false;
}

std::string narrow(const wchar_t *text)
{
    std::string out;
    for (; *text != 0; ++text) {
        out += *text < 128 ? char(*text) : '?';
    }
    return out;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// A text as a person can read it in an error line: quoted, with anything but
// printable ASCII escaped.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\') {
            out += char(ch);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", ch);
            out += escape;
        }
    }
    return out + "\"";
}

std::string windowText(HWND window)
{
    char buffer[4096] = {};
    int length = GetWindowTextA(window, buffer, sizeof buffer);
    return std::string(buffer, length > 0 ? length : 0);
}

std::string className(HWND window)
{
    char buffer[256] = {};
    int length = GetClassNameA(window, buffer, sizeof buffer);
    return std::string(buffer, length > 0 ? length : 0);
}

// A handle that the driver opened, closed when whatever holds it goes (a
// function, or the run, however it ends). Win32 says "no handle" in two ways;
// both are held as null.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle &&other) : handle_(std::exchange(other.handle_, nullptr)) {}
    ~Handle()
    {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HANDLE handle_;
};

Handle openProcess(DWORD access, DWORD pid)
{
    return Handle(OpenProcess(access, FALSE, pid));
}

// What watching a process needs: to wait for its end and read its exit code.
constexpr DWORD WatchAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

// How a box is answered; every answer makes it go away.
struct Answer {
    const char *name;
    bool (*give)(HWND box);
};

bool clickButton(HWND box, int id);
bool pressKey(HWND box, WORD key);

const Answer Answers[] = {
    {"ok", [](HWND box) { return clickButton(box, IDOK); }},
    {"cancel", [](HWND box) { return clickButton(box, IDCANCEL); }},
    {"enter", [](HWND box) { return pressKey(box, VK_RETURN); }},
    {"esc", [](HWND box) { return pressKey(box, VK_ESCAPE); }},
    {"close", [](HWND box) { return PostMessageA(box, WM_SYSCOMMAND, SC_CLOSE, 0) != 0; }},
};

struct Options {
    std::wstring image;
    std::vector<const Answer *> answers;
    bool describe = false;
    std::wstring shotPath;
    std::wstring goPath;
    DWORD stageMs = DefaultStageMs;
};

// A top-level window seen visible on the screen while the driver watched.
struct Shown {
    HWND window;
    DWORD pid;
    std::wstring image;  // empty until the process's executable could be read
    std::string className;
    std::string title;
    DWORD seenAfterMs;
    bool ofImage;
};

// A process of IMAGE seen while the driver waited for the boxes.
struct Started {
    DWORD pid;
    DWORD parent;
    DWORD seenAfterMs;
    Handle process;  // kept open, so that its exit code can be read after it ended
};

struct Box {
    HWND window = nullptr;
    DWORD pid = 0;
    Handle process;
};

struct Run {
    Options options;
    DWORD watchingSince = 0;
    std::vector<Shown> shown;
    std::vector<Started> started;
    std::vector<Box> boxes;
};

Run *watched = nullptr;  // the run that EnumWindows' callback records into

// The file name of the process's executable, or "" if it cannot be read. The
// buffer takes the longest path Windows allows, so programs in deep folders
// are recognised too.
std::wstring imageOf(DWORD pid)
{
    Handle process = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (!process) {
        return L"";
    }
    std::vector<wchar_t> path(32768);
    DWORD size = DWORD(path.size());
    std::wstring name;
    if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
        const wchar_t *base = std::wcsrchr(path.data(), L'\\');
        name = base != nullptr ? base + 1 : path.data();
    }
    return name;
}

bool isImage(const Run &run, const std::wstring &name)
{
    return !name.empty() && _wcsicmp(name.c_str(), run.options.image.c_str()) == 0;
}

DWORD msSince(DWORD start)
{
    return GetTickCount() - start;
}

void noteShown(Run &run, HWND window)
{
    for (Shown &known : run.shown) {
        if (known.window == window) {
            if (known.image.empty()) {  // its process could not be read last time; it may be now
                known.image = imageOf(known.pid);
                known.ofImage = isImage(run, known.image);
            }
            return;
        }
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    std::wstring image = imageOf(pid);
    run.shown.push_back(
        {window, pid, image, className(window), windowText(window), msSince(run.watchingSince), isImage(run, image)});
}

BOOL CALLBACK noteVisibleWindow(HWND window, LPARAM)
{
    if (IsWindowVisible(window)) {
        noteShown(*watched, window);
    }
    return TRUE;
}

// Waits up to `ms` while looking at the screen every 10 milliseconds: often
// enough to find the box at once, seldom enough to leave the CPU to the program.
void watch(DWORD ms)
{
    DWORD start = GetTickCount();
    do {
        EnumWindows(noteVisibleWindow, 0);
        Sleep(10);
    } while (msSince(start) < ms);
}

// Notes every process of IMAGE that is running now.
void noteStarted(Run &run)
{
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return;
    }
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        bool known = false;
        for (const Started &process : run.started) {
            known = known || process.pid == entry.th32ProcessID;
        }
        if (!known && isImage(run, entry.szExeFile)) {
            run.started.push_back({entry.th32ProcessID, entry.th32ParentProcessID, msSince(run.watchingSince),
                                   openProcess(WatchAccess, entry.th32ProcessID)});
        }
    }
}

bool isBox(const Shown &window)
{
    return window.ofImage && IsWindow(window.window) && IsWindowVisible(window.window) &&
           window.className == NoticeWindowClass && windowText(window.window) == NoticeCaption;
}

std::string processNames()
{
    std::string names;
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return "(cannot list them)";
    }
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        names += (names.empty() ? "" : " ") + narrow(entry.szExeFile) + "(" + std::to_string(entry.th32ProcessID) +
                 ")";
    }
    return names;
}

std::string describeStarted(const Run &run)
{
    std::string out;
    for (const Started &process : run.started) {
        DWORD code = 0;
        std::string state = "cannot be watched";
        if (process.process && GetExitCodeProcess(process.process.get(), &code)) {
            state = code == STILL_ACTIVE ? "still running" : "ended with code " + std::to_string(code);
        }
        out += (out.empty() ? "" : ", ") + std::string("pid=") + std::to_string(process.pid) +
               " (parent " + std::to_string(process.parent) + ") seen after " +
               std::to_string(process.seenAfterMs) + " ms, " + state;
    }
    return out.empty() ? "none" : out;
}

BOOL CALLBACK collectWindow(HWND window, LPARAM list)
{
    reinterpret_cast<std::vector<HWND> *>(list)->push_back(window);
    return TRUE;
}

// Every window seen on the screen, and the windows of IMAGE that never showed.
std::string describeWindows(const Run &run)
{
    std::string out;
    for (const Shown &window : run.shown) {
        out += (out.empty() ? "" : ", ") + std::string("pid=") + std::to_string(window.pid) + " " +
               (window.image.empty() ? "(unknown executable)" : narrow(window.image.c_str())) + " class=" +
               quoted(window.className) + " title=" + quoted(window.title) + " after " +
               std::to_string(window.seenAfterMs) + " ms" +
               (IsWindow(window.window) ? (IsWindowVisible(window.window) ? "" : ", now hidden") : ", now gone");
    }
    std::vector<HWND> all;
    EnumWindows(collectWindow, LPARAM(&all));
    for (HWND window : all) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        bool known = false;
        for (const Shown &seen : run.shown) {
            known = known || seen.window == window;
        }
        if (!known && isImage(run, imageOf(pid))) {
            out += (out.empty() ? "" : ", ") + std::string("pid=") + std::to_string(pid) + " class=" +
                   quoted(className(window)) + " title=" + quoted(windowText(window)) + " never visible";
        }
    }
    return out.empty() ? "none" : out;
}

// The stages, in the order they run. Each says what went wrong in an error
// line and returns false, or does its part and returns true.

bool readArguments(Options &options)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    auto usage = [](const std::string &problem) {
        return failed("usage: %s; usage: %s", problem.c_str(), Usage);
    };
    if (argv == nullptr) {
        return usage("cannot read the command line");
    }
    if (argc < 3) {
        return usage(argc < 2 ? "no IMAGE and no ACTION given" : "no ACTION given");
    }
    options.image = argv[1];
    if (options.image.empty()) {
        return usage("IMAGE is empty");
    }
    std::string list = narrow(argv[2]);
    size_t start = 0;
    for (bool last = false; !last;) {
        size_t comma = list.find(',', start);
        last = comma == std::string::npos;
        std::string name = list.substr(start, last ? std::string::npos : comma - start);
        start = comma + 1;
        const Answer *found = nullptr;
        for (const Answer &answer : Answers) {
            found = name == answer.name ? &answer : found;
        }
        if (found == nullptr) {
            std::string known;
            for (const Answer &answer : Answers) {
                known += (known.empty() ? "" : ", ") + std::string(answer.name);
            }
            return usage("unknown ACTION " + quoted(name) + " (known: " + known + ")");
        }
        options.answers.push_back(found);
    }
    for (int i = 3; i < argc; ++i) {
        std::string option = narrow(argv[i]);
        bool hasValue = i + 1 < argc;
        if (option == "--describe") {
            options.describe = true;
        } else if (option == "--shot" && hasValue) {
            options.shotPath = argv[++i];
            if (options.shotPath.empty()) {
                return usage("--shot FILE is empty");
            }
        } else if (option == "--go-file" && hasValue) {
            options.goPath = argv[++i];
            if (options.goPath.empty()) {
                return usage("--go-file FILE is empty");
            }
        } else if (option == "--timeout" && hasValue) {
            const wchar_t *text = argv[++i];
            unsigned long long ms = 0;
            bool digits = *text != 0;
            for (const wchar_t *ch = text; digits && *ch != 0 && ms <= LongestStageMs; ++ch) {
                digits = *ch >= L'0' && *ch <= L'9';
                ms = ms * 10 + (*ch - L'0');
            }
            if (!digits || ms == 0 || ms > LongestStageMs) {
                return usage("--timeout " + quoted(narrow(text)) + " is not a whole number of milliseconds from 1 to " +
                             std::to_string(LongestStageMs));
            }
            options.stageMs = DWORD(ms);
        } else if (option == "--shot" || option == "--go-file" || option == "--timeout") {
            return usage(option + " needs a value");
        } else {
            return usage("unknown option " + quoted(option));
        }
    }
    return true;
}

// Waits until each answer has its box, each from a different process of IMAGE.
bool findBoxes(Run &run)
{
    // Wine starts its desktop (explorer.exe) for whichever process first needs
    // it, and on a busy machine that takes seconds: have it started before the
    // program is, so that the time to find the boxes is the program's alone.
    GetDesktopWindow();
    std::printf("waiting\n");  // the harness starts the program once the driver is watching
    run.watchingSince = GetTickCount();
    size_t wanted = run.options.answers.size();
    DWORD lastListed = 0;
    do {
        watch(5);
        if (run.boxes.size() < wanted && msSince(run.watchingSince) - lastListed >= 100) {
            lastListed = msSince(run.watchingSince);
            noteStarted(run);
        }
        for (const Shown &window : run.shown) {
            bool known = false;
            for (const Box &box : run.boxes) {
                known = known || box.pid == window.pid;
            }
            if (!known && run.boxes.size() < wanted && isBox(window)) {
                Handle process = openProcess(WatchAccess, window.pid);
                if (!process) {
                    return failed("cannot watch pid=%lu (OpenProcess failed with %lu)", window.pid, GetLastError());
                }
                run.boxes.push_back({window.window, window.pid, std::move(process)});
                std::printf("box %u pid=%lu\n", unsigned(run.boxes.size() - 1), window.pid);
            }
        }
    } while (run.boxes.size() < wanted && msSince(run.watchingSince) < run.options.stageMs);
    if (run.boxes.size() < wanted) {
        noteStarted(run);
        std::string image = narrow(run.options.image.c_str());
        return failed("found %u of %u boxes in %lu ms (class %s, caption %s); processes of %s: %s; windows seen: "
                      "%s; all processes now: %s",
                      unsigned(run.boxes.size()), unsigned(wanted), msSince(run.watchingSince),
                      quoted(NoticeWindowClass).c_str(), quoted(NoticeCaption).c_str(), image.c_str(),
                      describeStarted(run).c_str(), describeWindows(run).c_str(), processNames().c_str());
    }
    return true;
}

bool onScreen(const RECT &rect)
{
    return rect.left >= 0 && rect.top >= 0 && rect.right <= GetSystemMetrics(SM_CXSCREEN) &&
           rect.bottom <= GetSystemMetrics(SM_CYSCREEN);
}

// Several copies open their boxes in the same place; stack them, as a person
// would drag them apart, so each click lands on its own box.
bool placeBoxes(Run &run)
{
    int top = 10;
    for (const Box &box : run.boxes) {
        RECT rect;
        GetWindowRect(box.window, &rect);
        if (run.boxes.size() > 1) {
            SetWindowPos(box.window, nullptr, 10, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            top += rect.bottom - rect.top + 10;
            GetWindowRect(box.window, &rect);
        }
        if (!onScreen(rect)) {
            return failed("box of pid=%lu (%ldx%ld at %ld,%ld) does not fit on the %dx%d screen", box.pid,
                          rect.right - rect.left, rect.bottom - rect.top, rect.left, rect.top,
                          GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
        }
    }
    return true;
}

BOOL CALLBACK describeChild(HWND child, LPARAM)
{
    LONG style = GetWindowLongA(child, GWL_STYLE);
    std::string kind = className(child);
    int hasIcon = 0;
    if (_stricmp(kind.c_str(), "Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) {
        hasIcon = SendMessageA(child, STM_GETICON, 0, 0) != 0;
    }
    std::printf("control class=%s id=%d visible=%d icon=%d text=%s\n", kind.c_str(), GetDlgCtrlID(child),
                IsWindowVisible(child) ? 1 : 0, hasIcon, hex(windowText(child)).c_str());
    return TRUE;
}

// The first of a series of Win32 calls that failed, for the error line. A
// call that needs an earlier one's result is made only if that succeeded; a
// call that releases what was made is always made, and checked too.
struct FirstFailure {
    const char *call = nullptr;

    // Notes `name` if it failed and no call before it had; says whether all
    // went well so far.
    bool ok(bool succeeded, const char *name)
    {
        if (!succeeded && call == nullptr) {
            call = name;
        }
        return call == nullptr;
    }
};

// The family of the font chosen for `wanted`, into `family`: a face that the
// prefix lacks is drawn with another, so it is read from the font chosen, not
// from the name. `wanted` is named `what` in the error line.
bool familyOf(const LOGFONTA &wanted, const char *what, std::string &family)
{
    FirstFailure failure;
    HFONT font = CreateFontIndirectA(&wanted);
    if (failure.ok(font != nullptr, "CreateFontIndirect")) {
        HDC dc = GetDC(nullptr);
        if (failure.ok(dc != nullptr, "GetDC")) {
            HGDIOBJ old = SelectObject(dc, font);
            if (failure.ok(old != nullptr && old != HGDI_ERROR, "SelectObject")) {
                UINT size = GetOutlineTextMetricsA(dc, 0, nullptr);
                std::vector<char> metrics(size);
                auto *outline = reinterpret_cast<OUTLINETEXTMETRICA *>(metrics.data());
                if (size > 0 && GetOutlineTextMetricsA(dc, size, outline) != 0) {
                    family = metrics.data() + reinterpret_cast<size_t>(outline->otmpFamilyName);
                } else {  // a bitmap font has no outline; its face is its family
                    char face[LF_FACESIZE] = {};
                    failure.ok(GetTextFaceA(dc, sizeof face, face) > 0, "GetTextFace");
                    family = face;
                }
                failure.ok(SelectObject(dc, old) != nullptr, "SelectObject");
            }
            failure.ok(ReleaseDC(nullptr, dc) == 1, "ReleaseDC");
        }
        failure.ok(DeleteObject(font) != 0, "DeleteObject");
    }
    if (failure.call != nullptr) {
        return failed("cannot tell which font the prefix gives for %s: %s failed", what, failure.call);
    }
    return true;
}

// The families that this Wine prefix gives a process for the system's
// message and caption fonts (the settings that a message box draws its text
// and its caption with) and for Marlett (whose letters are the symbols of the
// caption buttons), as chosen in the driver's own process. The box's own
// fonts cannot be read from here: Wine does not pass WM_GETFONT on to another
// process's window, and a font handle means nothing outside its process. What
// the box itself drew is in its picture.
bool describePrefixFonts()
{
    NONCLIENTMETRICSA system = {};
    system.cbSize = sizeof system;
    if (!SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof system, &system, 0)) {
        return failed("cannot read the system's fonts (SystemParametersInfo failed with %lu)", GetLastError());
    }
    LOGFONTA marlett = {};
    marlett.lfCharSet = SYMBOL_CHARSET;
    std::strcpy(marlett.lfFaceName, "Marlett");
    std::string message, caption, symbols;
    if (!familyOf(system.lfMessageFont, "the message font", message) ||
        !familyOf(system.lfCaptionFont, "the caption font", caption) || !familyOf(marlett, "Marlett", symbols)) {
        return false;
    }
    std::printf("prefix-fonts message=%s caption=%s marlett=%s\n", hex(message).c_str(), hex(caption).c_str(),
                hex(symbols).c_str());
    return true;
}

bool describeBoxes(Run &run)
{
    if (!run.options.describe) {
        return true;
    }
    if (!describePrefixFonts()) {
        return false;
    }
    for (const Box &box : run.boxes) {
        std::printf("caption %s\n", hex(windowText(box.window)).c_str());
        LRESULT defaultId = SendMessageA(box.window, DM_GETDEFID, 0, 0);
        std::printf("default-button %d\n", HIWORD(defaultId) == DC_HASDEFID ? LOWORD(defaultId) : 0);
        EnumChildWindows(box.window, describeChild, 0);
    }
    return true;
}

// Writes the window as it is on screen to `path`, as a 24-bit bottom-up BMP.
bool writePicture(HWND window, const std::wstring &path)
{
    RECT rect;
    if (!GetWindowRect(window, &rect)) {
        return failed("cannot take the box's picture: GetWindowRect failed with %lu", GetLastError());
    }
    int width = rect.right - rect.left;
    int height = rect.bottom - rect.top;
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    DWORD stride = (width * 3 + 3) & ~3u;
    std::vector<unsigned char> pixels(stride * height);

    FirstFailure failure;
    HDC screen = GetDC(nullptr);
    if (failure.ok(screen != nullptr, "GetDC")) {
        HDC memory = CreateCompatibleDC(screen);
        if (failure.ok(memory != nullptr, "CreateCompatibleDC")) {
            HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
            if (failure.ok(bitmap != nullptr, "CreateCompatibleBitmap")) {
                HGDIOBJ old = SelectObject(memory, bitmap);
                if (failure.ok(old != nullptr && old != HGDI_ERROR, "SelectObject")) {
                    failure.ok(BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != 0,
                               "BitBlt");
                    // GetDIBits reads only a bitmap that no DC holds.
                    failure.ok(SelectObject(memory, old) != nullptr, "SelectObject");
                }
                if (failure.call == nullptr) {
                    failure.ok(GetDIBits(memory, bitmap, 0, height, pixels.data(),
                                         reinterpret_cast<BITMAPINFO *>(&info), DIB_RGB_COLORS) == height,
                               "GetDIBits");
                }
                failure.ok(DeleteObject(bitmap) != 0, "DeleteObject");
            }
            failure.ok(DeleteDC(memory) != 0, "DeleteDC");
        }
        failure.ok(ReleaseDC(nullptr, screen) == 1, "ReleaseDC");
    }
    if (failure.call != nullptr) {
        return failed("cannot take the box's picture: %s failed", failure.call);
    }

    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + pixels.size();
    FILE *out = _wfopen(path.c_str(), L"wb");
    bool written = out != nullptr && std::fwrite(&file, sizeof file, 1, out) == 1 &&
                   std::fwrite(&info, sizeof info, 1, out) == 1 &&
                   std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
    if (out == nullptr || std::fclose(out) != 0 || !written) {
        return failed("could not save the picture to %s", quoted(narrow(path.c_str())).c_str());
    }
    return true;
}

bool savePicture(Run &run)
{
    if (run.options.shotPath.empty()) {
        return true;
    }
    watch(700);  // the box is found as soon as it exists; let it finish painting
    return writePicture(run.boxes[0].window, run.options.shotPath);
}

// Brings the box to the front, as a person clicking on it would, and says
// whether it got there: the boxes of several copies all open in the same place.
bool bringToFront(HWND box)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        SetWindowPos(box, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        SetForegroundWindow(box);
        if (GetForegroundWindow() == box) {
            return true;
        }
        watch(10);
    }
    return false;
}

bool pressKey(HWND box, WORD key)
{
    if (!bringToFront(box)) {
        return false;
    }
    INPUT inputs[2] = {};
    inputs[0].type = INPUT_KEYBOARD;
    inputs[0].ki.wVk = key;
    inputs[1] = inputs[0];
    inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
    return SendInput(2, inputs, sizeof(INPUT)) == 2;
}

bool clickButton(HWND box, int id)
{
    HWND button = GetDlgItem(box, id);
    if (button == nullptr || !bringToFront(box)) {
        return false;
    }
    RECT rect;
    GetWindowRect(button, &rect);
    POINT middle = {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    if (WindowFromPoint(middle) != button) {
        return false;  // something covers the button
    }
    // One batch: move to the middle of the button, press, release. Absolute
    // coordinates run from 0 to 65535 across the primary screen.
    INPUT inputs[3] = {};
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dx = MulDiv(middle.x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
    inputs[0].mi.dy = MulDiv(middle.y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
    inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    inputs[1] = inputs[0];
    inputs[1].mi.dwFlags |= MOUSEEVENTF_LEFTDOWN;
    inputs[2] = inputs[0];
    inputs[2].mi.dwFlags |= MOUSEEVENTF_LEFTUP;
    return SendInput(3, inputs, sizeof(INPUT)) == 3;
}

// With --go-file, the boxes are held up until that file exists: the harness
// makes it once its own watcher of the display has seen every box, which a
// busy machine may delay.
bool awaitGo(Run &run)
{
    if (run.options.goPath.empty()) {
        return true;
    }
    std::printf("holding\n");
    DWORD start = GetTickCount();
    while (GetFileAttributesW(run.options.goPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (msSince(start) > run.options.stageMs) {
            return failed("no go from the harness within %lu ms", msSince(start));
        }
        watch(10);
    }
    return true;
}

bool answerBoxes(Run &run)
{
    for (size_t i = 0; i < run.boxes.size(); ++i) {
        const Box &box = run.boxes[i];
        const Answer &answer = *run.options.answers[i];
        if (!answer.give(box.window)) {
            return failed("could not %s box %u", answer.name, unsigned(i));
        }
        std::printf("answered %u %s\n", unsigned(i), answer.name);
        // Like a person, see this box go before turning to the next one.
        DWORD answeredAt = GetTickCount();
        while (IsWindow(box.window) && IsWindowVisible(box.window)) {
            if (msSince(answeredAt) > run.options.stageMs) {
                return failed("box %u is still up %lu ms after %s", unsigned(i), msSince(answeredAt), answer.name);
            }
            watch(5);
        }
    }
    return true;
}

bool waitForExits(Run &run)
{
    DWORD start = GetTickCount();
    for (const Box &box : run.boxes) {
        while (WaitForSingleObject(box.process.get(), 0) == WAIT_TIMEOUT) {
            if (msSince(start) > run.options.stageMs) {
                return failed("pid=%lu still running %lu ms after the boxes were answered", box.pid, msSince(start));
            }
            watch(10);
        }
        DWORD code = 0;
        if (!GetExitCodeProcess(box.process.get(), &code)) {
            return failed("cannot read the exit code of pid=%lu (%lu)", box.pid, GetLastError());
        }
        std::printf("exited pid=%lu code=%lu\n", box.pid, code);
    }
    return true;
}

bool reportOtherWindows(Run &run)
{
    for (const Shown &window : run.shown) {
        bool isOneOfTheBoxes = false;
        for (const Box &box : run.boxes) {
            isOneOfTheBoxes = isOneOfTheBoxes || window.window == box.window;
        }
        if (window.ofImage && !isOneOfTheBoxes) {
            std::printf("other-window pid=%lu class=%s title=%s\n", window.pid, window.className.c_str(),
                        hex(window.title).c_str());
        }
    }
    return true;
}

// --desktop: a hidden window of the static class, made and destroyed. It
// needs the desktop window and the display driver that explorer.exe provides.
bool desktopReady()
{
    GetDesktopWindow();
    HWND window = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        return failed("desktop: no window can be made here (CreateWindowEx failed with %lu): Wine's desktop or its "
                      "display driver is not up",
                      GetLastError());
    }
    DestroyWindow(window);
    std::printf("desktop ready\n");
    return true;
}

// Reads standard input to its end (the harness closes it, or ends).
void holdUntilInputEnds()
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    DWORD got = 0;
    while (input != nullptr && input != INVALID_HANDLE_VALUE && ReadFile(input, buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
    }
}

bool desktopOnly()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    return argv != nullptr && argc == 2 && std::wcscmp(argv[1], L"--desktop") == 0;
}

}  // namespace

int main()
{
    // Unbuffered, so the harness sees each line the moment it is written.
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (desktopOnly()) {
        if (!desktopReady()) {
            return FailureExit;
        }
        holdUntilInputEnds();
        return 0;
    }
    Run run;
    watched = &run;
    if (!readArguments(run.options)) {
        return UsageExit;
    }
    for (bool (*stage)(Run &) :
         {findBoxes, placeBoxes, describeBoxes, savePicture, awaitGo, answerBoxes, waitForExits, reportOtherWindows}) {
        if (!stage(run)) {
            return FailureExit;
        }
    }
    return 0;
}
