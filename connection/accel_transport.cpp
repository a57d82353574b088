/*
 * Builds the transport for calls to the daemon: loads the gRPC module once with dlopen, wraps the
 * transport it makes in a CheckedTransport, and has every connection opened through
 * connectToDaemon, which checks who owns the far end and turns each failure into readable text.
 * makeAccelTransport creates the wrapper first, because the module receives the wrapper's address
 * as the context for its connect callback. Only after that is the module's transport attached as
 * the wrapper's inner transport.
 */
#include "connection/accel_transport.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/loopback_tcp.h"

namespace vandrel::connection {
namespace {

// The error domain of every error built in this file.
constexpr std::string_view kTransportErrorDomain = "AccelTransport";

struct Loaded {
  MakeAccelTransportFunction make = nullptr;
  std::string error;
};

// Loaded once and kept: the gRPC library's threads outlive any caller.
// Local scope: its dependencies stay out of the program's symbol lookups.
const Loaded& module() {
  // A function-local static is initialised once, even when the first calls race. A failed load is
  // cached as well, so it is never retried in this process.
  static const Loaded loaded = [] {
    Loaded result;
    // The bundle's executable: Contents/MacOS/../Frameworks. Any other
    // program: its run path.
    void* handle = nullptr;
    std::error_code error;
    // If the link cannot be read, the bundle path is skipped and only the run-path lookup below is
    // tried.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
      const std::filesystem::path beside =
          exe.parent_path().parent_path() / "Frameworks" / kAccelTransportModule;
      if (std::filesystem::exists(beside, error)) {
        handle = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
      }
    }
    // This also runs when the file beside the executable exists but fails to load.
    if (handle == nullptr) handle = ::dlopen(kAccelTransportModule, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      result.error = why != nullptr ? why : "dlopen failed";
      return result;
    }
    result.make = reinterpret_cast<MakeAccelTransportFunction>(
        ::dlsym(handle, kMakeAccelTransportSymbol));
    if (result.make == nullptr) result.error = std::string(kMakeAccelTransportSymbol) + " missing";
    return result;
  }();
  return loaded;
}

// The module's transport with what its connections are checked against;
// the checks outlive the module's transport, which calls them.
class CheckedTransport final : public AccelTransport {
 public:
  CheckedTransport(std::string address, AccelConnectOptions options)
      : address_(std::move(address)), options_(options) {}

  // Must be called before any call(), which dereferences inner_ without checking it.
  void attach(std::unique_ptr<AccelTransport> inner) { inner_ = std::move(inner); }

  Reply call(const std::string& method, const std::string& request,
             std::optional<std::chrono::system_clock::time_point> deadline) override {
    return inner_->call(method, request, deadline);
  }

  // Has the signature of AccelTransportOptions::connect. A long message is cut to fit: with
  // errorSize 8 and a 20-byte message, 7 bytes and a terminator are written. With errorSize 0,
  // nothing is written.
  static int connect(void* context, char* error, std::size_t errorSize) {
    const auto* self = static_cast<const CheckedTransport*>(context);
    auto fd = connectToDaemon(self->address_, self->options_);
    if (fd.ok()) return fd.value();
    if (errorSize == 0) return -1;
    const std::string& text = fd.error().message;
    const std::size_t size = std::min(text.size(), errorSize - 1);
    std::memcpy(error, text.data(), size);
    error[size] = '\0';
    return -1;
  }

 private:
  const std::string address_;
  const AccelConnectOptions options_;
  std::unique_ptr<AccelTransport> inner_;  // last: its calls use the above
};

}  // namespace

platform::Result<int> connectToDaemon(const std::string& address,
                                      const AccelConnectOptions& options) {
  const auto end = platform::parseTcpEndpoint(address);
  if (!end) {
    return platform::Error{std::string(kTransportErrorDomain), EINVAL,
                           "the daemon address \"" + address + "\" is no address and port"};
  }
  auto fd = platform::connectToOwner(*end, options.expectedOwner, options.acceptTimeout);
  // release() hands ownership of the descriptor to the caller, so the guard does not close it.
  if (fd.ok()) return fd.value().release();
  const auto& error = fd.error();
  if (error.code == platform::kWrongOwner) {
    return platform::Error{std::string(kTransportErrorDomain), error.code,
                           std::string(kPortHeldByAnotherProgram)};
  }
  // Taken, then closed before we could look: the daemon refusing us.
  if (error.code == ENOTCONN || error.code == ENOENT) {
    return platform::Error{std::string(kTransportErrorDomain), error.code,
                           daemonRefusedText(::getuid())};
  }
  if (error.code == ETIMEDOUT) {
    // duration_cast truncates toward zero, so 5000 ms reads "5 s" and 1500 ms reads "1 s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.acceptTimeout);
    return platform::Error{std::string(kTransportErrorDomain), error.code,
                           "the daemon's port is open, but no daemon took the connection within " +
                               std::to_string(seconds.count()) + " s"};
  }
  // Other errors are passed on unchanged, with their own domain and text.
  return error;
}

platform::Result<std::unique_ptr<AccelTransport>> makeAccelTransport(
    const std::string& address, const AccelConnectOptions& options) {
  const Loaded& loaded = module();
  if (loaded.make == nullptr) {
    return platform::Error{std::string(kTransportErrorDomain), 1,
                           "the daemon client cannot be loaded: " + loaded.error};
  }
  // Created before the module's transport, so the context pointer given to it already points at a
  // live object.
  auto checked = std::make_unique<CheckedTransport>(address, options);
  const AccelTransportOptions moduleOptions{&CheckedTransport::connect, checked.get()};
  checked->attach(std::unique_ptr<AccelTransport>(loaded.make(address.c_str(), &moduleOptions)));
  return std::unique_ptr<AccelTransport>(std::move(checked));
}

}  // namespace vandrel::connection
