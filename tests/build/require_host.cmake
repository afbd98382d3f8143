# Applies the project's host rule to -DHOST=... on its own, without a build.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DownloadHost.cmake)
expired_require_download_host("${HOST}")
