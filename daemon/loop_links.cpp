/*
 * Carries each taken connection together with the one made for it on a single event loop, splicing
 * bytes both ways through a SplicePair that draws on the links' shared pipe pool. LoopLinks owns
 * every link under an id. Callbacks and deferred work keep only that id and look the link up
 * again, so a link that has ended in the meantime is skipped. A link ends by removing itself from
 * the table, which destroys it.
 */
#include "daemon/loop_links.h"

#include <sys/epoll.h>
#include <sys/socket.h>

namespace vandrel::daemon {

LoopLink::LoopLink(LoopLinks& links, platform::UniqueFd near)
    : links_(links), near_(std::move(near)) {}

LoopLink::~LoopLink() {
  // far_ goes first, and each descriptor is unwatched before it is closed.
  for (auto* fd : {&far_, &near_}) {
    loop().unwatch(fd->get(), /*closing=*/true);
    fd->reset();
  }
}

EventLoop& LoopLink::loop() const { return links_.loop(); }

void LoopLink::carry(bool farAnswersFirst) {
  pair_ = std::make_unique<SplicePair>(near_.get(), far_.get(), &links_.pipes());
  if (!pair_->open()) {
    end(true);
    return;
  }
  if (farAnswersFirst) pair_->hold(far_.get());
  const std::uint64_t id = id_;
  LoopLinks& links = links_;
  // The callback captures the table and the id, never `this`: an event for a destroyed link finds
  // nothing.
  const auto watchFor = [&](int fd) {
    return loop().watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                        [&links, id, fd](std::uint32_t events) {
                          if (LoopLink* link = links.find(id)) link->handle(fd, events);
                        });
  };
  if (!watchFor(near_.get()) || !watchFor(far_.get())) {
    end(true);
    return;
  }
  carried(pair_->pump());
}

void LoopLink::handle(int fd, std::uint32_t events) {
  if (fd == far_.get() && pair_->holds(fd)) {
    const std::uint64_t id = id_;
    LoopLinks& links = links_;
    // farReady may end and destroy this link, so the id and table are copied first and nothing
    // after this checks a member before find().
    farReady();
    // It may have ended the link.
    if (!links.find(id)) return;
  }
  carried(pair_->ready(fd, events));
}

void LoopLink::releaseFar() { pair_->release(); }

void LoopLink::carried(SplicePair::Progress progress) {
  switch (progress) {
    case SplicePair::Progress::Carrying:
      return;
    case SplicePair::Progress::More: {
      LoopLinks& links = links_;
      const std::uint64_t id = id_;
      // The next pump runs from the loop's deferred queue; the link is found again by id in case
      // it ended first.
      loop().defer([&links, id] {
        if (LoopLink* link = links.find(id)) link->carried(link->pair_->pump());
      });
      return;
    }
    case SplicePair::Progress::Finished:
      end(false);
      return;
    case SplicePair::Progress::Broken:
      end(true);
      return;
  }
}

void LoopLink::end(bool broken) {
  if (broken) {
    if (near_) abortConnection(near_.get());
    if (far_) abortConnection(far_.get());
  }
  links_.remove(id_);
}

LoopLinks::~LoopLinks() { links_.clear(); }

LoopLink* LoopLinks::find(std::uint64_t id) const {
  const auto found = links_.find(id);
  return found == links_.end() ? nullptr : found->second.get();
}

void LoopLinks::remove(std::uint64_t id) {
  // Out of the table before it is destroyed: its destructor may look.
  const auto found = links_.find(id);
  if (found == links_.end()) return;
  // The link is erased first and destroyed only when `link` leaves scope, so its destructor no
  // longer finds itself.
  auto link = std::move(found->second);
  links_.erase(found);
}

void LoopLinks::endAll() {
  for (auto& [id, link] : links_) {
    for (const auto* fd : {&link->near_, &link->far_}) {
      if (*fd) ::shutdown(fd->get(), SHUT_RDWR);
    }
  }
  // links_ is emptied before any link is destroyed, so a lookup during destruction sees no links.
  auto ended = std::move(links_);
  links_.clear();
  ended.clear();
}

}  // namespace vandrel::daemon
