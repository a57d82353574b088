// A program with one planted race of our own and hand-overs through Qt that
// are not races, for the ThreadSanitizer guard test. Built only in the
// ThreadSanitizer tree; it runs with that tree's suppressions, so a
// suppression that hides our own code shows here as a silent race.
//
//   tsan_guard_child qthread-race       two of our functions write one field,
//                                       one of them on a QThread: reported
//   tsan_guard_child grpc-handler-race  our code in an RPC handler, on a
//                                       gRPC thread, and our code on the
//                                       main thread write one field: reported
//   tsan_guard_child grpc-status-race   a thread keeps the text of a call the
//                                       server refused while the main thread
//                                       reads it: reported
//   tsan_guard_child grpc-status-hand-over
//                                       threads make calls the server refuses
//                                       and read the status text each gets:
//                                       not reported
//   tsan_guard_child string-race        a thread gives a string of ours a new
//                                       text while the main thread reads it:
//                                       reported
//   tsan_guard_child grpc-string-hand-over
//                                       threads make calls that end as the
//                                       server closes; gRPC copies its own
//                                       strings between its threads: not
//                                       reported
//   tsan_guard_child main-queue-hand-over
//   tsan_guard_child posted-event-hand-over
//                                       a QThread fills an object and gives
//                                       it to the main thread through the
//                                       main queue bound to Qt's loop, or a
//                                       posted event: not reported
//   tsan_guard_child loader-thread-locals
//                                       threads that a loaded module's
//                                       thread-local was given to end
//                                       together: not reported
//   tsan_guard_child http-engine-at-exit
//                                       the HTTP engine's thread is in a TLS
//                                       handshake as the program exits:
//                                       not reported
//   tsan_guard_child http-engine-exit-while-loading
//                                       the program exits while the HTTP
//                                       engine's thread still sets up the
//                                       libraries it has just loaded: not
//                                       reported

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <grpcpp/grpcpp.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qt_main_queue.h"
#include "platform/dispatch.h"
#include "platform/hand_over.h"
#include "platform/http.h"
#include "proto/accel.grpc.pb.h"
#include "tests/support/daemon_standin.h"

// Every member of std::string made here, as many of our programs happen to
// make some, so that gRPC's calls would reach this program's instrumented
// copies if the program exported them.
template class std::basic_string<char>;

namespace {

struct Status {
  int connectCount = 0;
};

// Out of line, so the report names both functions.
__attribute__((noinline)) void countConnectOnWorker(Status& status) { status.connectCount += 1; }
__attribute__((noinline)) void countConnectOnMain(Status& status) { status.connectCount += 2; }

int plantedRace() {
  Status status;
  std::unique_ptr<QThread> worker(QThread::create([&status] { countConnectOnWorker(status); }));
  worker->start();
  // Nothing orders this write against the worker's: whichever comes second
  // is the race, before the join below orders them.
  countConnectOnMain(status);
  worker->wait();
  std::printf("count %d\n", status.connectCount);
  return 0;
}

__attribute__((noinline)) void countCallInHandler(Status& status) { status.connectCount += 1; }

int handlerRace() {
  Status status;
  vandrel::test_support::DaemonStandin::Options options;
  options.onCall = [&status](const vandrel::test_support::DaemonCall&) {
    countCallInHandler(status);
  };
  vandrel::test_support::DaemonStandin daemon(options);
  if (!daemon.start().ok()) return 3;
  std::thread client([address = daemon.address()] {
    auto stub = accel::Accel::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    accel::SSRsp response;
    (void)stub->StopSS(&context, accel::StopSSReq(), &response);
  });
  // The call's only order against this thread runs through gRPC and the
  // socket, which say nothing about this field.
  countConnectOnMain(status);
  client.join();
  daemon.stop();
  std::printf("count %d\n", status.connectCount);
  return 0;
}

// A call that the server refuses, its request over the server's 4 MB
// limit: the refusal's text comes back in the status, through gRPC's
// transport thread and its completion queue.
grpc::Status refusedCall(accel::Accel::Stub& stub) {
  grpc::ClientContext context;
  accel::SetSystemProxyReq request;
  request.add_domains(std::string(5 << 20, 'a'));
  accel::SystemProxyRsp response;
  return stub.SetSystemProxy(&context, request, &response);
}

struct Refusal {
  std::string text;
};

__attribute__((noinline)) void keepRefusalOnCaller(Refusal& refusal, const grpc::Status& status) {
  refusal.text = status.error_message();
}
__attribute__((noinline)) std::size_t readRefusalOnMain(const Refusal& refusal) {
  return refusal.text.size();
}

int statusRace() {
  vandrel::test_support::DaemonStandin daemon;
  if (!daemon.start().ok()) return 3;
  auto stub = accel::Accel::NewStub(
      grpc::CreateChannel(daemon.address(), grpc::InsecureChannelCredentials()));
  Refusal refusal;
  std::thread caller([&] { keepRefusalOnCaller(refusal, refusedCall(*stub)); });
  // Nothing orders this read against the caller's write.
  const std::size_t seen = readRefusalOnMain(refusal);
  caller.join();
  daemon.stop();
  std::printf("seen %zu, kept %zu\n", seen, refusal.text.size());
  return 0;
}

int statusHandOver() {
  vandrel::test_support::DaemonStandin daemon;
  if (!daemon.start().ok()) return 3;
  auto stub = accel::Accel::NewStub(
      grpc::CreateChannel(daemon.address(), grpc::InsecureChannelCredentials()));
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int call = 0; call < 3; ++call) {
        const grpc::Status status = refusedCall(*stub);
        if (status.error_message().find("larger than max") != std::string::npos) ++refused;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  daemon.stop();
  std::printf("refused %d\n", refused.load());
  return refused == 12 ? 0 : 1;
}

// A listener on a free port of 127.0.0.1, and that port; -1 if none.
int loopbackListener(int backlog, std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

struct Label {
  std::string text = "idle";
};

__attribute__((noinline)) void nameLineOnWorker(Label& label, const std::string& name) {
  label.text = name;
}
__attribute__((noinline)) std::string readLabelOnMain(const Label& label) { return label.text; }

// Our own strings still run this program's copies of std::string's code,
// which the sanitizer watches.
int stringRace() {
  Label label;
  const std::string name(40, 't');  // past the inline buffer: allocated and copied
  std::thread worker([&] { nameLineOnWorker(label, name); });
  // Nothing orders this read against the worker's assignment.
  const std::string seen = readLabelOnMain(label);
  worker.join();
  std::printf("seen %zu\n", seen.size());
  return 0;
}

// Calls on eight threads at once, each on a channel of its own to a server
// that reads the call and closes without an answer: gRPC's threads, and the
// other callers' threads doing gRPC's work, copy strings that the caller's
// thread made as its call started.
int stringHandOver() {
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int round = 0; round < 4; ++round) {
        std::uint16_t port = 0;
        const int listener = loopbackListener(1, port);
        if (listener < 0) return;
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials());
        std::thread caller([&] {
          auto stub = accel::Accel::NewStub(channel);
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
          accel::SSRsp response;
          if (!stub->StopSS(&context, accel::StopSSReq(), &response).ok()) ++failed;
        });
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        for (;;) {
          pollfd ready{fd, POLLIN, 0};
          if (::poll(&ready, 1, 300) != 1) break;
          char buffer[4096];
          if (::read(fd, buffer, sizeof(buffer)) <= 0) break;
        }
        ::close(fd);
        ::close(listener);
        caller.join();
      }
    });
  }
  for (auto& caller : callers) caller.join();
  std::printf("failed %d\n", failed.load());
  return failed == 32 ? 0 : 1;
}

struct Reply {
  int code = 0;
  char text[32] = {};
};

// Fills a reply on a QThread, as a worker does with what it fetched.
Reply* fetchReply() {
  auto* reply = new Reply;
  reply->code = 200;
  std::strcpy(reply->text, "ok");
  return reply;
}

int finishOnMain(QCoreApplication& app, QThread& worker, const int& seen) {
  worker.start();
  app.exec();
  worker.wait();
  std::printf("seen %d\n", seen);
  return seen == 202 ? 0 : 1;
}

// The worker posts a job holding the reply to the main queue, which the
// Qt loop drains.
int mainQueueHandOver(QCoreApplication& app) {
  vandrel::app::bindMainQueueToQt();
  int seen = -1;
  std::unique_ptr<QThread> worker(QThread::create([&seen] {
    Reply* reply = fetchReply();
    vandrel::platform::mainQueue().async([reply, &seen] {
      seen = reply->code + static_cast<int>(std::strlen(reply->text));
      delete reply;
      QCoreApplication::quit();
    });
  }));
  return finishOnMain(app, *worker, seen);
}

// The worker posts an event holding the reply; Qt queues it under locks
// the sanitizer does not see.
class ReplyEvent final : public QEvent {
 public:
  static inline const QEvent::Type kType = static_cast<QEvent::Type>(QEvent::registerEventType());
  explicit ReplyEvent(Reply* reply) : QEvent(kType), reply_(reply) {}
  std::unique_ptr<Reply> reply_;
};

class ReplyReader final : public QObject {
 public:
  int seen = -1;
  bool event(QEvent* event) override {
    // Before the first look at it: a posted event comes from any thread.
    vandrel::platform::handOverAcquire(event);
    if (event->type() != ReplyEvent::kType) return QObject::event(event);
    const Reply& reply = *static_cast<ReplyEvent*>(event)->reply_;
    seen = reply.code + static_cast<int>(std::strlen(reply.text));
    QCoreApplication::quit();
    return true;
  }
};

int postedEventHandOver(QCoreApplication& app) {
  ReplyReader reader;
  std::unique_ptr<QThread> worker(QThread::create([&reader] {
    auto* event = new ReplyEvent(fetchReply());
    vandrel::platform::handOverRelease(event);
    QCoreApplication::postEvent(&reader, event);
  }));
  return finishOnMain(app, *worker, reader.seen);
}

// The C library keeps the stacks of ended threads, 40 MB of them, and frees
// the oldest ones' thread-local blocks in whichever thread ends next, under
// a lock of its own. Nothing here orders one worker against another: the
// counters are relaxed on purpose, so only the library's lock does.
constexpr int kLoaderWorkers = 8;
std::atomic<int> loaderWorkersReady{0};
std::atomic<pid_t> loaderWorkerIds[kLoaderWorkers];
long (*countCall)() = nullptr;

void* touchThreadLocalAndEnd(void* slot) {
  static_cast<std::atomic<pid_t>*>(slot)->store(::gettid(), std::memory_order_relaxed);
  countCall();
  loaderWorkersReady.fetch_add(1, std::memory_order_relaxed);
  // All alive at once, so that their stacks pile up when they end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loaderWorkersReady.load(std::memory_order_relaxed) < kLoaderWorkers &&
         std::chrono::steady_clock::now() < until) {
    ::sched_yield();
  }
  return nullptr;
}

int loaderThreadLocals() {
  void* module = ::dlopen(TSAN_GUARD_TLS_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 3;
  countCall = reinterpret_cast<long (*)()>(::dlsym(module, "vandrel_guard_count_call"));
  if (countCall == nullptr) return 3;
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Large stacks fill the library's cache of ended threads' stacks quickly.
  ::pthread_attr_setstacksize(&attributes, 16 << 20);
  for (int i = 0; i < kLoaderWorkers; ++i) {
    pthread_t thread;
    if (::pthread_create(&thread, &attributes, touchThreadLocalAndEnd, &loaderWorkerIds[i]) != 0) {
      return 3;
    }
  }
  ::pthread_attr_destroy(&attributes);
  // Detached: gone once the kernel no longer lists them, which is after the
  // library's clean-up on their way out.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const auto& id : loaderWorkerIds) {
    for (;;) {
      const pid_t tid = id.load(std::memory_order_relaxed);
      const std::string task = "/proc/self/task/" + std::to_string(tid);
      if (tid != 0 && ::access(task.c_str(), F_OK) != 0) break;
      if (std::chrono::steady_clock::now() > until) return 4;
      ::sched_yield();
    }
  }
  const int ready = loaderWorkersReady.load(std::memory_order_relaxed);
  std::printf("ready %d\n", ready);
  return ready == kLoaderWorkers ? 0 : 5;
}

// Waits (at most 20 s) until the engine's thread has loaded libcurl: a
// no-load open finds it only once the load is done.
bool libcurlLoaded() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) == nullptr) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::sched_yield();
  }
  return true;
}

// The engine's thread loads libcurl and the libraries it needs on its first
// turn, sets them up, and lives as long as the program: here it is in the
// middle of a TLS handshake with a listener that never answers when the
// program exits, where those libraries' exit handlers and destructors run
// on the main thread. Nothing else orders the two: the main thread waits
// for the load through the loader (a no-load open blocks until a load in
// progress is done) and for the handshake through the kernel.
int httpEngineAtExit() {
  std::uint16_t port = 0;
  const int listener = loopbackListener(4, port);
  if (listener < 0) return 3;
  auto* session = new vandrel::platform::HttpSession(vandrel::platform::HttpSessionConfig{});
  vandrel::platform::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  session->send(std::move(request), vandrel::platform::GlobalQueue::shared(),
                [](vandrel::platform::HttpResponse) {});
  pollfd connected{listener, POLLIN, 0};
  if (::poll(&connected, 1, 20000) != 1) return 4;
  if (!libcurlLoaded()) return 4;
  std::printf("handshake under way\n");
  return 0;
}

// The program exits as soon as the engine's thread has loaded libcurl and
// the libraries under it, while that thread still sets them up: the exit
// must wait for it before those libraries' exit handlers and destructors
// free what their set-up made on it.
int httpEngineExitWhileLoading() {
  auto* session = new vandrel::platform::HttpSession(vandrel::platform::HttpSessionConfig{});
  (void)session;
  return libcurlLoaded() ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "qthread-race") == 0) return plantedRace();
  if (argc == 2 && std::strcmp(argv[1], "main-queue-hand-over") == 0) return mainQueueHandOver(app);
  if (argc == 2 && std::strcmp(argv[1], "posted-event-hand-over") == 0) {
    return postedEventHandOver(app);
  }
  if (argc == 2 && std::strcmp(argv[1], "grpc-handler-race") == 0) return handlerRace();
  if (argc == 2 && std::strcmp(argv[1], "grpc-status-race") == 0) return statusRace();
  if (argc == 2 && std::strcmp(argv[1], "grpc-status-hand-over") == 0) return statusHandOver();
  if (argc == 2 && std::strcmp(argv[1], "string-race") == 0) return stringRace();
  if (argc == 2 && std::strcmp(argv[1], "grpc-string-hand-over") == 0) {
    return stringHandOver();
  }
  if (argc == 2 && std::strcmp(argv[1], "loader-thread-locals") == 0) return loaderThreadLocals();
  if (argc == 2 && std::strcmp(argv[1], "http-engine-at-exit") == 0) return httpEngineAtExit();
  if (argc == 2 && std::strcmp(argv[1], "http-engine-exit-while-loading") == 0) {
    return httpEngineExitWhileLoading();
  }
  std::fprintf(stderr,
               "usage: tsan_guard_child qthread-race|grpc-handler-race|grpc-status-race|"
               "grpc-status-hand-over|string-race|grpc-string-hand-over|main-queue-hand-over|"
               "posted-event-hand-over|loader-thread-locals|http-engine-at-exit|"
               "http-engine-exit-while-loading\n");
  return 2;
}
