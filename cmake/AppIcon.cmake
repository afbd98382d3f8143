# The program's icon must be a classic .ico with exactly two images, 32x32 and
# 16x16, each an uncompressed 16-colour (4 bits per pixel) bitmap with its mask.
# A maker's own icon is checked here, at configuration, so that a wrong one is
# refused with a reason instead of producing a program that breaks that rule.

# Reads a little-endian unsigned number of `size` bytes at byte `base` +
# `offset` of the hex dump `hex`.
function(_expired_icon_number hex base offset size out)
    math(EXPR start "(${base} + ${offset}) * 2")
    math(EXPR length "${size} * 2")
    string(SUBSTRING "${hex}" ${start} ${length} bytes)
    string(REGEX MATCHALL ".." bytes "${bytes}")
    list(REVERSE bytes)
    string(JOIN "" value ${bytes})
    math(EXPR value "0x${value}")
    set(${out} ${value} PARENT_SCOPE)
endfunction()

# Bytes in one image of a size x size 4-bit icon: header, 16-colour palette,
# colour rows and mask rows, each row padded to whole 32-bit words.
function(_expired_icon_image_bytes size out)
    math(EXPR colour_row "((${size} * 4 + 31) / 32) * 4")
    math(EXPR mask_row "((${size} + 31) / 32) * 4")
    math(EXPR total "40 + 16 * 4 + (${colour_row} + ${mask_row}) * ${size}")
    set(${out} ${total} PARENT_SCOPE)
endfunction()

# Ends the calling check with `text` as its verdict (a macro, so that its
# return() leaves the function that uses it).
macro(_expired_icon_refuse text)
    set(${out_reason} "${text}" PARENT_SCOPE)
    return()
endmacro()

# Sets ${out_reason} to what is wrong with the icon file at `path`, or "".
# Only a regular file is read (after following links): a fifo or a device
# could block for ever or never end.
function(expired_app_icon_problem path out_reason)
    set(${out_reason} "" PARENT_SCOPE)
    # Every build checks the icon, and almost always it is a regular file
    # that can be read: only another is looked at closer, to be named (by
    # stat, in English whatever the locale).
    execute_process(COMMAND test -f "${path}" -a -r "${path}" RESULT_VARIABLE not_usable TIMEOUT 60)
    if(NOT not_usable EQUAL 0)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C stat -L -c %F -- "${path}"
            OUTPUT_VARIABLE file_kind ERROR_VARIABLE error RESULT_VARIABLE status
            OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 60)
        if(NOT status EQUAL 0)
            # stat's reason comes after the path it names.
            string(REGEX REPLACE ".*: " "" error "${error}")
            string(STRIP "${error}" error)
            if(error STREQUAL "No such file or directory")
                _expired_icon_refuse("there is no such file")
            endif()
            _expired_icon_refuse("it cannot be read: ${error}")
        elseif(file_kind STREQUAL "directory")
            _expired_icon_refuse("it is a folder, not a file")
        elseif(NOT file_kind MATCHES "^regular (empty )?file$")
            _expired_icon_refuse("it is a ${file_kind}, not a regular file")
        endif()
        _expired_icon_refuse("it cannot be read: permission denied")
    endif()
    file(SIZE "${path}" file_size)
    if(file_size GREATER 1048576)
        _expired_icon_refuse("it is ${file_size} bytes, far too large for two 16-colour images")
    endif()
    if(file_size LESS 6)
        _expired_icon_refuse("it is not an icon file: it is only ${file_size} bytes long")
    endif()
    file(READ "${path}" hex HEX LIMIT 1048576)
    _expired_icon_number("${hex}" 0 0 2 reserved)
    _expired_icon_number("${hex}" 0 2 2 kind)
    _expired_icon_number("${hex}" 0 4 2 count)
    if(NOT reserved EQUAL 0 OR NOT kind EQUAL 1)
        _expired_icon_refuse("it is not an icon file: it does not start with an icon header")
    endif()
    if(NOT count EQUAL 2)
        _expired_icon_refuse("it holds ${count} images; it must hold exactly two")
    endif()
    if(file_size LESS 38)
        _expired_icon_refuse("it is truncated: its image directory alone needs 38 bytes, the file has ${file_size}")
    endif()

    set(sizes_seen "")
    foreach(image 1 2)
        math(EXPR entry "6 + (${image} - 1) * 16")
        _expired_icon_number("${hex}" ${entry} 0 1 width)
        _expired_icon_number("${hex}" ${entry} 1 1 height)
        _expired_icon_number("${hex}" ${entry} 2 1 colours)
        _expired_icon_number("${hex}" ${entry} 4 2 planes)
        _expired_icon_number("${hex}" ${entry} 6 2 bits)
        _expired_icon_number("${hex}" ${entry} 8 4 length)
        _expired_icon_number("${hex}" ${entry} 12 4 offset)
        if(width EQUAL 0)
            set(width 256)
        endif()
        if(height EQUAL 0)
            set(height 256)
        endif()
        set(label "image ${image} (${width}x${height})")
        math(EXPR image_end "${offset} + ${length}")
        if(length LESS 40 OR image_end GREATER file_size)
            _expired_icon_refuse("${label} is truncated: it needs bytes ${offset} to ${image_end}, the file has ${file_size}")
        endif()
        math(EXPR hex_at "${offset} * 2")
        string(SUBSTRING "${hex}" ${hex_at} 8 signature)
        if(signature STREQUAL "89504e47")
            _expired_icon_refuse("${label} is PNG-compressed; it must be a 16-colour bitmap")
        endif()
        # The image's own BITMAPINFOHEADER.
        _expired_icon_number("${hex}" ${offset} 0 4 header_size)
        _expired_icon_number("${hex}" ${offset} 4 4 header_width)
        _expired_icon_number("${hex}" ${offset} 8 4 header_height)
        _expired_icon_number("${hex}" ${offset} 12 2 header_planes)
        _expired_icon_number("${hex}" ${offset} 14 2 header_bits)
        _expired_icon_number("${hex}" ${offset} 16 4 header_compression)
        math(EXPR double_height "${height} * 2")
        if(NOT header_size EQUAL 40 OR NOT header_width EQUAL width OR NOT header_height EQUAL double_height
           OR NOT header_planes EQUAL 1 OR NOT header_compression EQUAL 0)
            _expired_icon_refuse("${label} is not a well-formed icon bitmap: its header does not match its directory entry")
        endif()
        if(NOT header_bits EQUAL 4)
            _expired_icon_refuse("${label} has ${header_bits} bits per pixel; it must have 4 (16 colours)")
        endif()
        # The palette's size in colours (0: as many as the bits allow). Any other than 16
        # would put the pixels somewhere else than the image's length below counts on.
        _expired_icon_number("${hex}" ${offset} 32 4 header_colours)
        _expired_icon_number("${hex}" ${offset} 36 4 header_important)
        if(NOT header_colours EQUAL 0 AND NOT header_colours EQUAL 16)
            string(CONCAT reason "${label} claims ${header_colours} palette colours; a 16-colour image has 16 "
                "(its header may say 0 for that)")
            _expired_icon_refuse("${reason}")
        endif()
        if(header_important GREATER 16)
            string(CONCAT reason "${label} claims ${header_important} important colours; a 16-colour image has "
                "at most 16")
            _expired_icon_refuse("${reason}")
        endif()
        if(NOT bits EQUAL 4 OR NOT colours EQUAL 16 OR NOT planes EQUAL 1)
            string(CONCAT reason "${label}: its directory entry says ${colours} colours, ${planes} planes, "
                "${bits} bits per pixel; it must say 16 colours, 1 plane, 4 bits per pixel")
            _expired_icon_refuse("${reason}")
        endif()
        if(NOT width EQUAL height OR NOT (width EQUAL 32 OR width EQUAL 16))
            _expired_icon_refuse("${label} has the wrong size; the two images must be 32x32 and 16x16")
        endif()
        _expired_icon_image_bytes(${width} expected_length)
        if(NOT length EQUAL expected_length)
            string(CONCAT reason "${label} is ${length} bytes; a ${width}x${width} 16-colour image is exactly "
                "${expected_length}")
            _expired_icon_refuse("${reason}")
        endif()
        list(APPEND sizes_seen ${width})
    endforeach()
    list(REMOVE_DUPLICATES sizes_seen)
    list(LENGTH sizes_seen distinct)
    if(NOT distinct EQUAL 2)
        set(${out_reason} "both images are ${sizes_seen}x${sizes_seen}; the two images must be 32x32 and 16x16"
            PARENT_SCOPE)
    endif()
endfunction()

function(expired_require_app_icon path)
    expired_app_icon_problem("${path}" reason)
    if(reason)
        message(FATAL_ERROR
            "APP_ICON '${path}' cannot be the program's icon: ${reason}.\n"
            "The icon must be a .ico file with exactly two images, 32x32 and 16x16, "
            "each an uncompressed 16-colour (4 bits per pixel) bitmap.")
    endif()
endfunction()

# Checks the icon at `path` and copies it to `copy` when its bytes differ
# from those already there. The build does this every time, so the program
# follows the icon's content, whatever its time stamp or wherever a link
# now points.
function(expired_take_app_icon path copy)
    expired_require_app_icon("${path}")
    file(COPY_FILE "${path}" "${copy}" ONLY_IF_DIFFERENT)
endfunction()

# At build time: cmake -DEXPIRED_ICON_PATH_FILE=... -DEXPIRED_ICON_COPY=... -P AppIcon.cmake.
# The icon's path comes from a file, so that no character of it is read as
# CMake or shell syntax on the way.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    file(READ "${EXPIRED_ICON_PATH_FILE}" path)
    expired_take_app_icon("${path}" "${EXPIRED_ICON_COPY}")
endif()
