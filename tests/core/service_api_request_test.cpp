// The request builder and the response processor of the service API
// client, against the HTTPS stand-in with its CA pinned.

#include <gtest/gtest.h>

#include <mutex>

#include "core/region_records.h"
#include "core/result_model.h"
#include "platform/json.h"
#include "tests/core/service_api_fixture.h"

namespace vandrel::core {
namespace {

using namespace service_api_testing;
using Method = qv_Network::Method;
using Encoding = qv_Network::Encoding;

class ServiceApiRequestTest : public ServiceApiTest {
 protected:
  void SetUp() override {
    ServiceApiTest::SetUp();
    standin_->replyTo("/api/2/log", 200, kOkReply);
  }

  void startOnStandin(ServiceHooks hooks = {}) { start({hostOf(*standin_)}, std::move(hooks)); }

  // Sends a GET with URL-encoded parameters and pumps the main queue until it settles. If it does
  // not settle within kSettleBound, the result is a failure with the message "never settled" and
  // the test fails.
  ResultData get(std::string_view path, std::optional<qv_Network::Parameters> parameters = {}) {
    return await(network_->request(path, Method::GET, std::move(parameters), Encoding::url));
  }

  std::unique_ptr<ServiceStandin> standin_ = ServiceStandin::https();
};

// A path without "/api/" gets "/api/1" put in front, as "/login" becomes "/api/1/login". A path
// with "/api/" anywhere, even after "/x", goes out as given. A full URL is used whole, and the
// server's path excludes its query. The log lines name only the last path segment.
TEST_F(ServiceApiRequestTest, PathsBecomeUrlsByTheInfixRule) {
  startOnStandin();
  struct Case {
    std::string path;         // as the caller gives it
    std::string standinPath;  // as the server sees it
    std::string lastPiece;    // of the "[NET OUT]" line
  };
  const std::vector<Case> cases = {
      {"/login", "/api/1/login", "login"},
      {"/api/2/log", "/api/2/log", "log"},
      {"/x/api/2", "/x/api/2", "2"},
      {"/api/2/line/region", "/api/2/line/region", "region"},
      {standin_->url("/direct/whole?x=1"), "/direct/whole", "whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    standin_->replyTo(c.standinPath, 200, kOkReply);
    // Only the log is cleared, so the size check sees just this case's request. The registered
    // replies stay.
    standin_->clearLog();
    const ResultData result = get(c.path);
    EXPECT_TRUE(result.isSuccess) << result.message;
    const auto seen = standin_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.standinPath);
    // std::count compares whole lines, so "Path: log" is not matched by the "Path: login" line of
    // the first case. Each last piece is distinct, so a count of one per case holds across the
    // loop.
    EXPECT_EQ(countLogLines("[DEBUG]: [NET OUT] Path: " + c.lastPiece), 1u);
    EXPECT_EQ(countLogLines("[DEBUG]: [NET IN] Path: " + c.lastPiece), 1u);
  }
}

// The fixture makes these values: app_version and package_name come from the bundle's Info.json,
// and mac is the DMI product serial without its newline. The country code is expected as AT from
// LANG=de_AT.UTF-8, while language_code stays en.
TEST_F(ServiceApiRequestTest, EveryRequestCarriesTheCommonParametersAndTheCallerWins) {
  startOnStandin();
  standin_->replyTo("/api/1/query", 200, kOkReply);
  standin_->replyTo("/api/2/body", 200, kOkReply);
  const std::map<std::string, std::string> common = {
      {"app_version", "2.3.4"},
      {"country_code", "AT"},
      {"device", "mac"},
      {"language_code", "en"},
      {"mac", "SERIAL-1234"},
      {"org", "oxal"},
      {"package_name", "com.vandrel.mac.offline"},
      {"realname", "1"},
  };
  // Matching the size makes sure no common parameter exists that the loops below leave unchecked.
  EXPECT_EQ(network_->commonParameters().size(), common.size());

  // The caller's "device" replaces the common one. The integer 5 arrives as the text "5".
  ASSERT_TRUE(get("/query", qv_Network::Parameters{{"device", "desk"}, {"extra", 5}}).isSuccess);
  const auto query = standin_->requestsTo("/api/1/query").at(0);
  EXPECT_EQ(query.method, "GET");
  for (const auto& [key, value] : common) {
    EXPECT_EQ(query.param(key), key == "device" ? "desk" : value) << key;
  }
  EXPECT_EQ(query.param("extra"), "5");

  // With JSON encoding, the same merged parameters travel in a JSON body instead of the query,
  // with the caller's value still winning.
  ASSERT_TRUE(await(network_->request("/api/2/body", Method::POST,
                                      qv_Network::Parameters{{"device", "desk"}}, Encoding::json))
                  .isSuccess);
  const auto posted = standin_->requestsTo("/api/2/body").at(0);
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  auto body = platform::parseJson(posted.body);
  ASSERT_TRUE(body.ok());
  for (const auto& [key, value] : common) {
    EXPECT_EQ(body.value().value(key, ""), key == "device" ? "desk" : value) << key;
  }
}

// Without a session cookie, no Cookie header goes out.
TEST_F(ServiceApiRequestTest, CookieIsSentOnlyWhenTheSessionHasOne) {
  startOnStandin();
  standin_->replyTo("/api/1/who", 200, kOkReply);
  ASSERT_TRUE(get("/who").isSuccess);
  EXPECT_FALSE(standin_->requestsTo("/api/1/who").at(0).header("Cookie").has_value());

  // Once the session holds a login cookie, that cookie is sent in place of the caller's own Cookie
  // header. The second request is at index 1.
  session_->setLoginCookie("ABS_KRLWIFISS=s3cret");
  ASSERT_TRUE(await(network_->request("/who", Method::GET, std::nullopt, Encoding::url,
                                      platform::HttpHeaders{{"Cookie", "caller=1"}}))
                  .isSuccess);
  EXPECT_EQ(standin_->requestsTo("/api/1/who").at(1).header("Cookie"), "ABS_KRLWIFISS=s3cret");
}

// The password mixes '+', '&', '=', a literal "%2B", a space and a non-ASCII letter. All of them
// must survive form encoding and decoding unchanged.
TEST_F(ServiceApiRequestTest, SignInFormArrivesIntact) {
  startOnStandin();
  standin_->replyTo("/api/1/login", 200, kOkReply);
  const std::string password = "p+ss&word=1 %2B é";
  ASSERT_TRUE(
      await(network_->login("user@example.invalid", password, LoginAuthType::email, "+43", "9876"))
          .isSuccess);
  const auto seen = standin_->requestsTo("/api/1/login").at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // The form goes in the POST body only, with an empty query.
  EXPECT_EQ(seen.query, "");
  EXPECT_EQ(seen.param("password"), password);
  EXPECT_EQ(seen.param("username"), "user@example.invalid");
  // With email sign-in, the one account text fills the username, phone and email fields alike.
  EXPECT_EQ(seen.param("phone"), "user@example.invalid");
  EXPECT_EQ(seen.param("email"), "user@example.invalid");
  EXPECT_EQ(seen.param("autokick"), "1");
  EXPECT_EQ(seen.param("auth_by"), "email");
  EXPECT_EQ(seen.param("cc"), "+43");
  EXPECT_EQ(seen.param("sms_code"), "9876");
  EXPECT_EQ(seen.param("org"), "oxal");
}

// The expected rows follow one rule. A reply succeeds when status is "ok" or code is the integer
// 0. On success the message is the status text; on failure it is "error", or "Empty Message" when
// that is absent. A missing or non-numeric code gives -99, and 5.0 counts as 5. The HTTP status is
// ignored, as the 500 row shows. A body that is not a JSON object gives "Data Decode Error" with
// code -1.
TEST_F(ServiceApiRequestTest, EnvelopeDecidesSuccessMessageAndCode) {
  startOnStandin();
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool isSuccess;
    std::string message;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"status ok without code", 200, R"({"status":"ok"})", true, "ok", -99},
      {"code 0 with status error", 200, R"({"code":0,"status":"error"})", true, "error", 0},
      {"only code 5", 200, R"({"code":5})", false, "Empty Message", 5},
      {"service error", 200, R"({"status":"fail","code":7,"error":"bad thing"})", false,
       "bad thing", 7},
      {"code as text", 200, R"({"code":"0","status":"no","error":"x"})", false, "x", -99},
      {"integral double code", 200, R"({"code":5.0,"status":"ok"})", true, "ok", 5},
      {"http error status", 500, R"({"status":"ok","code":0})", true, "ok", 0},
      {"zero-byte body", 200, "", false, "Data Decode Error", -1},
      {"array body", 200, "[1,2]", false, "Data Decode Error", -1},
      {"html body", 502, "<html>bad gateway</html>", false, "Data Decode Error", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->replyTo("/api/1/envelope", c.status, c.body);
    const ResultData result = get("/envelope");
    EXPECT_EQ(result.isSuccess, c.isSuccess);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.code, c.code);
    // A success keeps the raw body and its parsed dictionary. A failure keeps neither and writes
    // an ERROR line with its message.
    if (c.isSuccess) {
      EXPECT_EQ(result.response, c.body);
      auto parsed = platform::Value::fromJson(c.body);
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(result.jsonData, *parsed.value().asDictionary());
    } else {
      EXPECT_TRUE(result.jsonData.empty());
      EXPECT_TRUE(result.response.empty());
      EXPECT_GE(countLogLines("[ERROR]: " + c.message), 1u);
    }
  }
  // A failed reply can start further requests of its own. Drain waits until none is in flight, so
  // teardown finds nothing running.
  EXPECT_TRUE(drain());
}

TEST_F(ServiceApiRequestTest, AReplyCheckSeesTheRawBodyAndItsRefusalSkipsTheDecoding) {
  startOnStandin();
  // Not JSON: decoding it would fail with "Data Decode Error", and count.
  const std::string body = "<html>far too much</html>";
  standin_->replyTo("/api/1/checked", 200, body);
  // errorTimes counts failures charged to a host. The baseline shows the refusal below adds none.
  const std::int64_t errorsBefore = staticData_->errorTimes();
  std::string seen;
  const ResultData refused = await(network_->request(
      "/checked", Method::GET, std::nullopt, Encoding::url, std::nullopt,
      [&seen](std::string_view text) -> std::optional<std::string> {
        // The check receives the undecoded body text before any JSON parsing.
        seen = text;
        return "too much";
      }));
  EXPECT_EQ(seen, body);
  EXPECT_FALSE(refused.isSuccess);
  EXPECT_EQ(refused.message, "too much");
  // The check's text becomes the result's message with code -1. Since the reply is not treated as
  // the service's own, fromServiceReply is false.
  EXPECT_EQ(refused.code, -1);
  EXPECT_FALSE(refused.fromServiceReply);
  // A refusal is the caller's verdict, not a failing host.
  EXPECT_EQ(staticData_->errorTimes(), errorsBefore);
  EXPECT_EQ(countLogLines("[ERROR]: Data Decode Error"), 0u);

  // A check that lets the reply pass changes nothing about it.
  standin_->replyTo("/api/1/checked", 200, R"({"status":"ok","code":0,"n":1})");
  // An empty optional from the check lets the reply go through the normal envelope processing, so
  // "n" is decoded.
  const ResultData passed =
      await(network_->request("/checked", Method::GET, std::nullopt, Encoding::url, std::nullopt,
                              [](std::string_view) { return std::optional<std::string>(); }));
  EXPECT_TRUE(passed.isSuccess);
  EXPECT_EQ(passed.jsonData.at("n"), platform::Value(1));
  EXPECT_TRUE(drain());
}

// The expected cookie is the last "ABS_KRLWIFISS=..." piece of all Set-Cookie headers, cut at its
// ';'. A piece that follows a comma keeps the space after it. That is why the first and third rows
// start with a space and the second does not. An empty string means the reply carried no such
// pair.
TEST_F(ServiceApiRequestTest, SessionCookieIsTheLastPieceNamingIt) {
  startOnStandin();
  struct Case {
    const char* name;
    test_support::HeaderList headers;
    std::string cookie;
  };
  const std::vector<Case> cases = {
      {"after another pair and a comma",
       {{"Set-Cookie", "lang=en; path=/, ABS_KRLWIFISS=abc; path=/; HttpOnly"}},
       " ABS_KRLWIFISS=abc"},
      {"first in its header",
       {{"Set-Cookie", "ABS_KRLWIFISS=first; path=/"}},
       "ABS_KRLWIFISS=first"},
      {"several headers: the last one wins",
       {{"Set-Cookie", "ABS_KRLWIFISS=old; path=/"}, {"Set-Cookie", "ABS_KRLWIFISS=new; path=/"}},
       " ABS_KRLWIFISS=new"},
      {"no such pair", {{"Set-Cookie", "other=1"}}, ""},
      {"no header", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->replyTo("/api/1/cookie", ScriptedReply{200, c.headers, kOkReply, {}});
    const ResultData result = get("/cookie");
    ASSERT_TRUE(result.isSuccess);
    EXPECT_EQ(result.cookie, c.cookie);
  }
}

// A code -1 reply marks the session as a forbidden area. From then on, requests fail without
// reaching the network.
TEST_F(ServiceApiRequestTest, ForbiddenAreaReplyRefusesEveryLaterRequestLocally) {
  startOnStandin();
  standin_->replyTo("/api/1/ip", 200, R"({"code":-1,"status":"fail","error":"region refused"})");
  const ResultData refused = get("/ip");
  EXPECT_FALSE(refused.isSuccess);
  EXPECT_EQ(refused.message, "region refused");
  EXPECT_EQ(refused.code, -1);
  EXPECT_TRUE(session_->isForbiddenArea());

  standin_->replyTo("/api/1/ip", 200, kOkReply);
  const auto promise = network_->request("/ip", Method::GET, std::nullopt, Encoding::url);
  // The promise is checked right after request(), with no pumping, so the refusal settles
  // synchronously.
  ASSERT_TRUE(promise.isSettled()) << "refused without being sent";
  const ResultData local = *promise.wait(0s);
  EXPECT_EQ(local.message, kForbiddenAreaMessage);
  EXPECT_EQ(local.code, -1);
  EXPECT_FALSE(local.isSuccess);
  EXPECT_TRUE(local.jsonData.empty());
  EXPECT_EQ(countLogLines("[ERROR]: " + std::string(kForbiddenAreaMessage)), 1u);
  EXPECT_TRUE(drain());
  EXPECT_EQ(standin_->requestsTo("/api/1/ip").size(), 1u);
  EXPECT_EQ(staticData_->errorTimes(), 0);
}

// Codes 20001, 20010, 40001 and 40007 reach onSpecialCode, and 40002 does not. Only 40007 replaces
// the service's "expired" message with its own text. All of them stay failures from the service
// reply.
TEST_F(ServiceApiRequestTest, SpecialCodesReachTheHookAndFortyThousandSevenMakesItsOwnResult) {
  struct Call {
    std::int64_t code;
    std::string url;
  };
  // The mutex orders the hook's writes to `calls` with the test's reads and clears.
  std::mutex mutex;
  std::vector<Call> calls;
  ServiceHooks hooks;
  hooks.onSpecialCode = [&](std::int64_t code, const std::string& url,
                            const platform::Value::Dictionary& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({code, url});
    EXPECT_TRUE(reply.count("code"));
  };
  startOnStandin(std::move(hooks));
  struct Case {
    std::int64_t code;
    bool hooked;
    std::string message;
  };
  const std::vector<Case> cases = {
      {20001, true, "expired"},  {20010, true, "expired"},
      {40001, true, "expired"},  {40007, true, "请使用翎渡账号登录。"},
      {40002, false, "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.clear();
    }
    standin_->replyTo(
        "/api/1/special", 200,
        R"({"status":"fail","error":"expired","code":)" + std::to_string(c.code) + "}");
    const ResultData result = get("/special");
    EXPECT_FALSE(result.isSuccess);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_TRUE(result.fromServiceReply);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(calls.size(), c.hooked ? 1u : 0u);
    if (c.hooked) {
      EXPECT_EQ(calls[0].code, c.code);
      // The URL as sent, query included.
      EXPECT_EQ(calls[0].url.rfind(standin_->url("/api/1/special?app_version="), 0), 0u)
          << calls[0].url;
    }
  }
  EXPECT_EQ(staticData_->errorTimes(), 0);
}

// The reply is held for 8 s, longer than the cancel takes but shorter than the 10 s wait for the
// request. An uncancelled request would therefore settle with "ok" instead of "cancelled".
TEST_F(ServiceApiRequestTest, CancelledRequestSettlesOnceQuietly) {
  int hookCalls = 0;
  ServiceHooks hooks;
  hooks.onSpecialCode = [&](std::int64_t, const std::string&, const platform::Value::Dictionary&) {
    ++hookCalls;
  };
  startOnStandin(std::move(hooks));
  standin_->replyTo("/api/1/slow", ScriptedReply{200, {}, kOkReply, std::chrono::seconds(8)});
  const auto promise = network_->request("/slow", Method::GET, std::nullopt, Encoding::url);
  // The cancel must come after the request is in flight. Otherwise it could settle before being
  // sent.
  ASSERT_TRUE(standin_->waitForRequest("/api/1/slow", 10s));
  network_->cancelAllTasks();
  const ResultData result = await(promise);
  EXPECT_EQ(result.message, "cancelled");
  EXPECT_EQ(result.code, -1);
  EXPECT_FALSE(result.isSuccess);
  EXPECT_TRUE(drain());
  EXPECT_EQ(countLogLines("[DEBUG]: [NET CANCELLED] Path: slow"), 1u);
  // A cancellation is quiet: no ERROR line, no host error count, no remote-log upload and no hook
  // call.
  for (const auto& line : logLines()) EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
  EXPECT_EQ(staticData_->errorTimes(), 0);
  EXPECT_TRUE(standin_->requestsTo("/api/2/log").empty());
  EXPECT_EQ(hookCalls, 0);
}

// toModel decodes only successful results. Each failure writes a "toModelError:" line naming the
// type.
TEST_F(ServiceApiRequestTest, ToModelDecodesSuccessesOnlyAndNamesTheType) {
  startOnStandin();
  standin_->replyTo("/api/2/line/region", 200,
                    R"({"status":"ok","code":0,"regions":[{"name":"AT","lines":[{"id":3}]}]})");
  const ResultData ok = get("/api/2/line/region");
  const auto regions = toModel<RegionsModel>(ok);
  ASSERT_TRUE(regions.has_value());
  ASSERT_TRUE(regions->regions.has_value());
  EXPECT_EQ(regions->regions->at(0).name, "AT");
  EXPECT_EQ(regions->code, 0);

  EXPECT_FALSE(toModel<RegionsModel>(ResultData::failure("nope")).has_value());
  EXPECT_EQ(countLogLines("[DEBUG]: toModelError: RegionsModel"), 1u);

  // The copy stays a success with the good jsonData, and only its response text is broken. The
  // decode failing here therefore shows that toModel reads `response`.
  ResultData wrongShape = ok;
  wrongShape.response = R"({"regions":"not a list"})";
  EXPECT_FALSE(toModel<RegionsModel>(wrongShape).has_value());
  // After the second type-name line, the next line is a further toModelError line with different
  // text from the bare type name.
  const auto lines = logLines();
  const auto first = std::find(lines.begin(), lines.end(), "[DEBUG]: toModelError: RegionsModel");
  ASSERT_NE(first, lines.end());
  const auto second = std::find(first + 1, lines.end(), "[DEBUG]: toModelError: RegionsModel");
  ASSERT_NE(second, lines.end());
  ASSERT_NE(second + 1, lines.end());
  EXPECT_EQ((second + 1)->rfind("[DEBUG]: toModelError: ", 0), 0u);
  EXPECT_NE(*(second + 1), "[DEBUG]: toModelError: RegionsModel");
}

// A reply of the service (or of whoever answers in its name) cannot move a
// request off HTTPS or the API hosts: the sign-in's password, a session's
// cookie and the log upload go nowhere else, and the caller sees a failed
// request.
TEST_F(ServiceApiRequestTest, RequestsNeverLeaveHttpsOrTheApiHosts) {
  auto plain = ServiceStandin::http();
  auto other = ServiceStandin::https();  // the second API host, "localhost"
  for (const char* path : {"/api/1/login", "/api/1/user/misc-info", "/api/2/log/file", "/x"}) {
    plain->replyTo(path, 200, kOkReply);
    other->replyTo(path, 200, kOkReply);
  }
  start({hostOf(*standin_), hostOf(*other, "localhost")});
  const std::string insecure(platform::kUrlErrorInsecureRedirectText);
  const std::string refused(platform::kUrlErrorRedirectRefusedText);
  // The redirect reply has only a Location header and an empty body.
  const auto redirect = [&](const std::string& path, int status, const std::string& to) {
    standin_->replyTo(path, ScriptedReply{status, {{"Location", to}}, "", {}});
  };
  const auto signIn = [&] {
    return await(network_->login("user@example.com", "secret", LoginAuthType::username, "", ""));
  };

  redirect("/api/1/login", 307, plain->url("/api/1/login"));
  EXPECT_EQ(signIn().message, insecure);
  redirect("/api/1/user/misc-info", 302, plain->url("/api/1/user/misc-info"));
  EXPECT_EQ(get("/user/misc-info").message, insecure);
  redirect("/api/2/log/file", 307, plain->url("/api/2/log/file"));
  EXPECT_FALSE(await(network_->uploadLogFile("data", "name.log.zip")).isSuccess);
  EXPECT_EQ(get(plain->url("/x")).message,
            "Request not sent: " + plain->url("/x") + " is not an HTTPS address");
  ASSERT_TRUE(drain());
  EXPECT_TRUE(plain->requests().empty()) << "a request went out in clear text";

  // Another API host: a GET goes on there, the sign-in's body does not; a
  // host that is none of them is not reached at all.
  redirect("/api/1/login", 307, other->url("/api/1/login").replace(8, 9, "localhost"));
  EXPECT_EQ(signIn().message, refused);
  redirect("/api/1/user/misc-info", 302,
           other->url("/api/1/user/misc-info").replace(8, 9, "localhost"));
  // A GET redirected to another API host is followed and succeeds there.
  EXPECT_TRUE(get("/user/misc-info").isSuccess);
  // A host outside the API list is refused even over HTTPS.
  redirect("/api/1/user/misc-info", 302, "https://elsewhere.invalid/api/1/user/misc-info");
  EXPECT_EQ(get("/user/misc-info").message, refused);
  ASSERT_TRUE(drain());
  EXPECT_TRUE(other->requestsTo("/api/1/login").empty()) << "the password went to another host";
  EXPECT_EQ(other->requestsTo("/api/1/user/misc-info").size(), 1u);
}

}  // namespace
}  // namespace vandrel::core
