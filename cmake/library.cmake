# The library's sources and how they compile, shared by the main build
# (CMakeLists.txt) and the fuzz targets (fuzz/CMakeLists.txt, a project of
# its own).  The including project has found libxml2 (PkgConfig::LIBXML2)
# and Threads::Threads.
get_filename_component(KDCONF_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

set(KDCONF_WARNINGS -Wall -Wextra -Werror -Wshadow -Wformat=2 -Wno-format-nonliteral)

# The sanitizers' compile flags (KDCONF_SANITIZE, and the fuzz targets'
# AddressSanitizer and UndefinedBehaviorSanitizer) and what a program
# linked with code built so needs.
set(KDCONF_ASAN_LINK_FLAGS -fsanitize=address,undefined)
set(KDCONF_ASAN_FLAGS ${KDCONF_ASAN_LINK_FLAGS} -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
set(KDCONF_TSAN_LINK_FLAGS -fsanitize=thread)
set(KDCONF_TSAN_FLAGS ${KDCONF_TSAN_LINK_FLAGS} -fno-omit-frame-pointer)

set(KDCONF_SOURCES
  src/foundation/owners.cc
  src/foundation/diag.cc
  src/foundation/paths.cc
  src/foundation/fault.cc
  src/foundation/guard.cc
  src/foundation/xml.cc
  src/foundation/xml_section.cc
  src/foundation/xml_chars.cc
  src/foundation/files.cc
  src/foundation/walk.cc
  src/foundation/lock_table.cc
  src/foundation/fork.cc
  src/foundation/reason.cc
  src/foundation/version.cc
  src/sign/md2.cc
  src/sign/journal.cc
  src/sign/signature.cc
  src/store/digest_cache.cc
  src/store/parsed_entries.cc
  src/store/groupkey.cc
  src/store/xml_stream.cc
  src/store/stream_read.cc
  src/store/value_write.cc
  src/store/guarded.cc
  src/store/entries.cc
  src/store/listing.cc
  src/store/batch_queue.cc
  src/store/batch.cc
  src/store/edit.cc
  src/store/confirm.cc
  src/store/txn.cc
  src/store/file_writes.cc
  src/store/opening.cc
  src/store/watch.cc
  src/prodspec/document.cc
  src/prodspec/readers.cc
  src/prodspec/index.cc
  src/prodspec/lookup.cc
  src/prodspec/accessors.cc
  src/keyval/keyval.cc
  src/device/identity.cc
)
list(TRANSFORM KDCONF_SOURCES PREPEND "${KDCONF_ROOT}/")

# What keeps the shipped library small: every function and object in a
# section of its own, so that the link drops what nothing reaches
# (KDCONF_SECTION_GC_LINK_FLAGS, given to the shared library's link), and on
# MIPS no .pdr sections (procedure descriptors for debuggers, which strip
# keeps).  Link-time optimisation is set on the shipped library's targets
# where the compiler supports it (KDCONF_LTO, CMakeLists.txt).
set(KDCONF_SIZE_FLAGS -ffunction-sections -fdata-sections)
set(KDCONF_SECTION_GC_LINK_FLAGS -Wl,--gc-sections)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
  list(APPEND KDCONF_SIZE_FLAGS -Wa,-mno-pdr)
  # The assembler also runs at a link-time-optimised link.
  list(APPEND KDCONF_SECTION_GC_LINK_FLAGS -Wa,-mno-pdr)
endif()

# kdconf_library_sources(TARGET): compiles the library's sources into
# TARGET, which then offers the public header to what links it.
function(kdconf_library_sources target)
  target_sources(${target} PRIVATE ${KDCONF_SOURCES})
  target_include_directories(${target} PUBLIC ${KDCONF_ROOT}/include PRIVATE ${KDCONF_ROOT}/src)
  target_link_libraries(${target} PUBLIC PkgConfig::LIBXML2 Threads::Threads)
  target_compile_options(${target} PRIVATE ${KDCONF_WARNINGS} ${KDCONF_SIZE_FLAGS})
endfunction()
