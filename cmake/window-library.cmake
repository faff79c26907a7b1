# The window as a library inside the executable. The executable links only the base of the core (the
# MCP relay, the jq helper, the loader), so its own modes start without GTK, WebKit and the rest;
# the window mode writes the embedded library to a memory file and opens it (src/main.cpp). The
# executable stays one file, the one the updater replaces.
#
# corvexa_window_executable(<name> <hooks object library>) makes <name> from src/main.cpp and
# lib<name>-desktop.so: the core, the given set of test hooks and src/desktop/window_main.cpp. The
# embedded copy carries no debug sections; the full library stays in the tree for the debugger.
set(CORVEXA_WINDOW_EXPORTS "${CMAKE_BINARY_DIR}/window-library.map")
# The core is linked in whole: only the entry is exported, so the library resolves its own symbols
# at link time (relative relocations only, as in an executable) and never binds to the executable's
# copy of the base.
file(WRITE "${CORVEXA_WINDOW_EXPORTS}" "{ global: corvexa_window_main; corvexa_svg_worker_main; corvexa_avif_worker_main; corvexa_image_worker_main; local: *; };\n")

function(corvexa_window_executable name hooks)
  set(library ${name}-desktop)
  add_library(${library} MODULE "${CMAKE_SOURCE_DIR}/src/desktop/window_main.cpp")
  target_link_libraries(${library} PRIVATE corvexa_lib ${hooks})
  if(NOT CORVEXA_SHARED_CORE)
    # With a shared core (the sanitizer tree) the core library must still find the hooks here.
    target_link_options(${library} PRIVATE "-Wl,--version-script=${CORVEXA_WINDOW_EXPORTS}")
  endif()
  target_link_options(${library} PRIVATE -Wl,--no-undefined)

  set(image "${CMAKE_BINARY_DIR}/${library}.image")
  add_custom_command(
    OUTPUT "${image}"
    COMMAND "${CMAKE_OBJCOPY}" --strip-debug "$<TARGET_FILE:${library}>" "${image}"
    DEPENDS ${library}
    VERBATIM)
  set(asm "${CMAKE_BINARY_DIR}/${library}-image.S")
  file(WRITE "${asm}"
    ".section .rodata.corvexa_window,\"a\"\n"
    ".balign 4096\n"
    ".globl corvexa_window_image\n.hidden corvexa_window_image\n"
    "corvexa_window_image:\n"
    ".incbin \"${image}\"\n"
    ".globl corvexa_window_image_end\n.hidden corvexa_window_image_end\n"
    "corvexa_window_image_end:\n"
    ".section .note.GNU-stack,\"\",@progbits\n")
  # The assembler does not see through .incbin; name the image so a new one reassembles.
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${image}")

  # The image among the sources attaches the command that makes it to this target.
  add_executable(${name} "${CMAKE_SOURCE_DIR}/src/main.cpp" "${asm}" "${image}")
  target_link_libraries(${name} PRIVATE corvexa_base)
  if(CORVEXA_SANITIZE)
    # A helper's address-space cap is lifted when the sanitizer starts a report (see the file).
    target_sources(${name} PRIVATE "${CMAKE_SOURCE_DIR}/src/os/sanitizer_report_room.cpp")
  else()
    # The C++ runtime is linked into the executable, so an agent's relay and a jq helper load and
    # bind only the C library: the shared runtime's loading and relocation were most of their start.
    # The window library keeps the shared runtime (GTK and WebKit use it too). The two never meet:
    # the library's only entries are the two C functions above, nothing it allocates or throws comes
    # back, and the executable exports none of its runtime's symbols, so the library and everything
    # it loads bind to the shared one alone. The runtime's two calls into the maths library (the
    # rounding mode, for parsing numbers) are linked in as well, so the C library is the only one
    # left to load; the window library loads its own copy with GTK.
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL -Wl,--as-needed)
    # The maths library is scanned after the runtime that calls it: the driver adds the shared one
    # behind everything, and a static one read before the runtime would be passed over.
    target_link_libraries(${name} PRIVATE "-Wl,--push-state,-Bstatic,-lstdc++,-lm,--pop-state")
    # The executable's own relocations (some four thousand, all relative: its tables of pointers)
    # packed as a bitmap the loader applies in a few hundred words, instead of 96 KiB of entries it
    # reads one by one at every start. The C library reads that form since 2.36; the GNU linker
    # writes it with the version mark that library asks for (LLVM's linker of this system does not).
    if(CORVEXA_PACKED_RELOCATIONS)
      target_link_options(${name} PRIVATE -fuse-ld=bfd -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()
