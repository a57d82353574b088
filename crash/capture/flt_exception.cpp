/*
 * Records exceptions into the crash report directory and owns the C++ terminate handler. Set-up
 * allocates the exception context in the read-only region, clears the previous exception file and
 * installs `FLTTerminateHandler`, keeping the handler it replaced. Fatal records (Objective-C and
 * C++ types) go to the exception file as an exception section followed by the whole-process thread
 * record of `FLTHandler`, serialized on the exception queue. Custom exceptions instead go through
 * user logging's A/B files, and only while the custom exception limit is above zero.
 */
#include "crash/capture/flt_exception.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <typeinfo>

#include "crash/capture/flt_allocator.h"
#include "crash/capture/flt_context.h"
#include "crash/capture/flt_process.h"
#include "crash/capture/flt_record_writer.h"
#include "crash/capture/flt_sdk_log.h"
#include "crash/capture/flt_user_logging.h"
#include "platform/dispatch.h"

namespace vandrel::crash {
namespace {

const FLTExceptionContext* exceptionContext() noexcept {
  const FLTReadOnlyContext* readOnly = FLTContextReadOnly();
  return readOnly != nullptr ? readOnly->exception : nullptr;
}

// Falls back to the mangled text when demangling fails, so a record always carries some name;
// freeing a null result does nothing.
std::string demangle(const char* mangled) {
  if (mangled == nullptr) return {};
  int status = 0;
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string result = (status == 0 && text != nullptr) ? text : mangled;
  std::free(text);
  return result;
}

// Every exception caught at terminate time is recorded as fatal C++ with delivery to the
// crash-detected delegate.
void recordCpp(const char* name, const char* reason) {
  FLTExceptionRecord(kFLTExceptionTypeCpp, name, reason, nullptr, true);
}

// Rethrows the active exception to learn what it is. Anything thrown while
// recording is swallowed here: a throw escaping a terminate handler would
// enter terminate again.
void FLTCatchAndRecordActiveException() {
  // Asks the runtime for the in-flight exception's type without rethrowing, so a terminate with
  // nothing in flight (a direct std::terminate call) is only logged.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    FLT_SDK_LOG_WARN("no active exception\n");
    return;
  }
  FLT_SDK_LOG_WARN("Recording exception of type '%s'\n", type->name());
  try {
    try {
      // Handlers are tried in order, so std::bad_alloc must stay ahead of std::exception or it
      // would be recorded under its demangled type name instead.
      throw;
    } catch (const char* text) {
      recordCpp("const char *", text);
    } catch (const std::string& text) {
      recordCpp("std::string", text.c_str());
    } catch (const std::bad_alloc& error) {
      recordCpp("std::bad_alloc", error.what());
    } catch (const std::exception& error) {
      recordCpp(demangle(typeid(error).name()).c_str(), error.what());
    } catch (const std::exception* error) {
      // A thrown null std::exception pointer has no dynamic type to ask, so the static type from
      // the runtime names it.
      if (error == nullptr) {
        recordCpp(demangle(type->name()).c_str(), "");
      } else {
        recordCpp(demangle(typeid(*error).name()).c_str(), error->what());
      }
    } catch (...) {
      recordCpp(demangle(type->name()).c_str(), "");
    }
  } catch (...) {
    FLT_SDK_LOG_WARN("Unable to record the active exception\n");
  }
}

// Only pc, offset and line are written for every frame; symbol, library and file appear only when
// the frame has them.
void writeFrames(FLTFile* file, const std::vector<FLTExceptionFrame>& frames) {
  FLTFileWriteHashKey(file, "frames");
  FLTFileWriteArrayStart(file);
  for (const FLTExceptionFrame& frame : frames) {
    FLTFileWriteHashStart(file);
    FLTFileWriteHashEntryUint64(file, "pc", frame.address);
    if (frame.symbol) FLTFileWriteHashEntryHexEncodedString(file, "symbol", frame.symbol->c_str());
    FLTFileWriteHashEntryUint64(file, "offset", frame.offset);
    if (frame.library) {
      FLTFileWriteHashEntryHexEncodedString(file, "library", frame.library->c_str());
    }
    if (frame.file) FLTFileWriteHashEntryHexEncodedString(file, "file", frame.file->c_str());
    FLTFileWriteHashEntryUint64(file, "line", frame.line);
    FLTFileWriteHashEnd(file);
  }
  FLTFileWriteArrayEnd(file);
}

void recordFatal(int type, const char* name, const char* reason,
                 const std::vector<FLTExceptionFrame>* frames, bool attemptDelivery) {
  const FLTReadOnlyContext* readOnly = FLTContextReadOnly();
  const FLTExceptionContext* context = exceptionContext();
  FLTFile file;
  // The exception file path is null when set-up did not run, so nothing can be recorded then.
  if (context == nullptr || context->path == nullptr ||
      !FLTFileInitWithPathMode(&file, context->path, true, false)) {
    FLT_SDK_LOG_WARN("Unable to open exception file\n");
    return;
  }
  // The unwinder's lines wait until the record is written.
  const bool held = FLTSDKLogBeginHold();
  FLTExceptionWrite(&file, type, name, reason, frames);
  // A null machine state means the crashed thread's registers come from the recording thread
  // itself, as `FLTHandler` captures the current thread when no fault context is given.
  FLTHandler(&file, static_cast<pid_t>(syscall(SYS_gettid)), nullptr);
  FLTFileCloseWithOffset(&file, nullptr);
  if (held) FLTSDKLogEndHold();
  // `readOnly` is known to be non-null here because `context` was read from it.
  if (attemptDelivery && readOnly->crashDetectedDelegate != nullptr) {
    readOnly->crashDetectedDelegate->potentiallySubmittableCrashOccurred();
  }
}

void recordNonFatal(int type, const char* name, const char* reason,
                    const std::vector<FLTExceptionFrame>* frames) {
  const FLTReadOnlyContext* readOnly = FLTContextReadOnly();
  FLTWritableContext* writable = FLTContextWritable();
  const FLTExceptionContext* context = exceptionContext();
  // Custom exceptions switched off leave the limit at 0.
  if (context == nullptr || context->customExceptionLimit == 0) return;
  if (readOnly->userLogging == nullptr || writable == nullptr || writable->userLogging == nullptr) {
    return;
  }
  // The writer lambda runs inside user logging's A/B rotation, which picks which of the two custom
  // exception files receives the section.
  FLTUserLoggingWriteAndCheckABFiles(
      &readOnly->userLogging->customExceptionStorage,
      &writable->userLogging->activeCustomExceptionPath,
      [&](FLTFile* file) { FLTExceptionWrite(file, type, name, reason, frames); });
}

}  // namespace

const char* FLTExceptionTypeName(int type) noexcept {
  switch (type) {
    case kFLTExceptionTypeObjectiveC:
      return "objective-c";
    case kFLTExceptionTypeCpp:
      return "c++";
    case kFLTExceptionTypeCustom:
      return "custom";
    default:
      return "unknown";
  }
}

void FLTExceptionInitialize(FLTExceptionContext* context, std::uint32_t customExceptionCount) {
  if (context == nullptr) return;
  // An old file from an earlier launch is removed so a new record is never mixed with it; a
  // missing file (ENOENT) is the normal case.
  if (context->path != nullptr && unlink(context->path) != 0 && errno != ENOENT) {
    FLT_SDK_LOG_WARN("Unable to reset the exception file %s\n", strerrordesc_np(errno));
  }
  context->customExceptionLimit = customExceptionCount;
  std::terminate_handler previous = std::set_terminate(FLTTerminateHandler);
  // Set up twice in one process: keep the handler from before the first.
  if (previous != FLTTerminateHandler) context->previousTerminateHandler = previous;
}

// The context is published into `readOnly` before the handler is installed, so a terminate during
// set-up already finds its path and saved handler.
void FLTExceptionSetUp(FLTReadOnlyContext* readOnly, FLTWritableContext*, FLTAllocator* allocator) {
  if (readOnly == nullptr) return;
  void* memory =
      FLTAllocatorSafeAllocate(allocator, sizeof(FLTExceptionContext), kFLTAllocationTypeReadOnly);
  if (memory == nullptr) return;
  auto* context = new (memory) FLTExceptionContext{};
  context->path = readOnly->exceptionPath;
  readOnly->exception = context;
  FLTExceptionInitialize(context, readOnly->customExceptionLimit);
}

void FLTExceptionRegisterSetUp() noexcept { FLTContextRegisterExceptionSetUp(FLTExceptionSetUp); }

void FLTTerminateHandler() {
  const FLTExceptionContext* context = exceptionContext();
  std::terminate_handler previous =
      context != nullptr ? context->previousTerminateHandler : nullptr;
  // A forked child still runs this handler but must not write into the parent's report.
  if (FLTContextIsForkedChild()) {
    // Not the process the report belongs to: nothing of it goes there.
    if (previous != nullptr && previous != FLTTerminateHandler) previous();
    std::abort();
  }
  FLT_SDK_LOG_WARN("C++ terminate handler invoked\n");
  // The saved handler equal to this one would loop forever if invoked, so it is dropped and the
  // process just aborts after recording.
  if (previous == FLTTerminateHandler) {
    FLT_SDK_LOG_WARN("Error: original handler was set recursively\n");
    previous = nullptr;
  }
  if (previous != nullptr) {
    FLT_SDK_LOG_WARN("restoring pre-existing handler\n");
    // Restoring first means a terminate raised while recording or inside the previous handler goes
    // to that handler, not back here; if set_terminate returns the handler being installed, it was
    // already restored by an earlier entry, so this is a re-entry and recording is skipped.
    if (std::set_terminate(previous) == previous) {
      FLT_SDK_LOG_WARN("handler has already been restored, aborting\n");
      std::abort();
    }
  }
  FLTCatchAndRecordActiveException();
  if (previous != nullptr) {
    FLT_SDK_LOG_WARN("invoking pre-existing handler\n");
    previous();
  }
  // A previous handler that returns still ends the process here, since a terminate handler must
  // not return.
  FLT_SDK_LOG_WARN("aborting\n");
  std::abort();
}

void FLTExceptionWrite(FLTFile* file, int type, const char* name, const char* reason,
                       const std::vector<FLTExceptionFrame>* frames) {
  FLTFileWriteSectionStart(file, "exception");
  FLTFileWriteHashStart(file);
  FLTFileWriteHashEntryString(file, "type", FLTExceptionTypeName(type));
  FLTFileWriteHashEntryHexEncodedString(file, "name", name);
  FLTFileWriteHashEntryHexEncodedString(file, "reason", reason);
  // Seconds since the epoch at the moment of writing, not when the exception was thrown.
  FLTFileWriteHashEntryInt64(file, "time", static_cast<std::int64_t>(std::time(nullptr)));
  if (frames != nullptr && !frames->empty()) writeFrames(file, *frames);
  FLTFileWriteHashEnd(file);
  FLTFileWriteSectionEnd(file);
}

void FLTExceptionRecord(int type, const char* name, const char* reason,
                        const std::vector<FLTExceptionFrame>* frames, bool attemptDelivery) {
  if (!FLTContextIsInitialized() || FLTContextIsForkedChild()) return;
  // Any type other than Objective-C or C++, custom included, is non-fatal.
  const bool fatal = type == kFLTExceptionTypeObjectiveC || type == kFLTExceptionTypeCpp;
  FLT_SDK_LOG_WARN("Recording an exception structure (%d, %d)\n", attemptDelivery ? 1 : 0,
                   fatal ? 1 : 0);
  if (!fatal) {
    recordNonFatal(type, name, reason, frames);
  } else {
    auto work = [&] { recordFatal(type, name, reason, frames, attemptDelivery); };
    platform::Queue* queue = FLTExceptionQueue();
    // A throw from a job of the exception queue itself records in place:
    // waiting for the queue there would never end.
    if (queue == nullptr || queue->isCurrent()) {
      work();
    } else {
      // The lambda captures by reference, which holds only because sync waits for it to finish.
      queue->sync(work);
    }
  }
  FLT_SDK_LOG_WARN("Finished recording an exception structure\n");
}

// With a debugger attached the handler was never installed, so any other handler is expected then
// and no warning is printed.
void FLTExceptionCheckHandlers() {
  const FLTReadOnlyContext* readOnly = FLTContextReadOnly();
  if (readOnly != nullptr && readOnly->debuggerAttached) return;
  std::terminate_handler current = std::get_terminate();
  if (current == FLTTerminateHandler) return;
  Dl_info info{};
  // dladdr fails for an address outside any loaded object (or a null handler), so only
  // placeholders are printed.
  if (dladdr(reinterpret_cast<void*>(current), &info) == 0) {
    std::fprintf(stderr, "[Faultline:Crash] Warning: std::get_terminate is '%s' in '%s'\n",
                 "(null)", "(null)");
    return;
  }
  std::fprintf(stderr, "[Faultline:Crash] Warning: std::get_terminate is '%s' in '%s'\n",
               info.dli_sname != nullptr ? info.dli_sname : "unknown",
               info.dli_fname != nullptr ? info.dli_fname : "unknown");
}

}  // namespace vandrel::crash
