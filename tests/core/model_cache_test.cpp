// The encrypted model cache against real files in a private cache home.

#include "core/model_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/account_records.h"
#include "core/catalogue_records.h"
#include "core/line_item.h"
#include "core/log_util.h"
#include "core/region_records.h"
#include "tests/core/core_test_support.h"
#include "tests/support/temp_home.h"

namespace vandrel::core {
namespace {

namespace fs = std::filesystem;

// Tests saveModel, loadModel and cache file naming against real files in a temporary home. Each
// entry is stored under modelCacheFileName and holds the bare ChaCha20 ciphertext of the record's
// JSON, which the test checks with its own ChaCha20 under a fixed key and nonce. Every failed load
// returns nothing and prints one debug line, counted by capturing stdout. Saves go through a
// temporary file, so a write that fails part-way leaves the earlier entry loadable and no stray
// file behind.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& path, std::string_view bytes) {
  // Creates the parent directory first, so a case can write into a cache home that does not exist
  // yet.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ChaCha20 written out from the published algorithm, independent of the
// library the cache uses: state words 0-3 the constants, 4-11 the key,
// 12-13 the 64-bit block counter from 0, 14-15 the 64-bit nonce.
std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

std::uint32_t littleEndian(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Builds the word with the byte at at+3 as the highest: bytes 01 02 03 04 give 0x04030201.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::string chacha20(std::string_view key, std::string_view nonce, std::string_view input) {
  std::string out(input);
  // One 64-byte keystream block per pass: a 100-byte input takes blocks 0 and 1, and the second
  // block uses only its first 36 bytes.
  for (std::uint64_t block = 0; block * 64 < input.size(); ++block) {
    // Only the four constant words are set here; the key, counter and nonce words follow.
    std::array<std::uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) state[4 + i] = littleEndian(key, 4 * i);
    state[12] = static_cast<std::uint32_t>(block);
    state[13] = static_cast<std::uint32_t>(block >> 32);
    state[14] = littleEndian(nonce, 0);
    state[15] = littleEndian(nonce, 4);
    // The rounds work on a copy, because the original state is added back to the result below.
    std::array<std::uint32_t, 16> x = state;
    auto quarter = [&x](int a, int b, int c, int d) {
      x[a] += x[b];
      x[d] = rotl(x[d] ^ x[a], 16);
      x[c] += x[d];
      x[b] = rotl(x[b] ^ x[c], 12);
      x[a] += x[b];
      x[d] = rotl(x[d] ^ x[a], 8);
      x[c] += x[d];
      x[b] = rotl(x[b] ^ x[c], 7);
    };
    // Ten double rounds, a column round then a diagonal round each, make the 20 rounds of
    // ChaCha20.
    for (int round = 0; round < 10; ++round) {
      quarter(0, 4, 8, 12);  // columns
      quarter(1, 5, 9, 13);
      quarter(2, 6, 10, 14);
      quarter(3, 7, 11, 15);
      quarter(0, 5, 10, 15);  // diagonals
      quarter(1, 6, 11, 12);
      quarter(2, 7, 8, 13);
      quarter(3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 64 && block * 64 + i < input.size(); ++i) {
      // Byte i comes from word i/4, starting at its low end, so the keystream comes out in
      // little-endian order; XOR makes one call both encrypt and decrypt.
      const std::uint32_t word = x[i / 4] + state[i / 4];
      out[block * 64 + i] ^= static_cast<char>((word >> (8 * (i % 4))) & 0xFF);
    }
  }
  return out;
}

// The key and nonce the cache is expected to use, 32 and 8 bytes long as the state layout above
// needs.
constexpr std::string_view kKey = "Qm7TzpWx2LbHv9Rk&#nYc4FsJd8GuEeA";
constexpr std::string_view kNonce = "mbQzRDHV";

class ModelCacheTest : public ::testing::Test {
 protected:
  fs::path entryPath(std::string_view name) const {
    return home_.dataCache() / modelCacheFileName(name);
  }
  // Runs `f` and returns how many stdout lines contain `needle`.
  template <typename F>
  static int linesContaining(const std::string& needle, F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    const std::string out = ::testing::internal::GetCapturedStdout();
    int count = 0;
    // Counts every occurrence, restarting the search one character past the last hit, so a line
    // that holds the needle twice counts twice.
    for (std::size_t pos = out.find(needle); pos != std::string::npos;
         pos = out.find(needle, pos + 1)) {
      ++count;
    }
    return count;
  }
  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> names;
    // Lists only the top level of the data cache; std::filesystem throws if the directory does not
    // exist.
    for (const auto& entry : fs::directory_iterator(home_.dataCache())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  test_support::TempHome home_;
};

TEST_F(ModelCacheTest, FileNamesAreTheSaltedMd5OfTheEntryName) {
  EXPECT_EQ(modelCacheFileName("currentLineCache"), "0831d67483c04a571876f095737d3a5c");
  EXPECT_EQ(modelCacheFileName("MiscInfoCache"), "d7234d33870350f3757298e0fec5362e");
  EXPECT_EQ(modelCacheFileName("LinesModelCache"), "b90b5998eb5eb9979b2a7f225033d076");
  // File names depend on the exact case of the entry name.
  EXPECT_NE(modelCacheFileName("currentlinecache"), modelCacheFileName("currentLineCache"));
  EXPECT_EQ(modelCachePath("MiscInfoCache"),
            home_.dataCache() / "d7234d33870350f3757298e0fec5362e");
}

TEST_F(ModelCacheTest, FilesHoldTheBareCiphertextOfTheJson) {
  saveModel(std::optional<MiscInfoModel>{}, "MiscInfoCache");
  // An absent record and an empty AccountModel each give a short fixed byte string, compared byte
  // for byte.
  EXPECT_EQ(readBytes(entryPath("MiscInfoCache")), std::string("\x71\x0f\x4b\xb6", 4));
  saveModel(AccountModel{}, "accountInfoKey");
  EXPECT_EQ(readBytes(entryPath("accountInfoKey")), std::string("\x64\x07", 2));

  StaticDataModel model;
  model.home_url = "https://example.invalid/home";
  saveModel(model, "staticModelCacheKey");
  const std::string bytes = readBytes(entryPath("staticModelCacheKey"));
  EXPECT_EQ(bytes.size(), model.toJsonText().size());
  // Decrypting with the ChaCha20 above must give back the exact JSON, which pins down the key, the
  // nonce and a block counter starting at 0.
  EXPECT_EQ(chacha20(kKey, kNonce, bytes), model.toJsonText());

  // The same key, nonce and counter for every file: equal prefixes of the
  // texts give equal prefixes of the files.
  StaticDataModel shorter;
  shorter.pc_push_msg = "p";
  StaticDataModel longer = shorter;
  longer.log_keyword = "k";
  saveModel(shorter, "shorter");
  saveModel(longer, "longer");
  const std::string sharedText = R"({"pc_push_msg":"p")";
  // Both texts must begin with the same bytes for the file prefix comparison below to mean
  // anything.
  ASSERT_EQ(longer.toJsonText().substr(0, sharedText.size()), sharedText);
  ASSERT_EQ(shorter.toJsonText().substr(0, sharedText.size()), sharedText);
  EXPECT_EQ(readBytes(entryPath("shorter")).substr(0, sharedText.size()),
            readBytes(entryPath("longer")).substr(0, sharedText.size()));
}

TEST_F(ModelCacheTest, RecordsLoadBackWithAbsentFieldsStillAbsent) {
  StaticDataModel model;
  model.log_keyword = "timeout,refused";
  model.is_use_go = false;
  model.messages.emplace();
  saveModel(model, "staticModelCacheKey");
  const auto loaded = loadModel<StaticDataModel>("staticModelCacheKey");
  ASSERT_TRUE(loaded.has_value());
  // Equal JSON after the round trip shows that unset optionals were not written out as nulls or
  // defaults.
  EXPECT_EQ(loaded->toJsonText(), model.toJsonText());
  EXPECT_FALSE(loaded->home_url.has_value());
  EXPECT_FALSE(loaded->messages->connected_msg.has_value());

  auto line = LineItem::fromJsonText(R"({"id":5,"ipaddr":"1.2.3.4"})").value();
  saveModel(line, "currentLineCache");
  const std::shared_ptr<LineItem> loadedLine = loadModel<LineItem>("currentLineCache");
  ASSERT_NE(loadedLine, nullptr);
  EXPECT_EQ(loadedLine->toJsonText(), line->toJsonText());
  // A LineItem loaded from JSON without a ping time reads as absent, not as the -1 a fresh item
  // holds.
  EXPECT_EQ(loadedLine->pingTime(), std::nullopt) << "not the initial -1";

  RegionsModel regions;
  regions.regions = std::vector<RegionsItem>{RegionsItem{}};
  regions.regions->front().lines = {LineItem::create()};
  // A save through an optional that holds a value loads back like a plain record.
  saveModel(std::optional<RegionsModel>(regions), "LinesModelCache");
  const auto loadedRegions = loadModel<RegionsModel>("LinesModelCache");
  ASSERT_TRUE(loadedRegions.has_value());
  EXPECT_EQ(loadedRegions->toJsonText(), regions.toJsonText());
}

TEST_F(ModelCacheTest, FailedLoadsGiveNothingWithOneDebugLine) {
  const std::string line = "[DEBUG]: decode model error: MiscInfoCache";
  // A load with no file at all prints exactly one debug line naming the entry.
  EXPECT_EQ(linesContaining(line, [] { EXPECT_FALSE(loadModel<MiscInfoModel>("MiscInfoCache")); }),
            1)
      << "never saved";

  saveModel(std::optional<MiscInfoModel>{}, "MiscInfoCache");
  EXPECT_EQ(linesContaining(line, [] { EXPECT_FALSE(loadModel<MiscInfoModel>("MiscInfoCache")); }),
            1)
      << "saved absent";

  AccountModel account;
  account.account = "someone@example.invalid";
  account.password = "secret";
  const std::string json = account.toJsonText();
  const std::string good = chacha20(kKey, kNonce, json);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case breaks the file in a different way yet must fail the same way: an empty file,
  // truncation, the wrong key or nonce, unencrypted JSON, and JSON whose account field is a
  // number.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"truncated in the middle", good.substr(0, good.size() / 2)},
      {"another key", chacha20("0123456789abcdef0123456789abcdef", kNonce, json)},
      {"another nonce", chacha20(kKey, "12345678", json)},
      {"plain JSON", json},
      {"a JSON value of another record", chacha20(kKey, kNonce, R"({"account":5})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(entryPath("accountInfoKey"), c.bytes);
    EXPECT_EQ(linesContaining("[DEBUG]: decode model error: accountInfoKey",
                              [] { EXPECT_FALSE(loadModel<AccountModel>("accountInfoKey")); }),
              1);
  }
  // The correct ciphertext written by hand does load, so the failures above come from the bytes
  // and not from writing them this way.
  writeBytes(entryPath("accountInfoKey"), good);
  EXPECT_EQ(loadModel<AccountModel>("accountInfoKey")->account, "someone@example.invalid");
  // A failed LineItem load gives a null pointer instead of an empty optional.
  EXPECT_EQ(linesContaining("[DEBUG]: decode model error: currentLineCache",
                            [] { EXPECT_EQ(loadModel<LineItem>("currentLineCache"), nullptr); }),
            1);
}

TEST_F(ModelCacheTest, AnEntryThatIsNoFileLoadsAsNothingWithoutWaiting) {
  AccountModel account;
  account.account = "kept";
  saveModel(account, "inputAccountInfoKey");
  const fs::path entry = entryPath("accountInfoKey");
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  // Opening a named pipe for reading blocks until a writer appears, so a plain open would hang; a
  // directory and a link to a pipe must be refused just as quickly.
  const std::vector<Case> cases = {
      {"named pipe", [](const fs::path& p) { ASSERT_TRUE(testing_support::makeFifo(p)); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to a named pipe",
       [](const fs::path& p) {
         ASSERT_TRUE(testing_support::makeFifo(p.string() + ".pipe"));
         fs::create_symlink(p.string() + ".pipe", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(entry);
    int lines = 0;
    EXPECT_TRUE(testing_support::returnsWithoutWaitingOn(entry, [&] {
      lines = linesContaining("[DEBUG]: decode model error: accountInfoKey",
                              [] { EXPECT_FALSE(loadModel<AccountModel>("accountInfoKey")); });
    }));
    EXPECT_EQ(lines, 1);
    // Removes the entry and any pipe a link pointed to, so the next case starts with no file.
    fs::remove(entry);
    fs::remove(entry.string() + ".pipe");
  }
  // A save replaces the odd file with a loadable entry; the others stay.
  ASSERT_TRUE(testing_support::makeFifo(entry));
  saveModel(account, "accountInfoKey");
  EXPECT_EQ(loadModel<AccountModel>("accountInfoKey")->account, "kept");
  EXPECT_EQ(loadModel<AccountModel>("inputAccountInfoKey")->account, "kept");
}

TEST_F(ModelCacheTest, SavesReplaceTheEntryThroughATemporaryFile) {
  AccountModel first;
  first.account = "first";
  saveModel(first, "accountInfoKey");
  AccountModel second;
  second.account = "second";
  saveModel(second, "accountInfoKey");
  EXPECT_EQ(loadModel<AccountModel>("accountInfoKey")->account, "second");
  // Nothing but entries is left behind, and a temporary name never looks
  // like an entry.
  const std::regex entryName("[0-9a-f]{32}");
  // Skips the log file that shares the directory; every other name must be 32 hex digits, so no
  // temporary file was left.
  for (const auto& name : cacheFiles()) {
    if (name == "vandrel.log") continue;
    EXPECT_TRUE(std::regex_match(name, entryName)) << name;
  }
}

TEST_F(ModelCacheTest, AFailedSaveLeavesTheEarlierEntryLoadable) {
  AccountModel earlier;
  earlier.account = "earlier";
  saveModel(earlier, "accountInfoKey");

  // A file-size limit makes the write of a larger record fail part-way, as
  // a full disk would (also for root, unlike permissions).
  AccountModel larger;
  // 64 KiB of account text, far past the 4096-byte limit set below.
  larger.account = std::string(64 * 1024, 'x');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
  // process.
  auto* const previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const int lines = linesContaining("[DEBUG]: save model error: accountInfoKey",
                                    [&] { saveModel(larger, "accountInfoKey"); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousHandler);

  // The limit is already lifted, so the checks below run without it.
  EXPECT_EQ(lines, 1);
  const auto loaded = loadModel<AccountModel>("accountInfoKey");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->account, "earlier");
  // Only the entry and the log remain: the partly written temporary file is gone.
  for (const auto& name : cacheFiles()) {
    EXPECT_TRUE(name == modelCacheFileName("accountInfoKey") || name == "vandrel.log") << name;
  }
}

TEST_F(ModelCacheTest, AfterTheWipeEveryLoadGivesNothing) {
  AccountModel account;
  account.account = "a";
  saveModel(account, "accountInfoKey");
  saveModel(LineItem::create(), "currentLineCache");
  // Removes the user data and the log; every later load must find nothing.
  ASSERT_TRUE(LogUtil::clearUserDataAndLog().ok());
  EXPECT_FALSE(loadModel<AccountModel>("accountInfoKey"));
  EXPECT_EQ(loadModel<LineItem>("currentLineCache"), nullptr);
  // The next save re-creates the directory and the entry.
  saveModel(account, "accountInfoKey");
  EXPECT_EQ(loadModel<AccountModel>("accountInfoKey")->account, "a");
}

}  // namespace
}  // namespace vandrel::core
