# The download host is baked into the program's texts, so only a plain DNS host
# name is accepted: anything that could smuggle a scheme, port, path, query,
# user name or quote into the address is refused before anything is built, and
# so is a name that ends in a number, which browsers read as an IPv4 address
# (0x7f.1 is 127.0.0.1 to them): no DNS name ends in one, and IP addresses are
# not taken.

# Sets ${out_reason} to why `host` is not a DNS host name, or to "" if it is one.
function(expired_download_host_problem host out_reason)
    string(LENGTH "${host}" length)
    if(length EQUAL 0)
        set(reason "it is empty")
    elseif(length GREATER 253)
        set(reason "it is ${length} characters long")
    elseif(NOT host MATCHES "^[A-Za-z0-9.-]+$")
        string(REGEX REPLACE "[A-Za-z0-9.-]" "" bad "${host}")
        string(SUBSTRING "${bad}" 0 1 first_bad)
        if(first_bad MATCHES "^[ -~]$")
            set(reason "it contains the character '${first_bad}'")
        else()
            string(HEX "${first_bad}" code)
            set(reason "it contains the byte 0x${code}, which is not a printable ASCII character")
        endif()
    elseif(host MATCHES "^\\.|\\.\\.|\\.$")
        set(reason "it has an empty label")
    else()
        set(reason "")
        string(REPLACE "." ";" labels "${host}")
        foreach(label IN LISTS labels)
            string(LENGTH "${label}" label_length)
            if(label_length GREATER 63)
                set(reason "the label '${label}' is ${label_length} characters long")
                break()
            elseif(label MATCHES "^-|-$")
                set(reason "the label '${label}' starts or ends with a hyphen")
                break()
            endif()
        endforeach()
        # A number as browsers read one: decimal digits, or 0x and hexadecimal ones.
        list(GET labels -1 last)
        if(NOT reason AND last MATCHES "^[0-9]+$|^0[xX][0-9A-Fa-f]*$")
            set(reason "its last label '${last}' is a number, so browsers would read it as an IPv4 address")
        endif()
    endif()
    set(${out_reason} "${reason}" PARENT_SCOPE)
endfunction()

function(expired_require_download_host host)
    expired_download_host_problem("${host}" reason)
    if(reason)
        message(FATAL_ERROR
            "DOWNLOAD_HOST '${host}' is not a DNS host name: ${reason}.\n"
            "It must be 1 to 253 characters of dot-separated labels, each 1 to 63 "
            "ASCII letters, digits or hyphens, not starting or ending with a hyphen, "
            "the last one not a number (for example: downloads.example.com). Give the "
            "bare host name only: no IP address, scheme, port, path, query, fragment "
            "or user name.")
    endif()
endfunction()
