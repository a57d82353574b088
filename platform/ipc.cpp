/*
 * frameHeader writes a frame length as four big-endian bytes. PendingReply is a mutex-guarded
 * state machine that moves from Waiting to Settled to Taken, or to Cancelled. settle() writes an
 * eventfd so the server can poll for the reply.
 */
#include "platform/ipc.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/check.h"

namespace vandrel::platform::ipc {

// For example, a size of 258 gives the bytes 0, 0, 1, 2.
std::array<char, kFrameHeaderSize> frameHeader(std::uint32_t size) {
  return {static_cast<char>((size >> 24) & 0xff), static_cast<char>((size >> 16) & 0xff),
          static_cast<char>((size >> 8) & 0xff), static_cast<char>(size & 0xff)};
}

std::shared_ptr<PendingReply> PendingReply::make() {
  std::shared_ptr<PendingReply> pending(new PendingReply);
  pending->ready_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  VANDREL_CHECK(pending->ready_.valid(), "PendingReply: eventfd failed");
  return pending;
}

bool PendingReply::settle(Message reply) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Waiting) return false;
    state_ = State::Settled;
    reply_ = std::move(reply);
  }
  const std::uint64_t one = 1;
  (void)!::write(ready_.get(), &one, sizeof(one));
  return true;
}

bool PendingReply::cancelled() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Cancelled;
}

std::optional<Message> PendingReply::take() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Settled) return std::nullopt;
  state_ = State::Taken;
  return std::exchange(reply_, std::nullopt);
}

void PendingReply::cancel() {
  std::optional<Message> dropped;  // its descriptors close after the lock
  std::lock_guard lock(mutex_);
  // A Taken reply has already left with take(), so it stays Taken and is not marked cancelled.
  if (state_ == State::Waiting || state_ == State::Settled) {
    state_ = State::Cancelled;
    dropped = std::exchange(reply_, std::nullopt);
  }
}

}  // namespace vandrel::platform::ipc
