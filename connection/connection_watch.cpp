/*
 * Implements the one-shot connection watch over a connection of its own to the helper. start
 * connects, checks that the peer runs as the helper's uid, sends one WatchConnection request with
 * id 1, and keeps the connection in a shared State. State holds the callback under a mutex, and
 * fail() takes it out, so whichever comes first runs it and later events run nothing: the helper's
 * reply, an error from the connection, or a failure during start. The connection's handlers hold
 * only a weak pointer to State. The destructor clears the callback and closes the connection
 * outside the lock.
 */
#include "connection/connection_watch.h"

#include <mutex>

#include "connection/helper_wire.h"
#include "platform/ipc.h"

namespace vandrel::connection {

namespace ipc = platform::ipc;
using helper::ConnectionFailureCause;

// The answer is handed on once; after the watch is ended, never.
struct ConnectionWatch::State {
  std::mutex mutex;
  std::function<void(ConnectionFailure)> onFailed;  // empty once used or ended
  std::unique_ptr<ipc::Connection> connection;

  void fail(ConnectionFailure failure) {
    std::function<void(ConnectionFailure)> answer;
    {
      std::lock_guard lock(mutex);
      // The callback is taken out under the lock but called after it is released. The callback may
      // destroy the watch, and the destructor takes this same non-recursive mutex, so calling it
      // under the lock would deadlock.
      answer = std::exchange(onFailed, nullptr);
    }
    if (answer) answer(std::move(failure));
  }

  // Any message ends the watch. A ConnectionFailed reply passes on the helper's cause and reason.
  // An Error reply, or a payload that does not decode, becomes cause Unknown.
  void onMessage(const ipc::Message& message) {
    const auto reply = helper_wire::decodeReply(message.payload);
    if (reply && reply->result == helper_wire::Reply::Result::ConnectionFailed) {
      fail({static_cast<ConnectionFailureCause>(reply->failureCause), reply->failureReason});
    } else if (reply && reply->result == helper_wire::Reply::Result::Error) {
      fail({ConnectionFailureCause::Unknown,
            "the helper does not watch the connection: " + reply->errorMessage});
    } else {
      fail({ConnectionFailureCause::Unknown, "the helper's answer to the watch was no answer"});
    }
  }
};

std::unique_ptr<ConnectionWatch> ConnectionWatch::start(
    const std::string& socketPath, uid_t helperUid,
    std::function<void(ConnectionFailure)> onFailed) {
  auto state = std::make_shared<State>();
  state->onFailed = std::move(onFailed);
  // State owns the connection and the connection owns these handlers, so capturing State strongly
  // would form a cycle. With a weak pointer, a handler that runs after the watch is gone does
  // nothing.
  std::weak_ptr<State> weak = state;
  auto connection = ipc::Connection::connect(
      socketPath, {[weak](ipc::Message message) {
                     if (auto held = weak.lock()) held->onMessage(message);
                   },
                   [weak](const platform::Error& error) {
                     if (auto held = weak.lock()) {
                       held->fail({ConnectionFailureCause::Unknown,
                                   "the watch of the connection ended: " + error.message});
                     }
                   }});
  // The handle exists before any check, so the caller receives a watch even when start fails. In
  // that case onFailed has already run on the caller's thread.
  std::unique_ptr<ConnectionWatch> watch(new ConnectionWatch(state));
  if (!connection.ok()) {
    state->fail({ConnectionFailureCause::Unknown,
                 "the connection cannot be watched: " + connection.error().message});
    return watch;
  }
  // A socket served by any uid other than the helper's is closed and reported as a failure instead
  // of being watched.
  if (connection.value()->peer().uid != helperUid) {
    connection.value()->close();
    state->fail({ConnectionFailureCause::Unknown,
                 "the connection cannot be watched: the helper runs as uid " +
                     std::to_string(connection.value()->peer().uid)});
    return watch;
  }
  const auto payload = helper_wire::encodeRequest(1, helper_wire::WatchConnection{});
  // A request that cannot be encoded becomes an error with the domain "vandrel.ipc", so it goes
  // through the same close-and-fail branch as a failed send.
  auto sent = payload ? connection.value()->send(*payload)
                      : platform::Result<void>(platform::Error{"vandrel.ipc", 0, "no request"});
  if (!sent.ok()) {
    connection.value()->close();
    state->fail({ConnectionFailureCause::Unknown,
                 "the connection cannot be watched: " + sent.error().message});
  }
  // The connection is stored under the mutex that the destructor takes to move it out. A
  // connection closed after a failed send is still stored and released there.
  std::lock_guard lock(state->mutex);
  state->connection = std::move(connection).value();
  return watch;
}

ConnectionWatch::ConnectionWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

ConnectionWatch::~ConnectionWatch() {
  std::unique_ptr<ipc::Connection> connection;
  {
    std::lock_guard lock(state_->mutex);
    // Clearing the callback first means a reply that arrives while the connection is closing runs
    // nothing.
    state_->onFailed = nullptr;
    // The connection is moved out so that closing it, which joins the reader, happens outside the
    // lock; the reader's fail() takes that lock and would otherwise wait on this thread forever.
    connection = std::move(state_->connection);
  }
  // Joins its reader, which may be handing on an answer right now (not
  // when the answer itself ends the watch: the reader is then this thread).
  connection.reset();
}

}  // namespace vandrel::connection
