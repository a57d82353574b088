// The line ping model over a fake ping manager: reading the region and line
// dictionaries, the cycle's pingers, the reply and stop bookkeeping, the
// stored ping times, the process-wide group and the hand-over.

#include "connection/qv_line_model.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/qv_connection_manager.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/notification_center.h"
#include "platform/promise.h"
#include "tests/connection/fake_line_ping_manager.h"
#include "tests/connection/file_replacements.h"
#include "tests/support/temp_home.h"

namespace vandrel::connection {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using core::qv_ConnectStatus;
using platform::Value;

Value::Dictionary lineDictionary(std::int64_t id, std::string address) {
  return Value::Dictionary{{"id", id},
                           {"name", "line " + std::to_string(id)},
                           {"location", "somewhere"},
                           {"ipaddr", std::move(address)}};
}

Value::Dictionary regionDictionary(std::string code, std::vector<Value::Dictionary> lines) {
  Value::Array array;
  for (auto& line : lines) array.emplace_back(std::move(line));
  return Value::Dictionary{
      {"code", code}, {"icon", code + ".png"}, {"name", "Region " + code}, {"lines", array}};
}

// Standard output, where every log line goes first, is a full pipe that
// nobody reads while this lives, as a console or a session log stuck on a
// slow disk would be: a log line's write waits. Then it is read to its end
// and standard output is back.
class BlockedStandardOutput {
 public:
  BlockedStandardOutput() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    EXPECT_GE(::dup2(pipe_[1], STDOUT_FILENO), 0);
    ::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (::write(STDOUT_FILENO, filler.data(), filler.size()) > 0) {
    }
    ::fcntl(STDOUT_FILENO, F_SETFL, 0);
  }
  ~BlockedStandardOutput() {
    std::thread reader([fd = pipe_[0]] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(pipe_[1]);
    reader.join();
    ::close(pipe_[0]);
  }
  BlockedStandardOutput(const BlockedStandardOutput&) = delete;
  BlockedStandardOutput& operator=(const BlockedStandardOutput&) = delete;

 private:
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
};

class LineModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = std::make_unique<qv_RegionModels>(fake_, connection_, defaults_, *scheduler_);
    // The object, not models_: a late hand-over may run while it is being
    // destroyed (its destructor waits for it), when models_ already reads
    // null.
    models_->setFinishPing([this, models = models_.get()] {
      std::vector<Value::Dictionary> regions;
      for (const auto& region : models->qv_vdr_models()) regions.push_back(region.toDictionary());
      std::lock_guard<std::mutex> lock(mutex_);
      handedOver_.push_back(std::move(regions));
    });
  }

  void TearDown() override {
    fake_->releaseStops();
    fake_->flush();
    // The model goes before the scheduler it sets timers on: a cycle's end
    // may still come from its lines, and the timers still due find the
    // model gone.
    models_.reset();
    scheduler_.reset();
    // A stop released above may have queued its report behind the flush;
    // it must be done before the settings and the connection it may read
    // go with the fixture.
    fake_->flush();
  }

  std::shared_ptr<qv_LineModel> line(Value::Dictionary dictionary) {
    auto made = qv_LineModel::init(dictionary, models_->environment());
    EXPECT_NE(made, nullptr);
    return made;
  }

  // Sets the regions and runs a cycle up to the end of its set-up.
  void startCycle(std::vector<Value::Dictionary> regions) {
    models_->setQv_vdr_models(models_->regionsFrom(regions));
    const int before = fake_->setupsDone();
    models_->pingAllLines();
    ASSERT_TRUE(eventually([&] { return fake_->setupsDone() > before; }, 5s, "set-up pass"));
  }

  std::shared_ptr<qv_LineModel> lineWithId(std::int64_t id) {
    for (const auto& region : models_->qv_vdr_models()) {
      for (const auto& l : region.qv_lines) {
        if (l->fields().qv_id == id) return l;
      }
    }
    ADD_FAILURE() << "no line " << id;
    return nullptr;
  }

  std::size_t handOvers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handedOver_.size();
  }
  std::vector<Value::Dictionary> lastHandOver() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handedOver_.empty() ? std::vector<Value::Dictionary>{} : handedOver_.back();
  }

  // Stops the cycle as its 1.4-second task does and waits for the hand-over.
  ::testing::AssertionResult finishCycle() {
    const std::size_t before = handOvers();
    clock_.advance(kCycleStopDelay);
    return eventually([&] { return handOvers() > before; }, 5s, "hand-over");
  }

  // Waits until the end of the turn has set its bound, due
  // kStopBookkeepingWait from now. A count of pending jobs cannot tell: the
  // job that ended the turn counts until the scheduler has handed it over,
  // which may come after the turn has asked for the stops.
  ::testing::AssertionResult boundSet() {
    const platform::TimePoint due = clock_.now() + kStopBookkeepingWait;
    return eventually([&] { return scheduler_->nextDueForTesting() == due; }, 5s, "the bound set");
  }

  // The settings write of the cycle, which comes after its hand-over.
  ::testing::AssertionResult saved() {
    if (models_->environment()->waitForSaves(5s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the figures not saved within 5 s";
  }

  // The line's figure as the cycle holds it in memory (the settings get it
  // after the hand-over).
  std::optional<double> taken(std::int64_t id) { return models_->environment()->pingTime(id); }

  std::optional<double> stored(std::int64_t id) {
    const auto dictionary = defaults_.getDictionary(kLineModelPingTimeDicKey);
    if (!dictionary) return std::nullopt;
    const auto it = dictionary->find(std::to_string(id));
    if (it == dictionary->end()) return std::nullopt;
    return it->second.asNumber();
  }

  test_support::TempHome home_;
  platform::Defaults defaults_{home_.configHome() / "standard.json"};
  platform::NotificationCenter notifications_;
  NoSystemVpnSource noVpn_;
  qv_ConnectionManager connection_{defaults_, notifications_, noVpn_};
  platform::ManualClock clock_;
  std::unique_ptr<platform::Scheduler> scheduler_ = std::make_unique<platform::Scheduler>(clock_);
  std::shared_ptr<FakeLinePingManager> fake_ = std::make_shared<FakeLinePingManager>();
  std::unique_ptr<qv_RegionModels> models_;
  std::mutex mutex_;
  std::vector<std::vector<Value::Dictionary>> handedOver_;
};

// ---- dictionaries ------------------------------------------------------------

TEST_F(LineModelTest, LineDictionariesNeedTheirRequiredKeysAndDefaultTheRest) {
  struct Case {
    const char* name;
    Value::Dictionary dictionary;
    bool valid;
  };
  const Value::Dictionary base = lineDictionary(7, "10.1.2.3");
  auto without = [&](const char* key) {
    Value::Dictionary d = base;
    d.erase(key);
    return d;
  };
  auto with = [&](const char* key, Value value) {
    Value::Dictionary d = base;
    d[key] = std::move(value);
    return d;
  };
  Value::Dictionary secondAddress = without("ipaddr");
  secondAddress["iPAddr"] = "10.9.9.9";
  const std::vector<Case> cases = {
      {"complete", base, true},
      {"no name", without("name"), false},
      {"no location", without("location"), false},
      {"no id", without("id"), false},
      {"id as text", with("id", "7"), false},
      {"id as 7.0", with("id", 7.0), true},
      {"id as 7.5", with("id", 7.5), false},
      {"name as number", with("name", 3), false},
      {"only iPAddr", secondAddress, true},
      {"no address", without("ipaddr"), false},
      {"ipaddr not text", with("ipaddr", 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv_LineModel::init(c.dictionary, models_->environment()) != nullptr, c.valid);
  }

  const auto defaulted = line(base)->fields();
  EXPECT_EQ(defaulted.qv_mode, "");
  EXPECT_EQ(defaulted.qv_detectPort, -1);
  EXPECT_FALSE(defaulted.qv_isPrivate);
  EXPECT_FALSE(defaulted.qv_load.has_value());
  EXPECT_EQ(line(secondAddress)->fields().qv_ipaddr, "10.9.9.9");
}

TEST_F(LineModelTest, LineDictionaryWrittenBackCarriesTruncatedFigures) {
  Value::Dictionary d = lineDictionary(7, "10.1.2.3");
  d["load"] = 42;
  d["mode"] = "fast";
  d["detectPort"] = 9000;
  d["private"] = true;
  auto l = line(d);
  const Value::Dictionary fresh = l->toDictionary();
  EXPECT_EQ(fresh.at("pingTime"), Value(999));
  EXPECT_EQ(fresh.at("packetLoss"), Value(999));
  EXPECT_EQ(fresh.at("load"), Value(42));
  EXPECT_EQ(fresh.at("private"), Value(true));
  EXPECT_EQ(fresh.at("protocol"), Value(""));
  EXPECT_EQ(fresh.at("detectPort"), Value(9000));
  EXPECT_EQ(fresh.size(), 11u);

  l->setQv_pingTime(25.9);
  l->update([](qv_LineModel::Fields& f) { f.qv_packetLoss = 1.0 / 3.0; });
  const Value::Dictionary measured = l->toDictionary();
  EXPECT_EQ(measured.at("pingTime"), Value(25));
  EXPECT_EQ(measured.at("packetLoss"), Value(0));

  d.erase("load");
  EXPECT_EQ(line(d)->toDictionary().count("load"), 0u);
}

TEST_F(LineModelTest, RegionDictionariesFallBackAndSkipInvalidEntries) {
  Value::Dictionary alternative{{"code", "jp"}, {"iconUrl", "jp.png"}, {"region", "Japan"}};
  Value::Array lines{Value(lineDictionary(1, "10.0.0.1")), Value("not a dictionary"),
                     Value(Value::Dictionary{{"id", 2}}), Value(lineDictionary(3, "10.0.0.3"))};
  alternative["lines"] = lines;
  const auto region = qv_RegionLinesModel::init(alternative, models_->environment());
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->qv_icon, "jp.png");
  EXPECT_EQ(region->qv_name, "Japan");
  ASSERT_EQ(region->qv_lines.size(), 2u);
  EXPECT_EQ(region->qv_lines[1]->fields().qv_id, 3);

  Value::Dictionary noLines{{"code", "us"}, {"icon", "us.png"}, {"name", "USA"}, {"lines", 5}};
  const auto empty = qv_RegionLinesModel::init(noLines, models_->environment());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->qv_lines.empty());
  EXPECT_EQ(empty->toDictionary().at("lines"), Value(Value::Array{}));

  std::vector<Value::Dictionary> list = {
      regionDictionary("a", {}),
      Value::Dictionary{{"icon", "x"}, {"name", "no code"}},
      Value::Dictionary{{"code", 5}, {"icon", "x"}, {"name", "code not text"}},
      regionDictionary("b", {}),
  };
  const auto regions = models_->regionsFrom(list);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].qv_code, "a");
  EXPECT_EQ(regions[1].qv_code, "b");
}

// ---- the cycle ---------------------------------------------------------------

TEST_F(LineModelTest, OnlyDottedDigitAddressesArePinged) {
  startCycle({regionDictionary("a", {lineDictionary(1, "10.1.2.3"), lineDictionary(2, "")}),
              regionDictionary("b", {lineDictionary(3, "host.example"),
                                     lineDictionary(4, "999.1.1.1234")})});
  EXPECT_EQ(fake_->addedHosts(), (std::vector<std::string>{"10.1.2.3", "999.1.1.1234"}));
  EXPECT_EQ(lineWithId(2)->qv_ping(), nullptr);
  EXPECT_EQ(lineWithId(3)->qv_ping(), nullptr);
  EXPECT_EQ(fake_->calls(),
            (std::vector<std::string>{"setTimeout", "setPingPeriod", "setEchoCount", "start"}));
  EXPECT_DOUBLE_EQ(fake_->timeout(), 1.0);
  EXPECT_DOUBLE_EQ(fake_->period(), 0.1);
  EXPECT_EQ(fake_->echoCount(), 3u);
}

TEST_F(LineModelTest, OneRegionIsNotPingedButTheCycleStillStartsAndHandsOver) {
  startCycle({regionDictionary("a", {lineDictionary(1, "10.1.2.3"), lineDictionary(2, "10.1.2.4")})});
  EXPECT_TRUE(fake_->added().empty());
  EXPECT_EQ(fake_->startCalls(), 1);
  clock_.advance(kCycleStopDelay - 1ms);
  EXPECT_EQ(handOvers(), 0u);
  EXPECT_TRUE(finishCycle());
  EXPECT_EQ(fake_->stopCalls(), 1);
  EXPECT_EQ(lastHandOver()[0].at("lines").asArray()->size(), 2u);
}

TEST_F(LineModelTest, MemoryPauseWithNoRegionsDoesNothingAtAll) {
  fake_->setMemoryPause(true);
  models_->pingAllLines();
  clock_.advance(10s);
  fake_->flush();
  EXPECT_EQ(fake_->setupCalls(), 0);
  EXPECT_EQ(handOvers(), 0u);
}

TEST_F(LineModelTest, RepliesAndATimeOutGiveTheirMeanAndLossRatio) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
              regionDictionary("b", {lineDictionary(8, "10.1.2.4")})});
  fake_->reply("10.1.2.3", 0.0204);
  fake_->reply("10.1.2.3", 0.0309);
  fake_->timeOut("10.1.2.3");
  ASSERT_TRUE(finishCycle());
  ASSERT_TRUE(saved());

  const auto fields = lineWithId(7)->fields();
  EXPECT_DOUBLE_EQ(fields.qv_newPingTime, 25.0);
  EXPECT_DOUBLE_EQ(fields.qv_packetLoss, 1.0 / 3.0);
  EXPECT_EQ(stored(7), 25.0);
  const Value::Dictionary handed = *lastHandOver()[0].at("lines").asArray()->at(0).asDictionary();
  EXPECT_EQ(handed.at("pingTime"), Value(25));
  EXPECT_EQ(handed.at("packetLoss"), Value(0));
}

TEST_F(LineModelTest, OnlyTimeOutsKeepTheStoredTimeAndTheLossRatio) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
              regionDictionary("b", {lineDictionary(8, "10.1.2.4")})});
  lineWithId(7)->setQv_pingTime(42.5);
  lineWithId(7)->update([](qv_LineModel::Fields& f) { f.qv_packetLoss = 0.5; });
  fake_->timeOut("10.1.2.3");
  fake_->timeOut("10.1.2.4");
  ASSERT_TRUE(finishCycle());
  ASSERT_TRUE(saved());

  EXPECT_EQ(stored(7), 42.5);
  EXPECT_DOUBLE_EQ(lineWithId(7)->fields().qv_packetLoss, 0.5);
  // Never measured: 999 is what gets stored for it.
  EXPECT_EQ(stored(8), 999.0);
  EXPECT_DOUBLE_EQ(lineWithId(8)->fields().qv_packetLoss, 999.0);
  EXPECT_DOUBLE_EQ(lineWithId(8)->qv_pingTime(), 999.0);
}

TEST_F(LineModelTest, AStoredZeroCountsAsNoTime) {
  defaults_.set(kLineModelPingTimeDicKey, Value::Dictionary{{"7", 0.0}, {"other", "kept"}});
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}), regionDictionary("b", {})});
  ASSERT_TRUE(finishCycle());
  ASSERT_TRUE(saved());
  EXPECT_EQ(stored(7), 999.0);
  EXPECT_EQ(defaults_.getDictionary(kLineModelPingTimeDicKey)->at("other"), Value("kept"));
}

TEST_F(LineModelTest, RepliesWhileATunnelIsUpOrComingUpAreNotCounted) {
  for (const qv_ConnectStatus status : {qv_ConnectStatus::qv_on, qv_ConnectStatus::qv_connecting}) {
    SCOPED_TRACE(static_cast<int>(status));
    connection_.setConnectStatus(qv_ConnectStatus::qv_off);
    startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}), regionDictionary("b", {})});
    connection_.setConnectStatus(status);
    fake_->reply("10.1.2.3", 0.010);
    // The reply stopped the line's pinger; the stop comes back through the
    // library's queue, records no time and leaves the group.
    ASSERT_TRUE(models_->linePingGroup().wait(5s)) << "the line never stopped";
    EXPECT_EQ(lineWithId(7)->qv_ping(), nullptr);
    EXPECT_EQ(lineWithId(7)->fields().qv_pingCount, 0);
    EXPECT_EQ(taken(7), 999.0);
  }
}

TEST_F(LineModelTest, RepliesWhileDisconnectingAreCounted) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}), regionDictionary("b", {})});
  connection_.setConnectStatus(qv_ConnectStatus::qv_disconnecting);
  fake_->reply("10.1.2.3", 0.010);
  EXPECT_EQ(lineWithId(7)->fields().qv_pingCount, 1);
}

TEST_F(LineModelTest, TheHandOverWaitsForTheStoppedLinesBookkeepingOnTheCyclesClock) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
              regionDictionary("b", {lineDictionary(8, "10.1.2.4")})});
  fake_->reply("10.1.2.3", 0.0204);
  fake_->reply("10.1.2.3", 0.0309);
  fake_->holdStops();
  clock_.advance(kCycleStopDelay);
  ASSERT_TRUE(eventually([&] { return fake_->stopCalls() == 1; }, 5s, "stop"));
  // Longer than the bound, in real time: a busy machine that holds the
  // bookkeeping up must not make the cycle hand over the previous figures.
  // The bound runs on the cycle's clock, which stands still here.
  EXPECT_FALSE(eventually([&] { return handOvers() > 0; }, kStopBookkeepingWait + 300ms))
      << "handed over before the stopped lines stored their figures";
  fake_->releaseStops();
  ASSERT_TRUE(eventually([&] { return handOvers() == 1; }, 5s, "hand-over"));
  const Value::Dictionary handed = *lastHandOver()[0].at("lines").asArray()->at(0).asDictionary();
  EXPECT_EQ(handed.at("pingTime"), Value(25)) << "the previous cycle's figure was handed over";
}

TEST_F(LineModelTest, TheHandOverNeverWaitsForTheSettingsWrite) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
              regionDictionary("b", {lineDictionary(8, "10.1.2.4")})});
  fake_->reply("10.1.2.3", 0.030);
  FileReplacements writes(defaults_.path());
  // The settings are written on this queue: held here as a disk that does
  // not answer holds the write.
  platform::Promise<bool> diskAnswers;
  models_->environment()->setPingQueue.async([diskAnswers] { (void)diskAnswers.wait(10s); });
  ASSERT_TRUE(finishCycle()) << "the hand-over waited for the settings write";
  const Value::Dictionary handed = *lastHandOver()[0].at("lines").asArray()->at(0).asDictionary();
  EXPECT_EQ(handed.at("pingTime"), Value(30));
  EXPECT_FALSE(stored(7).has_value());
  EXPECT_EQ(writes.count(), 0);

  diskAnswers.resolve(true);
  ASSERT_TRUE(saved());
  EXPECT_EQ(stored(7), 30.0);
  EXPECT_EQ(writes.count(), 1);
}

TEST_F(LineModelTest, ALateStopDelaysTheHandOverByTheBoundOnlyAndHandsOverAgain) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
              regionDictionary("b", {lineDictionary(8, "10.1.2.4")})});
  fake_->reply("10.1.2.3", 0.020);
  fake_->holdStops();
  clock_.advance(kCycleStopDelay);
  ASSERT_TRUE(eventually([&] { return fake_->stopCalls() == 1; }, 5s, "stop"));
  // The bound is timed from when the turn's end has set it.
  ASSERT_TRUE(boundSet());
  clock_.advance(kStopBookkeepingWait - 1ms);
  EXPECT_EQ(handOvers(), 0u);
  clock_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return handOvers() == 1; }, 5s, "hand-over"));
  // Handed over without the held line's figure; it comes with its stop.
  const Value::Dictionary handed = *lastHandOver()[0].at("lines").asArray()->at(0).asDictionary();
  EXPECT_EQ(handed.at("pingTime"), Value(999));
  ASSERT_TRUE(saved());
  EXPECT_FALSE(stored(7).has_value());
  FileReplacements writes(defaults_.path());
  fake_->releaseStops();
  ASSERT_TRUE(models_->linePingGroup().wait(5s));
  EXPECT_DOUBLE_EQ(lineWithId(7)->qv_pingTime(), 20.0);
  // Booked late, the figure is still this cycle's: handed over again and
  // saved now, not left for the next cycle.
  ASSERT_TRUE(eventually([&] { return handOvers() == 2; }, 5s, "second hand-over"));
  const Value::Dictionary late = *lastHandOver()[0].at("lines").asArray()->at(0).asDictionary();
  EXPECT_EQ(late.at("pingTime"), Value(20));
  ASSERT_TRUE(saved());
  EXPECT_EQ(stored(7), 20.0);
  EXPECT_EQ(writes.count(), 1);
}

TEST_F(LineModelTest, AHandOverAtTheBoundDoesNotWaitForItsLogLine) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
              regionDictionary("b", {lineDictionary(8, "10.1.2.4")})});
  fake_->holdStops();
  clock_.advance(kCycleStopDelay);
  ASSERT_TRUE(eventually([&] { return fake_->stopCalls() == 1; }, 5s, "stop"));
  ASSERT_TRUE(boundSet());
  ::testing::AssertionResult handedOver = ::testing::AssertionSuccess();
  ::testing::AssertionResult dropped = ::testing::AssertionSuccess();
  std::atomic<bool> gone{false};
  std::optional<std::thread> owner;
  {
    BlockedStandardOutput blocked;
    clock_.advance(kStopBookkeepingWait);
    handedOver = eventually([&] { return handOvers() == 1; }, 5s, "hand-over");
    // The turn's end says that it went on after the hand-over; that line
    // cannot be written yet. Dropping the model must not wait for it.
    owner.emplace([&] {
      models_.reset();
      gone = true;
    });
    dropped = eventually([&] { return gone.load(); }, 5s, "the model dropped");
  }
  owner->join();
  EXPECT_TRUE(handedOver) << "the hand-over waited for a log line";
  EXPECT_TRUE(dropped) << "the model's end waited for a log line";
}

TEST_F(LineModelTest, TheModelsEndDoesNotWaitForTheLogLineOfAFailedSave) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}), regionDictionary("b", {})});
  fake_->reply("10.1.2.3", 0.030);
  // The save is held until the settings file cannot be replaced: a
  // directory stands in its place.
  platform::Promise<bool> fileGone;
  models_->environment()->setPingQueue.async([fileGone] { (void)fileGone.wait(10s); });
  ASSERT_TRUE(finishCycle());
  std::filesystem::remove(defaults_.path());
  ASSERT_TRUE(std::filesystem::create_directory(defaults_.path()));
  std::atomic<bool> gone{false};
  std::optional<std::thread> owner;
  ::testing::AssertionResult dropped = ::testing::AssertionSuccess();
  {
    BlockedStandardOutput blocked;
    fileGone.resolve(true);
    owner.emplace([&] {
      models_.reset();
      gone = true;
    });
    dropped = eventually([&] { return gone.load(); }, 5s, "the model dropped");
  }
  owner->join();
  EXPECT_TRUE(dropped) << "the model's end waited for the log line of the failed save";
}

TEST_F(LineModelTest, ACycleOverManyLinesPingsThemAtOnceAndEndsWhenEveryLineIsDone) {
  // 11 regions of 100 lines: line id r*100+i+1 at 10.0.r.(i+1).
  std::vector<Value::Dictionary> regions;
  for (int r = 0; r < 11; ++r) {
    std::vector<Value::Dictionary> lines;
    for (int i = 0; i < 100; ++i) {
      lines.push_back(lineDictionary(r * 100 + i + 1,
                                     "10.0." + std::to_string(r) + "." + std::to_string(i + 1)));
    }
    regions.push_back(regionDictionary("r" + std::to_string(r), std::move(lines)));
  }
  const auto idOf = [](const std::string& host) {
    const auto third = host.find('.', 5);
    return std::stoi(host.substr(5, third - 5)) * 100 + std::stoi(host.substr(third + 1));
  };
  // Each line answers every request, after a time of its own.
  const auto msOf = [](std::int64_t id) { return static_cast<double>(id % 90 + 1); };
  FileReplacements writes(defaults_.path());
  startCycle(regions);
  EXPECT_EQ(fake_->setupCalls(), 1);
  EXPECT_EQ(fake_->mostSetUpAtOnce(), 1100);

  for (std::uint64_t request = 0; request < kCycleEchoCount; ++request) {
    // A line's figure is taken once its last request has its outcome.
    EXPECT_FALSE(taken(1).has_value());
    fake_->replyToTheRun([&](const std::string& host) { return (msOf(idOf(host)) + 0.4) / 1000; });
  }
  // The cycle's clock stands still: every line is done, so is the cycle.
  ASSERT_TRUE(eventually([&] { return handOvers() == 1; }, 5s, "hand-over"));
  EXPECT_EQ(fake_->stopCalls(), 1);
  const auto handed = lastHandOver();
  ASSERT_EQ(handed.size(), 11u);
  for (const auto& region : handed) {
    for (const Value& line : *region.at("lines").asArray()) {
      const std::int64_t id = *line.asDictionary()->at("id").asInt();
      SCOPED_TRACE(id);
      EXPECT_EQ(line.asDictionary()->at("pingTime"), Value(static_cast<std::int64_t>(msOf(id))));
    }
  }
  ASSERT_TRUE(saved());
  EXPECT_EQ(writes.count(), 1) << "one settings write for the whole cycle";
  for (std::int64_t id = 1; id <= 1100; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(stored(id), msOf(id));
  }
  EXPECT_TRUE(models_->linePingGroup().wait(0ms));
}

TEST_F(LineModelTest, ACycleWhoseLinesAreDoneHandsOverOnceItsRunHasStopped) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
              regionDictionary("b", {lineDictionary(8, "10.1.2.4")})});
  fake_->holdStops();
  for (std::uint64_t request = 0; request < kCycleEchoCount; ++request) {
    fake_->replyToTheRun([](const std::string&) { return 0.020; });
  }
  ASSERT_TRUE(eventually([&] { return fake_->stopCalls() == 1; }, 5s, "the run's stop"));
  // Every line is done, but the run still pings until its stop is made.
  EXPECT_FALSE(eventually([&] { return handOvers() > 0; }, 200ms)) << "handed over while pinging";
  fake_->releaseStops();
  ASSERT_TRUE(eventually([&] { return handOvers() == 1; }, 5s, "hand-over"));
  EXPECT_FALSE(fake_->isPinging());
}

// What a line's requests came to, one outcome a request unless a test
// repeats one, and what the line makes of them.
struct OutcomesCase {
  const char* name;
  // Replies (ms) and time-outs (-1), in order; "sequence" repeats the
  // request of that number instead of going on to the next.
  struct Outcome {
    double ms;
    std::optional<std::uint64_t> sequence;
  };
  std::vector<Outcome> outcomes;
  bool done;
  double pingTime;
  double packetLoss;
};

void PrintTo(const OutcomesCase& c, std::ostream* out) { *out << c.name; }

class LineOutcomesTest : public LineModelTest,
                         public ::testing::WithParamInterface<OutcomesCase> {};

TEST_P(LineOutcomesTest, ALineIsDoneOnceEachRequestHasItsFirstOutcome) {
  const OutcomesCase& c = GetParam();
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
              regionDictionary("b", {lineDictionary(8, "10.1.2.4")})});
  lineWithId(7)->setQv_pingTime(42.0);
  for (const auto& outcome : c.outcomes) {
    if (outcome.ms >= 0) {
      fake_->deliver("10.1.2.3", successAfter(outcome.ms / 1000), true, outcome.sequence);
    } else {
      fake_->deliver("10.1.2.3", timedOut(), false, outcome.sequence);
    }
  }
  fake_->flush();
  // Its stop comes back through the library's queue.
  EXPECT_EQ(eventually([&] { return lineWithId(7)->qv_ping() == nullptr; }, c.done ? 5s : 100ms),
            c.done)
      << "done before the cycle's end";
  // Line 8 never answers: the cycle runs to its end.
  EXPECT_EQ(handOvers(), 0u);
  ASSERT_TRUE(finishCycle());
  const auto fields = lineWithId(7)->fields();
  EXPECT_DOUBLE_EQ(fields.qv_newPingTime, c.pingTime);
  EXPECT_DOUBLE_EQ(taken(7).value_or(0), c.pingTime);
  EXPECT_DOUBLE_EQ(fields.qv_packetLoss, c.packetLoss);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineOutcomesTest,
    ::testing::Values(
        OutcomesCase{"ThreeReplies", {{20.4, {}}, {30.9, {}}, {10.2, {}}}, true, 20.0, 0.0},
        OutcomesCase{
            "TwoRepliesAndATimeOut", {{20.4, {}}, {-1, {}}, {30.9, {}}}, true, 25.0, 1.0 / 3},
        // Silent: every request timed out. The stored time stays, as does
        // the loss ratio of the last cycle that had a reply (none here).
        OutcomesCase{"OnlyTimeOuts", {{-1, {}}, {-1, {}}, {-1, {}}}, true, 42.0, 999.0},
        // A reply after its request timed out (within the grace) and a
        // second reply to one request count once.
        OutcomesCase{"LateAndRepeatedRepliesCountOnce",
                     {{-1, {}}, {15.0, 0}, {20.0, {}}, {90.0, 1}, {30.0, {}}},
                     true,
                     25.0,
                     1.0 / 3},
        // A request still without an outcome at the cycle's end was not
        // answered in time.
        OutcomesCase{"UnansweredAtTheEnd", {{20.0, {}}, {30.0, {}}}, false, 25.0, 1.0 / 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineModelTest, AFailedSetUpLeavesTheGroupAtOnce) {
  fake_->failSetupOf("10.1.2.4");
  std::atomic<bool> groupEmpty{false};
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
              regionDictionary("b", {lineDictionary(8, "10.1.2.4")})});
  EXPECT_EQ(lineWithId(8)->qv_ping(), nullptr);
  EXPECT_EQ(taken(8), 999.0);
  EXPECT_NE(lineWithId(7)->qv_ping(), nullptr);
  EXPECT_FALSE(models_->linePingGroup().wait(0ms));

  models_->linePingGroup().notify(platform::globalQueue(), [&] { groupEmpty = true; });
  ASSERT_TRUE(finishCycle());
  EXPECT_TRUE(eventually([&] { return groupEmpty.load(); }, 5s, "empty group"));
}

TEST_F(LineModelTest, ASecondStopChangesNothing) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}), regionDictionary("b", {})});
  auto pinger = lineWithId(7)->qv_ping();
  fake_->reply("10.1.2.3", 0.030);
  ASSERT_TRUE(finishCycle());
  ASSERT_TRUE(saved());
  EXPECT_EQ(stored(7), 30.0);
  // A late duplicate stop: logged, and the group is not left twice (which
  // would abort).
  lineWithId(7)->qv_stop(*pinger);
  EXPECT_EQ(stored(7), 30.0);
  EXPECT_TRUE(models_->linePingGroup().wait(0ms));
}

TEST_F(LineModelTest, LinesDroppedMidCycleLeaveTheGroup) {
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
              regionDictionary("b", {lineDictionary(8, "10.1.2.4")})});
  EXPECT_FALSE(models_->linePingGroup().wait(0ms));
  models_->setQv_vdr_models({});
  EXPECT_TRUE(models_->linePingGroup().wait(0ms));
  // Their going is not their being done: the cycle that replaces them
  // hands over, or this one at its end.
  EXPECT_FALSE(eventually([&] { return handOvers() > 0; }, 200ms)) << "handed over early";
  EXPECT_TRUE(finishCycle());
}

TEST_F(LineModelTest, ANewerCycleSupersedesTheOlderStopAndHandOver) {
  const std::vector<Value::Dictionary> regions = {
      regionDictionary("a", {lineDictionary(7, "10.1.2.3")}),
      regionDictionary("b", {lineDictionary(8, "10.1.2.4")})};
  startCycle(regions);
  clock_.advance(500ms);
  startCycle(regions);
  clock_.advance(900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake_->stopCalls(), 0) << "the first cycle's task stopped the second cycle";
  EXPECT_EQ(handOvers(), 0u);
  clock_.advance(500ms);
  ASSERT_TRUE(eventually([&] { return handOvers() == 1; }, 5s, "hand-over"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handOvers(), 1u);
}

// ---- lifetime ------------------------------------------------------------------

TEST_F(LineModelTest, TheHandOverMayDropTheModel) {
  std::atomic<bool> gone{false};
  models_->setFinishPing([&] {
    models_.reset();
    gone = true;
  });
  startCycle({regionDictionary("a", {lineDictionary(7, "10.1.2.3")}), regionDictionary("b", {})});
  fake_->reply("10.1.2.3", 0.030);
  clock_.advance(kCycleStopDelay);
  EXPECT_TRUE(eventually([&] { return gone.load(); }, 5s, "the model dropped by its hand-over"))
      << "the destructor waited for the hand-over that called it";
}

}  // namespace
}  // namespace vandrel::connection
