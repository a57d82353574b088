#pragma once

// What every end-to-end world gives the application side
// (vandrel-e2e-client), whichever daemon and network sit behind it: the
// bundle it knows itself and the service's certificate by, the run-time
// knobs that lead it to the service, the daemon and the helper, and the
// service's answers for its one account and its one line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cert_bundle.h"
#include "tests/support/service_standin.h"
#include "tests/support/test_certs.h"

namespace vandrel::e2e {

constexpr char kAccount[] = "kim@example.com";

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The bundle's identity and its pinned certificates: the test authority's,
// which signs the service stand-in's.
inline void writeBundleIdentity(const std::filesystem::path& bundle) {
  writeFile(bundle / "Contents/Info.json",
            R"({"CFBundleIdentifier":"com.vandrel.mac.offline",)"
            R"("CFBundleShortVersionString":"2.3.4","CFBundleVersion":"77"})");
  auto packed = core::packCertBundle({test_support::TestCertificateAuthority::shared().der()});
  ASSERT_TRUE(packed.ok());
  writeFile(bundle / "Contents/Resources/icon.xcImage", packed.value());
}

// The application side's environment: its home's folders and the knobs
// that name the bundle, the service, the daemon and the helper.
inline std::vector<std::string> clientEnvironment(const std::filesystem::path& home,
                                                  const std::filesystem::path& bundle,
                                                  const test_support::ServiceStandin& service,
                                                  int daemonPort,
                                                  const std::filesystem::path& helperSocket) {
  return {
      "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
      "HOME=" + home.string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "VANDREL_BUNDLE=" + bundle.string(),
      "VANDREL_API_HOSTS=" + service.hostAndPort(),
      "VANDREL_DAEMON_ADDR=127.0.0.1:" + std::to_string(daemonPort),
      "VANDREL_HELPER_SOCKET=" + helperSocket.string(),
  };
}

// The application side signing in as kAccount and connecting in `mode`.
inline std::vector<std::string> clientArguments(const std::string& program,
                                                const std::string& mode) {
  return {program, "--account", kAccount, "--password", "secret", "--mode", mode};
}

// The service for kAccount: one region (Japan) with one line (Tokyo 1,
// id 11) at `lineAddress`, whose connect answers with `lineConfig` (the
// "SSConf" or "SSWConf" member of the session's config), and plain
// answers to what the client asks on the way. Paths without "/api/2" go
// under "/api/1".
inline void scriptOneLineService(test_support::ServiceStandin& service,
                                 const std::string& lineAddress, const std::string& lineConfig) {
  const std::string ok = R"({"status":"ok","code":0})";
  test_support::ScriptedReply login;
  login.headers = {{"Set-Cookie", "ABS_KRLWIFISS=e2e-cookie; Path=/"}};
  login.body = ok;
  service.replyTo("/api/1/login", login);
  service.replyTo("/api/1/ip", 200, R"({"status":"ok","code":0,"ip":"192.0.2.9","location":"de"})");
  service.replyTo("/api/1/app/links", 200, ok);
  service.replyTo("/api/1/user/misc-info", 200,
                  R"({"status":"ok","code":0,"remaining_days":30,"expired":false,)"
                  R"("expire_at_time":1900000000,"user_id":77,"password_setup":true,)"
                  R"("ads_free":false,"remaining_seconds":1,"email":")" +
                      std::string(kAccount) + R"("})");
  service.replyTo("/api/2/line/region", 200,
                  R"({"status":"ok","code":0,"regions":[{"code":"jp","name":"Japan",)"
                  R"("icon":"jp.png","lines":[{"id":11,"name":"Tokyo 1","location":"Tokyo",)"
                  R"("ipaddr":")" +
                      lineAddress + R"("}]}]})");
  service.replyTo("/api/2/line/connect/0", 200,
                  R"({"status":"ok","code":0,"lineID":11,"boostSession":"bs-e2e","config":{)" +
                      lineConfig + "}}");
  service.replyTo("/api/2/line/disconnect/11", 200, ok);
  service.replyTo("/api/2/log", 200, ok);
}

}  // namespace vandrel::e2e
