// The static catalogue: what it restores, the calling code it picks, its
// start-up fetches and their replies, the static-data throttle and the
// terms flag.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/model_cache.h"
#include "tests/core/account_fixture.h"

namespace vandrel::core {
namespace {

using namespace account_testing;

// One yearly product with id 9 and a "card" payment, decoded and cached by the start-up goods
// fetch.
constexpr const char* kGoodsReply =
    R"({"status":"ok","code":0,"goods":[{"present_price":1,"regular_price":2,"service_days":30,)"
    R"("id":9,"type":"yearly"}],"payments":["card"]})";
// log_keyword is the value the tests look for in the applied and cached static data.
constexpr const char* kStaticDataReply =
    R"({"status":"ok","code":0,"log_keyword":"alpha,beta","help_center_url":"https://h.invalid"})";
constexpr const char* kNoNotifications = R"({"status":"ok","code":0,"notifications":[]})";

// An item with country code "XX". Its calling code may be absent, to test skipping such items.
CallCodeItem callCodeItem(std::optional<std::string> code, std::string name = "x") {
  return CallCodeItem{.country_name = std::move(name), .country_code = "XX", .calling_code = code};
}

class StaticCatalogueTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // startFlows and the replies need a working base fixture, so a fatal failure in
    // AccountTest::SetUp stops here.
    if (HasFatalFailure()) return;
    startFlows();
    standin_->replyTo("/api/1/goods", 200, kGoodsReply);
    standin_->replyTo("/api/1/app/notifications", 200, kNoNotifications);
    standin_->replyTo("/api/1/app/static-data", 200, kStaticDataReply);
  }

  // A catalogue whose fetches go through the fixture's transport. Kept
  // until the end of the test, after the transport has settled.
  StaticData& makeCatalogue(std::optional<AccountModel> typed = std::nullopt,
                            bool withNetwork = true,
                            std::function<qv_Network&()> network = nullptr) {
    // The transport is chosen in this order: the given provider, then the fixture's network when
    // withNetwork is set, then none. With none, the catalogue cannot fetch, and refreshStaticData
    // returns false.
    StaticData::CatalogueSetup setup;
    setup.clock = &clock_;
    setup.notifications = &notifications_;
    setup.inputAccountInfo = std::move(typed);
    if (network) {
      setup.network = std::move(network);
    } else if (withNetwork) {
      setup.network = [this]() -> qv_Network& { return *network_; };
    }
    // Catalogues live on the heap, so references handed out stay valid when the vector grows. They
    // are kept so TearDown can wait for each one. The bad-URL reporter is nullptr.
    catalogues_.push_back(std::make_unique<StaticData>(std::vector<ApiHost>{hostOf(*standin_)},
                                                       defaults_, nullptr, std::move(setup)));
    return *catalogues_.back();
  }

  // Starts `catalogue` and waits until its three fetches have been answered
  // and applied.
  void startAndSettle(StaticData& catalogue) {
    // Static data may already have been fetched earlier in the test. The wait below therefore
    // needs one more request than were logged before start.
    const std::size_t before = standin_->requestsTo("/api/1/app/static-data").size();
    catalogue.start();
    // Bounds against a hang, as pumpUntil's: the first HTTPS exchange of
    // the process loads and sets up the TLS stack on both sides, seconds on
    // a busy machine under a sanitizer.
    ASSERT_TRUE(standin_->waitForRequest("/api/1/goods", 20s));
    ASSERT_TRUE(standin_->waitForRequest("/api/1/app/notifications", 20s));
    ASSERT_TRUE(standin_->waitForRequest("/api/1/app/static-data", 20s, before + 1));
    // A pending-work count of zero means the replies have been applied, not just received.
    ASSERT_TRUE(pumpUntil([&] { return catalogue.pendingWorkCount() == 0; }));
    // Applied replies can start requests of their own, such as marking a notification read.
    ASSERT_TRUE(drain()) << "requests the replies started";
  }

  // Each catalogue's jobs must finish before the base TearDown destroys the transport they use.
  void TearDown() override {
    for (const auto& catalogue : catalogues_) {
      EXPECT_TRUE(pumpUntil([&] { return catalogue->pendingWorkCount() == 0; }))
          << "catalogue fetches still running at the end of the test";
    }
    AccountTest::TearDown();
  }

  // Counts requests to any path ending in "/read", so a read of any notification id is seen, not
  // only id 7.
  std::size_t readRequests() {
    std::size_t reads = 0;
    for (const auto& request : standin_->requests()) reads += request.path.ends_with("/read");
    return reads;
  }

  std::vector<std::unique_ptr<StaticData>> catalogues_;
};

// Each cached model saved here is expected back unchanged from a freshly built catalogue.
TEST_F(StaticCatalogueTest, RestoresTheCacheAndTheTermsFlagWithCreationTimestamps) {
  StaticDataModel info;
  info.help_center_url = "https://h.invalid";
  saveModel(info, kStaticModelCacheEntry);
  UrlSourceT links;
  links.code = 3;
  saveModel(links, kUrlSourceCacheEntry);
  RuleModel first;
  first.version = "1";
  saveModel(first, kCnListCacheEntry);
  RuleModel second;
  second.version = "2";
  saveModel(second, kBlackCnCacheEntry);
  GoodsModel goods;
  goods.payments = std::vector<std::string>{"card"};
  saveModel(goods, kGoodsModelCacheEntry);
  defaults_.set(kStaticModelTermsKey, true);

  StaticData& catalogue = makeCatalogue(std::nullopt, false);
  EXPECT_EQ(catalogue.staticDataInfo()->toJsonText(), info.toJsonText());
  EXPECT_EQ(catalogue.urlSource()->toJsonText(), links.toJsonText());
  EXPECT_EQ(catalogue.cnList()->version, "1");
  EXPECT_EQ(catalogue.blackCn()->version, "2");
  EXPECT_EQ(catalogue.goodsModel()->toJsonText(), goods.toJsonText());
  // No calling-code entry was cached, so callCode() is empty.
  EXPECT_FALSE(catalogue.callCode().has_value());
  EXPECT_TRUE(catalogue.isAgreeTerms());
  for (std::int64_t stamp : {catalogue.lastGoodsUpdate(), catalogue.lastStaticDataUpdate(),
                             catalogue.lastNotificationUpdate(), catalogue.lastRulesUpdate(),
                             catalogue.lastLinksUpdate()}) {
    // All five stamps equal the fixed clock, 1700000123.4 s, in whole seconds. Restoring from the
    // cache does not put an older time in them.
    EXPECT_EQ(stamp, 1700000123);
  }
  EXPECT_FALSE(catalogue.refreshStaticData(0)) << "no transport: nothing to fetch with";
}

// The first list item whose calling code contains the typed text wins, so "86" picks "+886" before
// "+86", and an item without a code is skipped. An empty or missing typed code, or a missing list,
// falls back to the cached default. With neither a match nor a default, the built-in item is used.
// callCode() only reports whether a cache entry exists.
TEST_F(StaticCatalogueTest, CallingCodeIsTheFirstItemContainingTheTypedOne) {
  struct Case {
    const char* name;
    std::optional<std::string> typed;
    std::optional<CallCodeModel> cached;
    std::string expected;
  };
  CallCodeModel codes;
  codes.list = std::vector<CallCodeItem>{callCodeItem("+886"), callCodeItem(std::nullopt),
                                         callCodeItem("+86")};
  codes.default_option = callCodeItem("+1", "default");
  CallCodeModel withoutDefault = codes;
  withoutDefault.default_option.reset();
  CallCodeModel withoutList = codes;
  withoutList.list.reset();
  const std::string builtIn = R"({"country_name":"中国","country_code":"CN","calling_code":"+86"})";
  const std::vector<Case> cases = {
      {"substring of an earlier item", "86", codes, callCodeItem("+886").toJsonText()},
      {"exact item", "+86", codes, callCodeItem("+86").toJsonText()},
      {"no match", "44", codes, codes.default_option->toJsonText()},
      {"typed code empty", "", codes, codes.default_option->toJsonText()},
      {"no typed code", std::nullopt, codes, codes.default_option->toJsonText()},
      {"no list", "86", withoutList, codes.default_option->toJsonText()},
      {"no match and no default", "44", withoutDefault, builtIn},
      {"nothing cached", "86", std::nullopt, builtIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each case starts from its own cache state. The error_code overload keeps a missing file from
    // throwing.
    fs::remove(modelCachePath(kCallingCodeCacheEntry), ignored);
    if (c.cached) saveModel(*c.cached, kCallingCodeCacheEntry);
    AccountModel typed;
    typed.callCode = c.typed;
    StaticData& catalogue = makeCatalogue(typed, false);
    ASSERT_TRUE(catalogue.currentCallCode().has_value());
    EXPECT_EQ(catalogue.currentCallCode()->toJsonText(), c.expected);
    EXPECT_EQ(catalogue.callCode().has_value(), c.cached.has_value());
  }
  // The last case removed the cache entry, so with no typed account the built-in item is expected.
  EXPECT_EQ(makeCatalogue(std::nullopt, false).currentCallCode()->toJsonText(), builtIn)
      << "no typed account at all";
}

TEST_F(StaticCatalogueTest, StartUpFetchesEachOnceAndAnnouncesTheGoods) {
  StaticData& catalogue = makeCatalogue();
  bool goodsInPlaceWhenPosted = false;
  notifications_.addObserver(std::string(kGoodsInfoUpdateNotification), nullptr, std::nullopt,
                             [&](const platform::Notification&) {
                               // The notification must come after the goods are both in memory and
                               // in the model cache.
                               goodsInPlaceWhenPosted =
                                   catalogue.goodsModel().has_value() &&
                                   loadModel<GoodsModel>(kGoodsModelCacheEntry).has_value();
                             });
  // Advancing 5 s makes applied replies stamp 1700000128, while untouched stamps stay at
  // 1700000123.
  clock_.advance(5s);
  startAndSettle(catalogue);

  const auto goods = standin_->requestsTo("/api/1/goods");
  ASSERT_EQ(goods.size(), 1u);
  EXPECT_EQ(goods[0].method, "GET");
  EXPECT_EQ(goods[0].param("type"), "boost_service");
  EXPECT_EQ(goods[0].param("plan"), "yearly,monthly");
  const auto notices = standin_->requestsTo("/api/1/app/notifications");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].param("type"), "user_message");
  EXPECT_EQ(notices[0].param("unread"), "true");
  const auto staticData = standin_->requestsTo("/api/1/app/static-data");
  ASSERT_EQ(staticData.size(), 1u);
  EXPECT_EQ(staticData[0].method, "POST");

  EXPECT_EQ(postedCount(kGoodsInfoUpdateNotification), 1u);
  EXPECT_TRUE(goodsInPlaceWhenPosted);
  ASSERT_TRUE(catalogue.goodsModel().has_value());
  EXPECT_EQ(catalogue.goodsModel()->goods->at(0).id, 9);
  EXPECT_EQ(catalogue.lastGoodsUpdate(), 1700000128);
  ASSERT_TRUE(catalogue.staticDataInfo().has_value());
  EXPECT_EQ(catalogue.staticDataInfo()->log_keyword, "alpha,beta");
  EXPECT_EQ(loadModel<StaticDataModel>(kStaticModelCacheEntry)->log_keyword, "alpha,beta");
  EXPECT_EQ(catalogue.lastStaticDataUpdate(), 1700000128);
  EXPECT_EQ(catalogue.lastNotificationUpdate(), 1700000123) << "an empty list changes nothing";
}

// The provider blocks its caller until `release` is set. Drain's pumping still returns, so the
// start-up job runs off the main queue. While it is held, no request is in flight, yet pending
// work stays above zero.
TEST_F(StaticCatalogueTest, CountsItsFetchesUntilTheirRepliesAreApplied) {
  // The start-up job is held before it asks for the transport: no request
  // is in flight, yet the catalogue's work is not done.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  StaticData& catalogue = makeCatalogue(std::nullopt, true, [this, released]() -> qv_Network& {
    released.wait();
    return *network_;
  });
  clock_.advance(5s);
  catalogue.start();
  EXPECT_TRUE(drain());
  EXPECT_GT(catalogue.pendingWorkCount(), 0);
  EXPECT_FALSE(catalogue.goodsModel().has_value());
  release.set_value();

  ASSERT_TRUE(pumpUntil([&] { return catalogue.pendingWorkCount() == 0; }));
  // The goods are already applied when the count reaches zero, so zero marks the end of applying,
  // not of receiving.
  EXPECT_TRUE(catalogue.goodsModel().has_value()) << "applied before the count ends";
  EXPECT_EQ(catalogue.lastStaticDataUpdate(), 1700000128);
  EXPECT_EQ(postedCount(kGoodsInfoUpdateNotification), 1u);
}

TEST_F(StaticCatalogueTest, RepliesThatDoNotDecodeChangeNothing) {
  // A code given as the text "0" does not decode into goods. A "fail" status does not produce
  // static data.
  standin_->replyTo("/api/1/goods", 200, R"({"status":"ok","code":"0"})");
  standin_->replyTo("/api/1/app/static-data", 200, R"({"status":"fail","code":4})");
  StaticData& catalogue = makeCatalogue();
  clock_.advance(5s);
  startAndSettle(catalogue);
  EXPECT_FALSE(catalogue.goodsModel().has_value());
  EXPECT_FALSE(catalogue.staticDataInfo().has_value());
  EXPECT_EQ(catalogue.lastGoodsUpdate(), 1700000123);
  EXPECT_EQ(catalogue.lastStaticDataUpdate(), 1700000123);
  EXPECT_EQ(postedCount(kGoodsInfoUpdateNotification), 0u);
  // A reply that does not decode leaves no cache file behind either.
  EXPECT_FALSE(fs::exists(modelCachePath(kGoodsModelCacheEntry)));
}

// A refresh is due once the seconds since the last fetch reach the interval; an interval of 0 or
// -1 is always due. Here 10 + 3590 = 3600 s, which is exactly due.
TEST_F(StaticCatalogueTest, StaticDataRefreshWaitsForItsInterval) {
  StaticData& catalogue = makeCatalogue();
  const auto fetched = [&] { return standin_->requestsTo("/api/1/app/static-data").size(); };
  EXPECT_FALSE(catalogue.refreshStaticData(3600)) << "the creation counts as the last fetch";
  clock_.advance(10s);
  EXPECT_FALSE(catalogue.refreshStaticData(3600));
  clock_.advance(3590s);
  EXPECT_TRUE(catalogue.refreshStaticData(3600)) << "exactly the interval is due";
  EXPECT_TRUE(catalogue.refreshStaticData(0));
  // Each due call sends its own request. Three go out here at the same moment, and one more below,
  // for four in total.
  EXPECT_TRUE(catalogue.refreshStaticData(-1));
  ASSERT_TRUE(pumpUntil([&] { return catalogue.pendingWorkCount() == 0; }));
  // The replies were applied with the clock 3600 s past creation, so that becomes the new last
  // fetch.
  EXPECT_EQ(catalogue.lastStaticDataUpdate(), 1700000123 + 3600);

  clock_.advance(10s);
  EXPECT_FALSE(catalogue.refreshStaticData(3600)) << "a decoded reply restarts the count";
  clock_.advance(3590s);
  EXPECT_TRUE(catalogue.refreshStaticData(3600));
  ASSERT_TRUE(pumpUntil([&] { return catalogue.pendingWorkCount() == 0; }));
  EXPECT_EQ(fetched(), 4u);
}

// The stamp moves only when a successful reply's first entry is an object. A read is posted only
// when that entry has an integer id, a title and a content. For example, the "id as text" row
// stamps but never reads.
TEST_F(StaticCatalogueTest, OnlyACompleteFirstNotificationIsMarkedRead) {
  struct Case {
    const char* name;
    std::string reply;
    bool stamps;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"empty list", kNoNotifications, false, false},
      {"no list", R"({"status":"ok","code":0})", false, false},
      {"not a list", R"({"status":"ok","code":0,"notifications":{"id":1}})", false, false},
      {"first entry not an object", R"({"status":"ok","code":0,"notifications":[1]})", false,
       false},
      {"failed reply",
       R"({"status":"fail","code":5,"notifications":[{"id":1,"title":"t","content":"c"}]})", false,
       false},
      {"first entry without content",
       R"({"status":"ok","code":0,"notifications":[{"id":1,"title":"t"}]})", true, false},
      {"id as text",
       R"({"status":"ok","code":0,"notifications":[{"id":"7","title":"t","content":"c"}]})", true,
       false},
      {"complete first entry",
       R"({"status":"ok","code":0,"notifications":[{"id":7,"title":"t","content":"c"},)"
       R"({"id":8,"title":"u","content":"d"}]})",
       true, true},
  };
  // Only id 7 has a read reply, the id of the complete first entry.
  standin_->replyTo("/api/1/app/notifications/7/read", 200, kOkReply);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clearLog();
    standin_->replyTo("/api/1/app/notifications", 200, c.reply);
    // A new catalogue is made for each case. Its creation stamp plus the 1 s advance tells a
    // stamped case (created + 1) from an untouched one.
    StaticData& catalogue = makeCatalogue();
    const std::int64_t created = catalogue.lastNotificationUpdate();
    clock_.advance(1s);
    startAndSettle(catalogue);
    EXPECT_EQ(catalogue.lastNotificationUpdate(), c.stamps ? created + 1 : created);
    EXPECT_EQ(readRequests(), c.reads ? 1u : 0u);
    if (c.reads) {
      const auto read = standin_->requestsTo("/api/1/app/notifications/7/read");
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0].method, "POST");
    }
  }
}

// The flag is kept in the standard defaults file. A fresh catalogue over a re-read of that file
// sees it. After clearUserDataAndLog, a catalogue over the file no longer does.
TEST_F(StaticCatalogueTest, TermsFlagSurvivesARestartAndNotAWipe) {
  platform::Defaults& standard = platform::Defaults::standard();
  const std::vector<ApiHost> hosts{hostOf(*standin_)};
  {
    StaticData first(hosts, standard, nullptr);
    EXPECT_FALSE(first.isAgreeTerms());
    ASSERT_TRUE(first.setIsAgreeTerms(true).ok());
    EXPECT_TRUE(first.isAgreeTerms());
  }
  {
    platform::Defaults reread(standard.path());
    // A re-read of the file shows true, so setIsAgreeTerms stored the flag at once, not at
    // destruction.
    EXPECT_EQ(reread.getBool(kStaticModelTermsKey), true) << "stored at once";
    StaticData second(hosts, reread, nullptr);
    EXPECT_TRUE(second.isAgreeTerms());
  }
  ASSERT_TRUE(LogUtil::clearUserDataAndLog().ok());
  platform::Defaults afterWipe(standard.path());
  StaticData third(hosts, afterWipe, nullptr);
  EXPECT_FALSE(third.isAgreeTerms());
}

}  // namespace
}  // namespace vandrel::core
