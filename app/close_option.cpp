/*
 * Keeps the close choice in one process-wide atomic, reads it from the defaults (anything outside
 * 0 to 2 falling back to asking) and writes it back, reloading the stored value when the write
 * fails.
 */
#include "app/close_option.h"

#include <atomic>

#include "platform/defaults.h"

namespace vandrel::app {
namespace {

std::atomic<std::uint8_t> gCloseOption{kCloseOptionAsk};

}  // namespace

std::uint8_t closeOption() { return gCloseOption.load(); }

void setCloseOption(std::uint8_t option) { gCloseOption.store(option); }

std::uint8_t readCloseOption(const platform::Defaults& defaults) {
  const auto stored = defaults.getInt(kCloseOptionKey);
  // Values above 2 read as 0 (negative ones too): the choice is asked again
  // rather than guessed.
  if (!stored || *stored < kCloseOptionAsk || *stored > kCloseOptionKeepRunning) {
    return kCloseOptionAsk;
  }
  // The range check above means only 0, 1 or 2 reach this cast, so nothing is truncated.
  return static_cast<std::uint8_t>(*stored);
}

void loadCloseOption(const platform::Defaults& defaults) {
  setCloseOption(readCloseOption(defaults));
}

platform::Result<void> storeCloseOption(platform::Defaults& defaults) {
  platform::Result<void> stored =
      defaults.store(kCloseOptionKey, static_cast<std::int64_t>(closeOption()));
  if (!stored.ok()) loadCloseOption(defaults);
  return stored;
}

}  // namespace vandrel::app
