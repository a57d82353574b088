#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The daemon's end of its channel to the helper (common/daemon_report.h):
// it tells the helper each change of the connection's health, answers the
// helper's "are you there" on a thread of its own, and notices when the
// helper ends. A daemon whose helper has ended keeps serving, keeps a spare
// channel for the next helper (kAdoptFd), and when none takes it over
// within the orphan limit, says so once (the daemon then puts back what it
// set and ends: nothing would be left to clear after it or to tell the
// application that the connection failed).
namespace vandrel::helper {

class HelperLink {
 public:
  struct Options {
    // The channel as the helper handed it over; -1 when no helper started
    // the daemon (then nothing runs and nothing is ever said).
    int fd = -1;
    // Whether reserveSpare() kept kAdoptFd: only then can a new helper take
    // the daemon over.
    bool spareKept = false;
    std::chrono::milliseconds orphanLimit = std::chrono::seconds(30);
    // No helper for orphanLimit: once, on the link's thread.
    std::function<void()> orphaned;
    std::function<void(std::string_view)> log;
  };

  explicit HelperLink(Options options);
  // Ends the thread.
  ~HelperLink();
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  // Keeps the descriptor kAdoptFd for the spare channel: call it before the
  // process opens anything, so that no file of its own lands there. False
  // when it was taken already.
  static bool reserveSpare();
  void start();
  // Tells the helper a change (an encoded health report), never waiting;
  // a new helper is told the latest one when it takes the daemon over.
  void report(std::string packet);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vandrel::helper
