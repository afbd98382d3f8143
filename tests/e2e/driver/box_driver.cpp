// box_driver: drives the expiry notice from outside, as a person at the screen
// would, for the end-to-end tests. It runs under Wine next to the program.
//
//   box_driver IMAGE ACTION[,ACTION...] [--describe] [--shot FILE.bmp] [--timeout MS]
//
// Looks out for every window that any process whose executable is named IMAGE
// shows, from before the program starts until it has ended (the harness also
// watches the display itself, which misses nothing). Waits for one "Expired"
// message box per ACTION, each from a different such process; optionally
// prints what each box shows and saves a picture of the first; answers box i
// with ACTION i (ok, cancel: click the button; enter, esc: press the key;
// close: the window's close command; none: leave it); then waits for those
// processes to end and prints how they ended and every other window they
// showed. Each stage (finding the boxes, each box going away, the exit) has
// its own limit of MS milliseconds. Output is one "key value..." line per fact,
// texts in hex, so the harness can compare them byte for byte. Anything the
// driver could not observe is an "error" line and exit code 1: an unobserved
// fact never passes for a good one.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Box {
    HWND window = nullptr;
    DWORD pid = 0;
    HANDLE process = nullptr;
};

// A top-level window that a process of IMAGE showed.
struct Shown {
    HWND window;
    DWORD pid;
    std::string className;
    std::string title;
};

const wchar_t *imageName = nullptr;
std::vector<Shown> shownWindows;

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

// Whether the process runs IMAGE. The buffer takes the longest path Windows
// allows, so programs in deep folders are recognised too.
bool processHasImage(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    std::vector<wchar_t> path(32768);
    DWORD size = DWORD(path.size());
    bool match = false;
    if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
        const wchar_t *base = std::wcsrchr(path.data(), L'\\');
        match = _wcsicmp(base != nullptr ? base + 1 : path.data(), imageName) == 0;
    }
    CloseHandle(process);
    return match;
}

void noteShown(HWND window)
{
    for (const Shown &known : shownWindows) {
        if (known.window == window) {
            return;
        }
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != 0 && processHasImage(pid)) {
        shownWindows.push_back({window, pid, className(window), windowText(window)});
    }
}

// Every visible top-level window right now.
BOOL CALLBACK noteVisibleWindow(HWND window, LPARAM)
{
    if (IsWindowVisible(window)) {
        noteShown(window);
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
    } while (GetTickCount() - start < ms);
}

bool isBox(const Shown &window)
{
    return IsWindow(window.window) && IsWindowVisible(window.window) && window.className == "#32770" &&
           windowText(window.window) == "Expired";
}

// Waits until `count` processes of IMAGE each show their box.
std::vector<Box> waitForBoxes(size_t count, DWORD timeoutMs)
{
    std::vector<Box> boxes;
    DWORD start = GetTickCount();
    while (boxes.size() < count && GetTickCount() - start < timeoutMs) {
        watch(5);
        for (const Shown &window : shownWindows) {
            bool known = false;
            for (const Box &box : boxes) {
                known = known || box.pid == window.pid;
            }
            if (!known && boxes.size() < count && isBox(window)) {
                Box box;
                box.window = window.window;
                box.pid = window.pid;
                box.process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, window.pid);
                if (box.process == nullptr) {
                    std::printf("error cannot watch pid=%lu (OpenProcess failed with %lu)\n", window.pid,
                                GetLastError());
                    std::exit(1);
                }
                boxes.push_back(box);
            }
        }
    }
    return boxes;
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

void describe(const Box &box)
{
    std::printf("caption %s\n", hex(windowText(box.window)).c_str());
    LRESULT defaultId = SendMessageA(box.window, DM_GETDEFID, 0, 0);
    std::printf("default-button %d\n", HIWORD(defaultId) == DC_HASDEFID ? LOWORD(defaultId) : 0);
    EnumChildWindows(box.window, describeChild, 0);
}

bool onScreen(const RECT &rect)
{
    return rect.left >= 0 && rect.top >= 0 && rect.right <= GetSystemMetrics(SM_CXSCREEN) &&
           rect.bottom <= GetSystemMetrics(SM_CYSCREEN);
}

// Saves the box as it is on screen, as a 24-bit bottom-up BMP.
bool saveShot(const Box &box, const wchar_t *path)
{
    RECT rect;
    GetWindowRect(box.window, &rect);
    int width = rect.right - rect.left;
    int height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, old);

    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    DWORD stride = (width * 3 + 3) & ~3u;
    std::vector<unsigned char> pixels(stride * height);
    int rows = GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO *>(&info),
                         DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (rows != height) {
        return false;
    }

    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + pixels.size();
    FILE *out = _wfopen(path, L"wb");
    if (out == nullptr) {
        return false;
    }
    bool ok = std::fwrite(&file, sizeof file, 1, out) == 1 && std::fwrite(&info, sizeof info, 1, out) == 1 &&
              std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
    return std::fclose(out) == 0 && ok;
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

// Answers the box; false if the action is unknown or could not be carried out.
bool answer(const Box &box, const std::string &action)
{
    if (action == "ok") {
        return clickButton(box.window, IDOK);
    }
    if (action == "cancel") {
        return clickButton(box.window, IDCANCEL);
    }
    if (action == "enter") {
        return pressKey(box.window, VK_RETURN);
    }
    if (action == "esc") {
        return pressKey(box.window, VK_ESCAPE);
    }
    if (action == "close") {
        return PostMessageA(box.window, WM_SYSCOMMAND, SC_CLOSE, 0) != 0;
    }
    return action == "none";
}

std::vector<std::string> split(const std::string &list)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
        parts.push_back(list.substr(start, comma - start));
    }
    parts.push_back(list.substr(start));
    return parts;
}

std::string narrow(const wchar_t *text)
{
    std::string out;
    for (; *text != 0; ++text) {
        out += *text < 128 ? char(*text) : '?';
    }
    return out;
}

int fail(const char *usage)
{
    std::fprintf(stderr, "%s", usage);
    return 2;
}

}  // namespace

int main()
{
    const char *usage = "usage: box_driver IMAGE ACTION[,ACTION...] [--describe] [--shot FILE] [--timeout MS]\n";
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 3) {
        return fail(usage);
    }
    imageName = argv[1];
    std::vector<std::string> actions = split(narrow(argv[2]));
    bool wantDescription = false;
    const wchar_t *shotPath = nullptr;
    DWORD timeoutMs = 20000;
    for (int i = 3; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--describe") == 0) {
            wantDescription = true;
        } else if (std::wcscmp(argv[i], L"--shot") == 0 && i + 1 < argc) {
            shotPath = argv[++i];
        } else if (std::wcscmp(argv[i], L"--timeout") == 0 && i + 1 < argc) {
            timeoutMs = std::wcstoul(argv[++i], nullptr, 10);
        } else {
            return fail(usage);
        }
    }
    setvbuf(stdout, nullptr, _IONBF, 0);

    std::printf("waiting\n");  // the harness starts the program once the driver is watching
    std::vector<Box> boxes = waitForBoxes(actions.size(), timeoutMs);
    for (size_t i = 0; i < boxes.size(); ++i) {
        std::printf("box %u pid=%lu\n", unsigned(i), boxes[i].pid);
    }
    if (boxes.size() < actions.size()) {
        std::printf("error found %u of %u boxes\n", unsigned(boxes.size()), unsigned(actions.size()));
        return 1;
    }
    // Several copies open their boxes in the same place; stack them, as a
    // person would drag them apart, so each click lands on its own box.
    int top = 10;
    for (const Box &box : boxes) {
        RECT rect;
        GetWindowRect(box.window, &rect);
        if (boxes.size() > 1) {
            SetWindowPos(box.window, nullptr, 10, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            top += rect.bottom - rect.top + 10;
            GetWindowRect(box.window, &rect);
        }
        if (!onScreen(rect)) {
            std::printf("error box of pid=%lu (%ldx%ld at %ld,%ld) does not fit on the %dx%d screen\n", box.pid,
                        rect.right - rect.left, rect.bottom - rect.top, rect.left, rect.top,
                        GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
            return 1;
        }
    }
    if (wantDescription) {
        for (const Box &box : boxes) {
            describe(box);
        }
    }
    if (shotPath != nullptr) {
        watch(700);  // the box is found as soon as it exists; let it finish painting
        if (!saveShot(boxes[0], shotPath)) {
            std::printf("error could not save the picture\n");
            return 1;
        }
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (!answer(boxes[i], actions[i])) {
            std::printf("error could not %s box %u\n", actions[i].c_str(), unsigned(i));
            return 1;
        }
        std::printf("answered %u %s\n", unsigned(i), actions[i].c_str());
        // Like a person, see this box go before turning to the next one.
        DWORD answeredAt = GetTickCount();
        while (actions[i] != "none" && IsWindow(boxes[i].window) && IsWindowVisible(boxes[i].window)) {
            if (GetTickCount() - answeredAt > timeoutMs) {
                std::printf("error box %u is still up after %s\n", unsigned(i), actions[i].c_str());
                return 1;
            }
            watch(5);
        }
    }

    DWORD start = GetTickCount();
    for (const Box &box : boxes) {
        while (WaitForSingleObject(box.process, 0) == WAIT_TIMEOUT) {
            if (GetTickCount() - start > timeoutMs) {
                std::printf("error pid=%lu still running\n", box.pid);
                return 1;
            }
            watch(10);
        }
        DWORD code = 0;
        if (!GetExitCodeProcess(box.process, &code)) {
            std::printf("error cannot read the exit code of pid=%lu (%lu)\n", box.pid, GetLastError());
            return 1;
        }
        std::printf("exited pid=%lu code=%lu\n", box.pid, code);
    }
    for (const Shown &window : shownWindows) {
        bool isOneOfTheBoxes = false;
        for (const Box &box : boxes) {
            isOneOfTheBoxes = isOneOfTheBoxes || window.window == box.window;
        }
        if (!isOneOfTheBoxes) {
            std::printf("other-window pid=%lu class=%s title=%s\n", window.pid, window.className.c_str(),
                        hex(window.title).c_str());
        }
    }
    return 0;
}
