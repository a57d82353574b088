#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "daemon/event_loop.h"
#include "daemon/tcp_splice.h"
#include "platform/file_io.h"

// The connections a data path carries on an event loop: each one taken
// (`near`) with the one made on its behalf (`far`), set up by the path's
// own steps and then carried both ways, spliced. All of it on the loop's
// thread.
namespace vandrel::daemon {

class LoopLinks;

class LoopLink {
 public:
  // Closes both connections (the far one first).
  virtual ~LoopLink();
  LoopLink(const LoopLink&) = delete;
  LoopLink& operator=(const LoopLink&) = delete;

  std::uint64_t id() const { return id_; }

 protected:
  LoopLink(LoopLinks& links, platform::UniqueFd near);

  // Carries `near_` and `far_` both ways from now on (both non-blocking,
  // neither watched any more by the caller); the link ends when both ways
  // have, or either breaks off. With `farAnswersFirst`, far_'s first bytes
  // are the link's own to read: each readiness of far_ goes to
  // farReady() until it calls releaseFar(), while the near side's bytes
  // already go to far_ (a server that answers a request need not be
  // waited for before what follows the request is sent).
  void carry(bool farAnswersFirst = false);
  virtual void farReady() {}
  void releaseFar();
  // Ends the link now: with `broken`, both connections are reset rather
  // than closed. The link is destroyed: the caller returns at once.
  void end(bool broken);

  EventLoop& loop() const;

  LoopLinks& links_;
  platform::UniqueFd near_;
  platform::UniqueFd far_;

 private:
  friend class LoopLinks;
  void carried(SplicePair::Progress progress);
  void handle(int fd, std::uint32_t events);

  std::uint64_t id_ = 0;
  std::unique_ptr<SplicePair> pair_;
};

class LoopLinks {
 public:
  explicit LoopLinks(EventLoop& loop) : loop_(loop) {}
  ~LoopLinks();

  template <typename T, typename... Args>
  T* add(Args&&... args) {
    auto link = std::unique_ptr<T>(new T(*this, std::forward<Args>(args)...));
    T* raw = link.get();
    raw->id_ = nextId_++;
    links_.emplace(raw->id_, std::move(link));
    return raw;
  }
  // The link, when it has not ended yet.
  LoopLink* find(std::uint64_t id) const;
  // Ends every link at once, both its connections shut down both ways.
  void endAll();
  std::size_t size() const { return links_.size(); }
  EventLoop& loop() const { return loop_; }
  PipePool& pipes() { return pipes_; }

 private:
  friend class LoopLink;
  void remove(std::uint64_t id);

  EventLoop& loop_;
  PipePool pipes_;  // before the links: their pairs give their pipes back
  std::unordered_map<std::uint64_t, std::unique_ptr<LoopLink>> links_;
  std::uint64_t nextId_ = 1;
};

}  // namespace vandrel::daemon
