// The daemon's request checks: every field of the four start requests comes
// from a caller, and what passes runs as root (arguments of the packaged
// components, addresses of routes, a proxy script). Each line of the input
// is a field, taken in order; a request that passes must hold only what its
// settings promise: loopback local endpoints, ports in range, names without
// control bytes or a leading '-', addresses that read back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/caller_identity.h"
#include "daemon/request_checks.h"
#include "daemon/requests.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace daemon = vandrel::daemon;

// Splits the input into lines and hands them out strictly in order, so a request's fields are its
// consecutive lines; the constructor keeps empty lines between newlines but adds none for a
// trailing one, so "a\n\nb" gives "a", "", "b" and "a\n" gives only "a".
class Fields {
 public:
  explicit Fields(std::string_view text) {
    while (!text.empty()) {
      const auto newline = text.find('\n');
      lines_.emplace_back(text.substr(0, newline));
      text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    }
  }
  // Once the lines run out every further field is an empty string, so even an empty input fills a
  // whole request.
  std::string text() { return next_ < lines_.size() ? lines_[next_++] : std::string(); }
  // A field starting with '=' becomes a base-31 hash of its first 12 bytes modulo 70000, reaching
  // numbers near and past 65535 from any text: "=A" gives 61*31+65 = 1956. Other fields go through
  // atoll, and an empty field is 0.
  std::int64_t number() {
    const std::string field = text();
    std::int64_t value = 0;
    for (const char c : field.substr(0, 12)) value = value * 31 + static_cast<unsigned char>(c);
    return field.empty() ? 0 : (field[0] == '=' ? value % 70000 : std::atoll(field.c_str()));
  }
  // Takes up to `most` of the remaining lines and consumes them, so every field read afterwards
  // comes from the lines past the list.
  std::vector<std::string> rest(std::size_t most) {
    std::vector<std::string> list;
    while (next_ < lines_.size() && list.size() < most) list.push_back(lines_[next_++]);
    return list;
  }
  // Returns every line, consumed or not, for the per-field checks in the entry point.
  const std::vector<std::string>& all() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// The rule for values that end up as arguments: not empty, no leading '-' that could read as an
// option, and no control bytes.
bool safeWord(std::string_view text) {
  return !text.empty() && text.front() != '-' && !daemon::hasControlBytes(text);
}

// Port 0 always fails; local listening ports pass 1024 as `lowest`, so 1 through 1023 fail as
// well.
bool validPort(int port, int lowest = 1) { return port >= lowest && port <= 65535; }

void checkSs(Fields& f) {
  // A braced initializer evaluates its elements left to right, so lines map to SsRequest's members
  // in declaration order.
  daemon::SsRequest request{f.text(), f.number(), f.text(), f.text(),
                            f.number(), static_cast<std::int32_t>(f.number()), f.text(), f.text()};
  auto settings = daemon::checkSsRequest(request);
  if (!settings.ok()) return;
  const auto& s = settings.value();
  VANDREL_FUZZ_CHECK(safeWord(s.server), s.server);
  VANDREL_FUZZ_CHECK(validPort(s.port) && validPort(s.localPort, 1024), "ports");
  VANDREL_FUZZ_CHECK(!s.password.empty() && !daemon::hasControlBytes(s.password), "password");
  bool known = false;
  for (const auto& method : daemon::ssMethods()) known = known || method == s.method;
  VANDREL_FUZZ_CHECK(known, s.method);
  if (s.webSocket) {
    VANDREL_FUZZ_CHECK(safeWord(s.webSocket->host), s.webSocket->host);
    // A WebSocket path must start with '/' and hold neither control bytes nor ';'.
    VANDREL_FUZZ_CHECK(!s.webSocket->path.empty() && s.webSocket->path.front() == '/' &&
                           !daemon::hasControlBytes(s.webSocket->path) &&
                           s.webSocket->path.find(';') == std::string::npos,
                       s.webSocket->path);
  }
}

void checkHttpProxy(Fields& f) {
  daemon::HttpProxyRequest request{f.text(), f.number(), f.text(), f.number()};
  auto settings = daemon::checkHttpProxyRequest(request);
  if (!settings.ok()) return;
  const auto& s = settings.value();
  VANDREL_FUZZ_CHECK(s.listenAddress.isLoopback() && s.socksAddress.isLoopback(), "loopback");
  VANDREL_FUZZ_CHECK(validPort(s.listenPort) && validPort(s.socksPort), "ports");
  // The listening endpoint may share the SOCKS address or the port, but not both.
  VANDREL_FUZZ_CHECK(!(s.listenAddress == s.socksAddress && s.listenPort == s.socksPort), "same");
}

// Lines are read as mode, proxy address, proxy port and script port, then up to 8 domains and up
// to 4 networks.
void checkSystemProxy(Fields& f) {
  daemon::SystemProxyRequest request;
  request.mode = static_cast<std::int32_t>(f.number());
  request.httpProxyAddr = f.text();
  request.httpProxyPort = f.number();
  request.pacServerPort = f.number();
  request.domains = f.rest(8);
  request.nets = f.rest(4);
  auto settings = daemon::checkSystemProxyRequest(request);
  if (!settings.ok()) return;
  const auto& s = settings.value();
  VANDREL_FUZZ_CHECK(s.proxyAddress.isLoopback() && validPort(s.proxyPort), "proxy");
  // Global mode serves no proxy script: its port is not used.
  VANDREL_FUZZ_CHECK(!s.intelligent || validPort(s.pacPort, 1024), "pac port");
  for (const auto& domain : s.domains) {
    VANDREL_FUZZ_CHECK(daemon::isHostName(domain) || daemon::IpAddress::parse(domain), domain);
    // Beyond being a host name or an address, a domain carries no quote, backslash or angle
    // bracket.
    VANDREL_FUZZ_CHECK(domain.find_first_of("\"'\\<>") == std::string::npos, domain);
  }
  for (const auto& net : s.nets) {
    VANDREL_FUZZ_CHECK(net.prefix >= 0 && net.prefix <= (net.address.family == AF_INET ? 32 : 128),
                       net.text());
  }
}

void checkTun(Fields& f) {
  daemon::TunRequest request;
  request.tunName = f.text();
  request.tunAddr = f.text();
  request.tunMask = f.text();
  request.tunGateway = f.text();
  // At most two DNS lines are consumed, so the MTU line follows them, and the exclusions take up
  // to 16 of the lines after the SOCKS address.
  request.dns = f.rest(2);
  request.mtu = f.number();
  request.socksAddr = f.text();
  request.exclude = f.rest(16);
  auto settings = daemon::checkTunRequest(request);
  if (!settings.ok()) return;
  const auto& s = settings.value();
  VANDREL_FUZZ_CHECK(!s.name.empty() && s.name.size() <= daemon::kMaxInterfaceName &&
                         s.name.find('/') == std::string::npos && safeWord(s.name),
                     s.name);
  VANDREL_FUZZ_CHECK(s.socks.address.isLoopback() && validPort(s.socks.port), "socks");
  // The MTU is bounded to 1280 through 9000, both ends included.
  VANDREL_FUZZ_CHECK(s.mtu >= 1280 && s.mtu <= 9000, "mtu");
  for (const auto& entry : s.exclude) {
    // Each exclusion holds either a parsed address or a valid host name.
    VANDREL_FUZZ_CHECK(entry.address || daemon::isHostName(entry.hostName), entry.hostName);
  }
}

// The small rules on one field.
void checkField(const std::string& field) {
  // An address that parses must parse again from its own text to an equal address.
  if (const auto address = daemon::IpAddress::parse(field)) {
    const auto again = daemon::IpAddress::parse(address->text());
    VANDREL_FUZZ_CHECK(again && *again == *address, field);
  }
  if (const auto network = daemon::IpNetwork::parse(field)) {
    VANDREL_FUZZ_CHECK(network->prefix >= 0 &&
                           network->prefix <= (network->address.family == AF_INET ? 32 : 128),
                       field);
  }
  if (daemon::isHostName(field)) {
    VANDREL_FUZZ_CHECK(field.size() <= 254 && field.front() != '-' &&
                           !daemon::hasControlBytes(field),
                       field);
  }
  const std::string quoted = daemon::quoted(field);
  // Quoting bounds its output to 4*64+8 bytes and strips every control byte.
  VANDREL_FUZZ_CHECK(!daemon::hasControlBytes(quoted) && quoted.size() <= 4 * 64 + 8, quoted);
  if (const auto end = daemon::checkLoopbackEndpoint("field", field); end.ok()) {
    VANDREL_FUZZ_CHECK(end.value().address.isLoopback() && validPort(end.value().port), field);
  }
  if (const auto fd = daemon::descriptorOfPeer(field)) {
    // Only the canonical form passes: "fd:07" could yield 7, but "fd:" + "7" differs from the
    // field, so the check would fail.
    VANDREL_FUZZ_CHECK(*fd >= 0 && field == "fd:" + std::to_string(*fd), field);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vandrel::fuzz::asText(data, size);
  // The first byte picks the request; every line is also a field alone.
  Fields fields(text.empty() ? text : text.substr(1));
  // The first byte modulo 4 picks the request: 'B' (66) gives 2, the system proxy. An empty input
  // gives 0, an SS request built only from empty fields.
  switch (text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 4) {
    case 0: checkSs(fields); break;
    case 1: checkHttpProxy(fields); break;
    case 2: checkSystemProxy(fields); break;
    default: checkTun(fields); break;
  }
  // Every line is checked alone, whether or not the request consumed it.
  for (const auto& field : fields.all()) checkField(field);
  return 0;
}
