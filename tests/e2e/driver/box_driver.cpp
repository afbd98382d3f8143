// box_driver: drives the expiry notice from outside, as a person at the screen
// would, for the end-to-end tests. It runs under Wine next to the program.
//
//   box_driver IMAGE ACTION[,ACTION...] [--describe] [--shot FILE.bmp] [--timeout MS]
//
// Waits for one "Expired" message box per ACTION, each from a different process
// whose executable is named IMAGE; optionally prints what each box shows and
// saves a picture of the first; answers box i with ACTION i (ok, cancel: click
// the button; enter, esc: press the key; close: the window's close command;
// none: leave it); then waits for those processes to end and prints how they
// ended and any other window they showed. Output is one "key value..." line per
// fact, texts in hex, so the harness can compare them byte for byte.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Box {
    HWND window = nullptr;
    DWORD pid = 0;
    HANDLE process = nullptr;
};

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

bool processHasImage(DWORD pid, const char *image)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    char path[MAX_PATH] = {};
    DWORD size = sizeof path;
    bool match = false;
    if (QueryFullProcessImageNameA(process, 0, path, &size)) {
        const char *base = std::strrchr(path, '\\');
        match = _stricmp(base != nullptr ? base + 1 : path, image) == 0;
    }
    CloseHandle(process);
    return match;
}

struct Search {
    const char *image;
    std::vector<Box> *boxes;
};

BOOL CALLBACK collectBox(HWND window, LPARAM param)
{
    auto *search = reinterpret_cast<Search *>(param);
    if (!IsWindowVisible(window) || className(window) != "#32770" || windowText(window) != "Expired") {
        return TRUE;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    for (const Box &known : *search->boxes) {
        if (known.pid == pid) {
            return TRUE;
        }
    }
    if (processHasImage(pid, search->image)) {
        Box box;
        box.window = window;
        box.pid = pid;
        box.process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        search->boxes->push_back(box);
    }
    return TRUE;
}

std::vector<Box> waitForBoxes(const char *image, size_t count, DWORD timeoutMs)
{
    std::vector<Box> boxes;
    DWORD start = GetTickCount();
    while (boxes.size() < count && GetTickCount() - start < timeoutMs) {
        Search search{image, &boxes};
        EnumWindows(collectBox, reinterpret_cast<LPARAM>(&search));
        if (boxes.size() < count) {
            Sleep(5);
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

// Saves the box as it is on screen, as a 24-bit bottom-up BMP.
bool saveShot(const Box &box, const char *path)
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
    GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO *>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);

    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + pixels.size();
    FILE *out = std::fopen(path, "wb");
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
        Sleep(10);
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

struct ExtraWindows {
    const std::vector<Box> *boxes;
    std::vector<HWND> seen;
};

BOOL CALLBACK noteExtraWindow(HWND window, LPARAM param)
{
    auto *extra = reinterpret_cast<ExtraWindows *>(param);
    if (!IsWindowVisible(window)) {
        return TRUE;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    for (const Box &box : *extra->boxes) {
        if (box.pid == pid && box.window != window) {
            for (HWND known : extra->seen) {
                if (known == window) {
                    return TRUE;
                }
            }
            extra->seen.push_back(window);
            std::printf("other-window pid=%lu class=%s title=%s\n", pid, className(window).c_str(),
                        hex(windowText(window)).c_str());
        }
    }
    return TRUE;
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: box_driver IMAGE ACTION[,ACTION...] [--describe] [--shot FILE] [--timeout MS]\n");
        return 2;
    }
    const char *image = argv[1];
    std::vector<std::string> actions = split(argv[2]);
    bool wantDescription = false;
    const char *shotPath = nullptr;
    DWORD timeoutMs = 20000;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--describe") == 0) {
            wantDescription = true;
        } else if (std::strcmp(argv[i], "--shot") == 0 && i + 1 < argc) {
            shotPath = argv[++i];
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeoutMs = std::strtoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "box_driver: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IONBF, 0);

    std::printf("waiting\n");  // the harness starts the program once the driver is watching
    std::vector<Box> boxes = waitForBoxes(image, actions.size(), timeoutMs);
    for (size_t i = 0; i < boxes.size(); ++i) {
        std::printf("box %u pid=%lu\n", unsigned(i), boxes[i].pid);
    }
    if (boxes.size() < actions.size()) {
        std::printf("error found %u of %u boxes\n", unsigned(boxes.size()), unsigned(actions.size()));
        return 1;
    }
    if (boxes.size() > 1) {
        // Several copies open their boxes in the same place; set them side by
        // side, as a person would drag them, so each click lands on its own box.
        for (size_t i = 0; i < boxes.size(); ++i) {
            RECT rect;
            GetWindowRect(boxes[i].window, &rect);
            int x = 10 + int(i) * (rect.right - rect.left + 10);
            SetWindowPos(boxes[i].window, nullptr, x, rect.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
    if (wantDescription) {
        for (const Box &box : boxes) {
            describe(box);
        }
    }
    if (shotPath != nullptr) {
        Sleep(700);  // the box is found as soon as it exists; let it finish painting
    }
    if (shotPath != nullptr && !saveShot(boxes[0], shotPath)) {
        std::printf("error could not save %s\n", shotPath);
        return 1;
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
            Sleep(5);
        }
    }

    ExtraWindows extra{&boxes, {}};
    DWORD start = GetTickCount();
    for (const Box &box : boxes) {
        while (WaitForSingleObject(box.process, 10) == WAIT_TIMEOUT) {
            EnumWindows(noteExtraWindow, reinterpret_cast<LPARAM>(&extra));
            if (GetTickCount() - start > timeoutMs) {
                std::printf("error pid=%lu still running\n", box.pid);
                return 1;
            }
        }
        DWORD code = 0;
        GetExitCodeProcess(box.process, &code);
        std::printf("exited pid=%lu code=%lu\n", box.pid, code);
    }
    return 0;
}
