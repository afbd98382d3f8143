"""The program's fixed texts as the tests expect them, written out from their
definition independently of the program's own sources."""


def download_page_url(host):
    return f"http://{host}/download".encode("ascii")


def tagged_download_url(host):
    return download_page_url(host) + b"?internal_zolt"


def notice_text(host):
    return (b"This version has expired.\x0a\x0d\x0a\x0dI will now open " + download_page_url(host)
            + b" in your browser to download the latest version.")


NOTICE_CAPTION = b"Expired"
