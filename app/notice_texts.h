// Every text the program shows or hands to Windows. All are plain ASCII and
// fixed when the program is built; the addresses are pasted together from the
// build-time host by the compiler, so nothing is assembled at run time.
#pragma once

#include "download_host.h"

#define DOWNLOAD_PAGE_URL_LITERAL "http://" DOWNLOAD_HOST_LITERAL "/download"

inline constexpr char DownloadHost[] = DOWNLOAD_HOST_LITERAL;

// The address shown to the user: the plain download page.
inline constexpr char DownloadPageUrl[] = DOWNLOAD_PAGE_URL_LITERAL;

// The address handed to the browser: the same page, tagged so the maker can
// tell visits that came from this notice.
inline constexpr char TaggedDownloadUrl[] = DOWNLOAD_PAGE_URL_LITERAL "?internal_zolt";

inline constexpr char NoticeCaption[] = "Expired";

// The sentence break is LF CR LF CR on purpose; the message box still starts
// the second sentence on a new line.
inline constexpr char NoticeText[] = "This version has expired.\n\r\n\r"
                                     "I will now open " DOWNLOAD_PAGE_URL_LITERAL
                                     " in your browser to download the latest version.";

inline constexpr char OpenVerb[] = "open";
