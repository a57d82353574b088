# Shared build helpers: libraries, tests and the application bundle.

# vandrel_add_library(NAME SOURCES... [DEPS ...] [PRIVATE_DEPS ...])
function(vandrel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vandrel_add_test(NAME SOURCES... [LIBS ...] [NETNS [PIDNS]] [DBUS] [HANDLES_SIGNALS] [TIMEOUT s]
#                  [NO_ASAN reason] [NO_TSAN reason])
# NETNS runs the binary inside a private network and mount namespace made
# by scripts/netns-run (lo up, ICMP datagram sockets allowed); PIDNS adds a
# process namespace of its own, for tests that read the whole process
# table; DBUS runs it under its own session bus. HANDLES_SIGNALS: the test
# or its children catch fatal signals themselves; the sanitizers leave those
# signals to them (cmake/Guards.cmake). NO_ASAN / NO_TSAN keep a test out of
# that sanitizer's run (it stays registered and shows as not run); the
# reason is required: only a test that must die by a signal, or that forks
# or execs in a way the sanitizer cannot follow, may opt out.
find_package(GTest REQUIRED)
function(vandrel_add_test name)
  cmake_parse_arguments(ARG "NETNS;PIDNS;DBUS;HANDLES_SIGNALS" "TIMEOUT;NO_ASAN;NO_TSAN"
                        "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main
                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  vandrel_register_test(${name} $<TARGET_FILE:${name}> ${ARGN})
endfunction()

# vandrel_register_test(NAME COMMAND [NETNS [PIDNS]] [DBUS] [HANDLES_SIGNALS] [TIMEOUT s]
#                       [NO_ASAN reason] [NO_TSAN reason] [LABELS ...] [ARGS ...])
# Registers an executable that is already defined as a test with the
# wrappers, labels and environment every test gets.
function(vandrel_register_test name executable)
  cmake_parse_arguments(ARG "NETNS;PIDNS;DBUS;HANDLES_SIGNALS" "TIMEOUT;NO_ASAN;NO_TSAN"
                        "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  foreach(sanitizer ASAN TSAN)
    if("NO_${sanitizer}" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "${name}: NO_${sanitizer} needs the reason the test cannot run there")
    endif()
  endforeach()
  # Each test gets a temporary directory, a home and a runtime directory of
  # its own (tests/support/own-temp), and fails when it leaves a file behind.
  set(command ${PROJECT_SOURCE_DIR}/tests/support/own-temp ${executable} ${ARG_ARGS})
  set(labels unit)
  if(ARG_NETNS)
    set(command ${PROJECT_SOURCE_DIR}/scripts/netns-run ${command})
    if(ARG_PIDNS)
      set(command ${CMAKE_COMMAND} -E env VANDREL_NETNS_PIDS=1 ${command})
    endif()
    set(labels netns)
  endif()
  if(ARG_DBUS)
    set(command dbus-run-session -- ${command})
    list(APPEND labels dbus)
  endif()
  list(APPEND labels ${ARG_LABELS})
  add_test(NAME ${name} COMMAND ${command})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # ctest's limit on a whole test program bounds a hang. An instrumented
  # tree runs every program several times slower, and beside a full load
  # slower again (the settings flows: 169 s in the product's build on two
  # cores, 527 s under ThreadSanitizer, more than 900 s under it with every
  # core busy): there the limit is four times as long.
  if(VANDREL_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 4")
  endif()
  set(sanitizer_environment)
  if(ARG_HANDLES_SIGNALS)
    set(sanitizer_environment ${VANDREL_SANITIZER_SIGNALS_ENVIRONMENT})
  endif()
  set(environment
      "VANDREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "VANDREL_BINARY_DIR=${PROJECT_BINARY_DIR}"
      "VANDREL_BUNDLE=${VANDREL_BUNDLE_DIR}" "QT_QPA_PLATFORM=offscreen"
      ${sanitizer_environment})
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}"
    TIMEOUT ${ARG_TIMEOUT}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "${environment}")
  if((VANDREL_SANITIZE STREQUAL "address" AND DEFINED ARG_NO_ASAN)
     OR (VANDREL_SANITIZE STREQUAL "thread" AND DEFINED ARG_NO_TSAN))
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
  endif()
endfunction()

# Writes Contents/Info.json of the bundle in the build tree.
function(vandrel_write_bundle_info)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/Info.json.in ${VANDREL_CONTENTS_DIR}/Info.json @ONLY)
endfunction()

# vandrel_nanopb_sources(TARGET PROTO [EXTENSION ext] [CPP_DESCRIPTORS])
# Generates nanopb C from PROTO (a path from the source root, with its
# .options beside it, found because protoc runs in the source root) into
# the build tree, as <dir>/<name><ext>.{c,h} (ext ".pb" by default), and
# adds the C file to TARGET. CPP_DESCRIPTORS adds the C++ templates that
# find a message's fields by its type.
function(vandrel_nanopb_sources target proto)
  cmake_parse_arguments(ARG "CPP_DESCRIPTORS" "EXTENSION" "" ${ARGN})
  find_program(VANDREL_PROTOC protoc REQUIRED)
  find_program(VANDREL_PROTOC_GEN_NANOPB protoc-gen-nanopb REQUIRED)
  get_filename_component(dir ${proto} DIRECTORY)
  get_filename_component(name ${proto} NAME_WE)
  set(ext .pb)
  if(ARG_EXTENSION)
    set(ext ${ARG_EXTENSION})
  endif()
  set(options --nanopb_opt=-e${ext})
  if(ARG_CPP_DESCRIPTORS)
    list(APPEND options --nanopb_opt=--cpp-descriptors)
  endif()
  set(depends ${PROJECT_SOURCE_DIR}/${proto})
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/${name}.options)
    list(APPEND depends ${PROJECT_SOURCE_DIR}/${dir}/${name}.options)
  endif()
  set(out ${PROJECT_BINARY_DIR}/${dir})
  add_custom_command(
    OUTPUT ${out}/${name}${ext}.c ${out}/${name}${ext}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${VANDREL_PROTOC} -I . --plugin=protoc-gen-nanopb=${VANDREL_PROTOC_GEN_NANOPB}
            --nanopb_out=${PROJECT_BINARY_DIR} ${options} ${proto}
    DEPENDS ${depends}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Generating nanopb C from ${proto}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}/${name}${ext}.c)
endfunction()

# vandrel_forbid_includes(TARGET PREFIX) fails the build of TARGET when one of
# its sources or the headers beside them includes a header under PREFIX
# (e.g. "helper/"): a library kept below another layer stays below it, and
# the check runs again whenever one of those files changes (a header added
# later joins it when the build is configured again).
function(vandrel_forbid_includes target prefix)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  # Read when the build is configured: a re-check of globs at every build
  # would write the build's log, which another account may run (the demo).
  file(GLOB headers ${dir}/*.h)
  set(files ${headers})
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    list(APPEND files ${path})
  endforeach()
  string(MAKE_C_IDENTIFIER "${prefix}" tag)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_no_${tag}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFORBIDDEN=${prefix} -DSTAMP=${stamp} "-DSOURCES=${files}"
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking that ${target} includes nothing of ${prefix}"
    VERBATIM)
  add_custom_target(${target}_no_${tag} DEPENDS ${stamp})
  add_dependencies(${target} ${target}_no_${tag})
endfunction()
