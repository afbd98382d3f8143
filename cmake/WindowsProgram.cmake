# Build settings shared by every Windows executable of the project: the program
# itself, its bare reference twin for benchmarks and the test helper.
function(expired_windows_program target)
    target_compile_features(${target} PRIVATE cxx_std_17)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic
        # No exceptions or RTTI: nothing needs them, and without them nothing
        # pulls in the C++ run-time.
        -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
        # Keep the build folder's path and the compiler's banner out of the binary.
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=. -fno-ident)
    target_link_options(${target} PRIVATE
        # Static run-time support, so the program needs no DLL that Windows lacks.
        -static -s
        # Reproducible output: no link time stamp in the headers.
        -Wl,--no-insert-timestamp
        # Address-space randomisation and no-execute data: the linker's default,
        # stated so that no later flag quietly drops them.
        -Wl,--dynamicbase -Wl,--nxcompat)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
    endif()
endfunction()
