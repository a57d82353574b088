# Instrumented builds of the whole tree, each in a build directory of its
# own (scripts/test --sanitize=..., scripts/fuzz):
#
#   VANDREL_SANITIZE=address  AddressSanitizer with UndefinedBehaviorSanitizer
#   VANDREL_SANITIZE=thread   ThreadSanitizer
#   VANDREL_FUZZ=ON           clang only: coverage for libFuzzer plus ASan and
#                             UBSan; tests/fuzz builds its fuzzers instead of
#                             the replay programs of their corpora
#
# Every finding stops the program that made it: undefined behaviour does not
# recover, and the run-time options of the tests (cmake/Vandrel.cmake) make
# the other reports fail their test too.

set(VANDREL_SANITIZE "" CACHE STRING "Instrument the tree: address, thread, or empty for none")
set_property(CACHE VANDREL_SANITIZE PROPERTY STRINGS "" address thread)
option(VANDREL_FUZZ "Build the libFuzzer targets of tests/fuzz (clang)" OFF)

set(VANDREL_SANITIZER_FLAGS "")
if(VANDREL_SANITIZE STREQUAL "address")
  # gcc leaves the float-to-integer overflow out of "undefined"; clang has it.
  set(VANDREL_SANITIZER_FLAGS -fsanitize=address,undefined,float-cast-overflow
                              -fno-sanitize-recover=undefined,float-cast-overflow)
elseif(VANDREL_SANITIZE STREQUAL "thread")
  set(VANDREL_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT VANDREL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VANDREL_SANITIZE must be address, thread or empty, got '${VANDREL_SANITIZE}'")
endif()

if(VANDREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANDREL_FUZZ needs clang (libFuzzer); scripts/fuzz configures it")
  endif()
  if(NOT VANDREL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VANDREL_FUZZ brings its own sanitizers; leave VANDREL_SANITIZE empty")
  endif()
  set(VANDREL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # Coverage for every library; only the fuzzers link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(VANDREL_SANITIZER_FLAGS)
  # -O1 keeps the reports' stacks whole; line tables are all they need, and
  # they keep an instrumented tree a fraction of the size of a full debug one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(vandrel_line_tables -gline-tables-only)
  else()
    set(vandrel_line_tables -g1)
  endif()
  add_compile_options(${VANDREL_SANITIZER_FLAGS} -fno-omit-frame-pointer -O1 ${vandrel_line_tables})
  add_link_options(${VANDREL_SANITIZER_FLAGS})
  # The thread sanitizer intercepts dlopen, so the loader sees its runtime as
  # the caller and searches that library's run path, not the program's: the
  # daemon channel module (found through the program's run path) would not
  # load. An old-style run path on the program is searched for every caller.
  add_link_options(LINKER:--disable-new-dtags)
endif()

if(VANDREL_SANITIZE STREQUAL "thread")
  # Under C++20 every program makes its own, instrumented, copies of
  # std::string's members (libstdc++ declares its own ones for C++17 and
  # earlier only), and exports those that the libraries it links call: gRPC's
  # calls then run our copies, and the sanitizer watches gRPC's own strings
  # as if they were ours. A channel's target, made by the caller's thread as
  # its call starts and copied by a gRPC thread after the connection closed,
  # ordered by gRPC's locks that it cannot see, showed as a race of
  # "operator new" in our _M_create against "memcpy" in our _M_assign, under
  # libgrpc frames on both sides (daemon_service_test, under load;
  # tsan_guard_child grpc-string-hand-over, every run under load). Which
  # programs exported them depended on what -O1 inlined. Kept local, our
  # code still runs its own copies, watched; the libraries call libstdc++'s
  # as they were built to.
  set(vandrel_program_exports ${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan_program_exports.map)
  add_link_options(
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--version-script=${vandrel_program_exports}>")
endif()

# Run-time options. They are built into every program of an instrumented
# tree (the sanitizers' default-options hooks), so a program a test starts
# with an environment of its own (the helper, the application, the daemon
# stand-in) runs with them too. The suppression files hold findings inside
# Qt, gRPC, D-Bus and fontconfig only, never one in our own code.
#
# A test marked HANDLES_SIGNALS (it, or a child it starts, catches fatal
# signals itself: the crash kit) gets the fatal signals and the alternate
# signal stack left to it, as the process has them in production: the
# sanitizer's own handlers would report the crash instead of the kit, and
# its small per-thread signal stack would not hold the kit's handler once
# instrumented. Options from the environment add to the built-in ones.
set(vandrel_sanitizer_dir ${PROJECT_SOURCE_DIR}/tests/sanitizers)
set(vandrel_own_signals
    "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:use_sigaltstack=0")
set(VANDREL_SANITIZER_SIGNALS_ENVIRONMENT "")
set(vandrel_asan_options "")
set(vandrel_lsan_options "")
set(vandrel_ubsan_options "")
set(vandrel_tsan_options "")
if(VANDREL_SANITIZE STREQUAL "address")
  set(vandrel_asan_options
      "detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1")
  set(vandrel_lsan_options "suppressions=${vandrel_sanitizer_dir}/lsan.supp:print_suppressions=0")
  set(vandrel_ubsan_options
      "print_stacktrace=1:halt_on_error=1:suppressions=${vandrel_sanitizer_dir}/ubsan.supp")
  set(VANDREL_SANITIZER_SIGNALS_ENVIRONMENT "ASAN_OPTIONS=${vandrel_own_signals}")
elseif(VANDREL_SANITIZE STREQUAL "thread")
  set(vandrel_tsan_options
      "second_deadlock_stack=1:suppressions=${vandrel_sanitizer_dir}/tsan.supp:print_suppressions=0")
  # A process that ends in a crash leaves its other threads running.
  set(VANDREL_SANITIZER_SIGNALS_ENVIRONMENT
      "TSAN_OPTIONS=${vandrel_own_signals}:report_thread_leaks=0")
endif()

# Inside scripts/netns-run (every test that starts the helper or a daemon
# runs there), a program of this tree writes each report to a file of its
# own in the namespace's report directory, which the script shows, and
# fails the test on, when the test ends: so a report is seen whatever the
# program did with its standard error (the daemon the helper starts has it
# on /dev/null) and whatever its exit status. Elsewhere reports go to
# standard error as ever. The directory is the script's; keep the two alike.
set(VANDREL_SANITIZER_REPORTS /run/vandrel-netns-run/sanitizer-reports)
foreach(sanitizer asan lsan ubsan tsan)
  set(options "${vandrel_${sanitizer}_options}")
  if(options)
    string(APPEND options ":")
  endif()
  set(vandrel_${sanitizer}_to_files
      "${options}log_path=${VANDREL_SANITIZER_REPORTS}/report:log_exe_name=1")
endforeach()

if(VANDREL_SANITIZER_FLAGS AND NOT VANDREL_FUZZ)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/sanitizer_defaults.cpp CONTENT [[
// Generated by cmake/Guards.cmake: the run-time options of this
// instrumented tree, for every program in it. Not instrumented itself: the
// runtime reads these before it is ready for instrumented code.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
constexpr const char kReports[] = "@VANDREL_SANITIZER_REPORTS@";

bool reportsToFiles() {
  // The system call itself: the runtime's interceptors are not set up yet.
  return ::syscall(SYS_faccessat, AT_FDCWD, kReports, W_OK | X_OK) == 0;
}

// Whether the /proc this process sees is its own process namespace's: not
// so in a namespace of its own under its parent's /proc, as each child the
// daemon starts runs. The leak checker finds the threads it must stop by
// the process's own number in /proc, which there names another process
// (or none): it would stop with an error at exit, or stop a stranger's
// threads, instead of checking. Such a process is not leak-checked; every
// other finding is still reported.
bool procShowsThisProcess() {
  char link[24];
  const long length = ::syscall(SYS_readlinkat, AT_FDCWD, "/proc/self", link, sizeof(link) - 1);
  if (length <= 0) return false;
  long pid = 0;
  for (long i = 0; i < length; ++i) {
    if (link[i] < '0' || link[i] > '9') return false;
    pid = pid * 10 + (link[i] - '0');
  }
  return pid == ::syscall(SYS_getpid);
}

// gcc links UndefinedBehaviorSanitizer as a runtime of its own beside
// AddressSanitizer's, and that one takes no log_path from its options:
// it is given its report path once it is loaded, before any constructor
// of the program runs.
__attribute__((constructor(101))) void undefinedBehaviourReportsToFiles() {
  if (!reportsToFiles()) return;
  void* runtime = ::dlopen("libubsan.so.1", RTLD_NOLOAD | RTLD_LAZY);
  if (runtime == nullptr) return;
  using SetReportPath = void (*)(const char*);
  if (auto set = reinterpret_cast<SetReportPath>(::dlsym(runtime, "__sanitizer_set_report_path"))) {
    set("@VANDREL_SANITIZER_REPORTS@/report");
  }
  ::dlclose(runtime);
}
}  // namespace

extern "C" {
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  if (!procShowsThisProcess()) {
    return reportsToFiles() ? "@vandrel_asan_to_files@:detect_leaks=0"
                            : "@vandrel_asan_options@:detect_leaks=0";
  }
  return reportsToFiles() ? "@vandrel_asan_to_files@" : "@vandrel_asan_options@";
}
__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return reportsToFiles() ? "@vandrel_lsan_to_files@" : "@vandrel_lsan_options@";
}
__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return reportsToFiles() ? "@vandrel_ubsan_to_files@" : "@vandrel_ubsan_options@";
}
__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return reportsToFiles() ? "@vandrel_tsan_to_files@" : "@vandrel_tsan_options@";
}
}
]] @ONLY)
  # Linked into every target made after this point (objects go straight
  # into each program, so the runtime finds the hooks).
  add_library(vandrel_sanitizer_defaults OBJECT ${PROJECT_BINARY_DIR}/sanitizer_defaults.cpp)
  target_compile_options(vandrel_sanitizer_defaults PRIVATE -fno-sanitize=all)
  target_link_libraries(vandrel_sanitizer_defaults INTERFACE ${CMAKE_DL_LIBS})
  link_libraries(vandrel_sanitizer_defaults)
endif()
