// The entry procedure: show the expiry notice and, only if the user agrees,
// ask the shell to open the tagged download page. The run-time's start-up has
// already run; returning 0 lets it finish and end the process with code 0,
// whatever the user answered and whatever the shell made of the request.
#include "notice_texts.h"
#include "win32_api.h"

int EXPIRED_API_CALL WinMain(HINSTANCE, HINSTANCE, char *, int)
{
    if (MessageBoxA(nullptr, NoticeText, NoticeCaption, MB_OKCANCEL) == IDOK) {
        ShellExecuteA(nullptr, OpenVerb, TaggedDownloadUrl, nullptr, nullptr, SW_SHOWNORMAL);
    }
    return 0;
}
