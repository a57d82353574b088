#include "daemon/tun_steering.h"

#include <linux/bpf.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/file_io.h"

namespace vandrel::daemon {
namespace {

using platform::IpAddress;

platform::Error steeringError(int code, const std::string& message) {
  return platform::Error{"vandrel.daemon.tunnel", code, message};
}

// The program's registers: the packet (the legacy packet loads want it
// in r6), the flow's hash, whether the packet comes from the interface's
// own address, and a scratch one.
constexpr std::uint8_t kR0 = 0, kR1 = 1, kPacket = 6, kHash = 7, kOurs = 8, kScratch = 9;

// Writes the program: an instruction at a time, jumps to labels set later.
class Program {
 public:
  using Label = std::size_t;

  Label label() {
    at_.push_back(kUnset);
    return at_.size() - 1;
  }
  void place(Label label) { at_[label] = code_.size(); }

  void movReg(std::uint8_t dst, std::uint8_t src) { add(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0); }
  void mov32(std::uint8_t dst, std::int32_t imm) { add(BPF_ALU | BPF_MOV | BPF_K, dst, 0, imm); }
  void movReg32(std::uint8_t dst, std::uint8_t src) { add(BPF_ALU | BPF_MOV | BPF_X, dst, src, 0); }
  void alu32(std::uint8_t op, std::uint8_t dst, std::int32_t imm) {
    add(BPF_ALU | op | BPF_K, dst, 0, imm);
  }
  void xorReg32(std::uint8_t dst, std::uint8_t src) { add(BPF_ALU | BPF_XOR | BPF_X, dst, src, 0); }
  // kR0 = the packet's bytes at `offset` from its IP header, in host order
  // (a packet too short for them ends the program with queue 0).
  void load(std::uint8_t size, std::int32_t offset) { add(BPF_LD | size | BPF_ABS, 0, 0, offset); }
  void loadAt(std::uint8_t size, std::uint8_t base, std::int32_t offset) {
    add(BPF_LD | size | BPF_IND, 0, base, offset);
  }
  void jumpIf(std::uint8_t op, std::uint8_t reg, std::uint32_t value, Label to) {
    jumps_.push_back({code_.size(), to});
    add(BPF_JMP32 | op | BPF_K, reg, 0, static_cast<std::int32_t>(value));
  }
  void jump(Label to) {
    jumps_.push_back({code_.size(), to});
    add(BPF_JMP | BPF_JA, 0, 0, 0);
  }
  void exit() { add(BPF_JMP | BPF_EXIT, 0, 0, 0); }

  std::vector<bpf_insn> finish() {
    for (const auto& [from, to] : jumps_) {
      code_[from].off = static_cast<std::int16_t>(at_[to] - from - 1);
    }
    return code_;
  }

 private:
  static constexpr std::size_t kUnset = ~std::size_t{0};
  void add(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int32_t imm) {
    bpf_insn insn{};
    insn.code = code;
    insn.dst_reg = dst & 0xf;
    insn.src_reg = src & 0xf;
    insn.imm = imm;
    code_.push_back(insn);
  }

  std::vector<bpf_insn> code_;
  std::vector<std::size_t> at_;
  std::vector<std::pair<std::size_t, Label>> jumps_;
};

// The address's 32-bit words as the packet loads read them.
std::uint32_t wordOf(const IpAddress& address, std::size_t index) {
  const auto* bytes = address.bytes.data() + 4 * index;
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

const SteeredAddress* ofFamily(const std::vector<SteeredAddress>& listeners, int family) {
  for (const auto& steered : listeners) {
    if (steered.address.family == family) return &steered;
  }
  return nullptr;
}

// With kOurs set, a packet whose source port (the high half of kR0) is a
// listener's goes to that listener's queue; anything else to the hash.
void steerListeners(Program& p, const SteeredAddress* steered, Program::Label mix,
                    std::vector<Program::Label>& queues) {
  if (!steered) {
    p.jump(mix);
    return;
  }
  p.jumpIf(BPF_JEQ, kOurs, 0, mix);
  p.alu32(BPF_RSH, kR0, 16);
  for (std::size_t i = 0; i < steered->ports.size(); ++i) {
    while (queues.size() <= i) queues.push_back(p.label());
    p.jumpIf(BPF_JEQ, kR0, steered->ports[i], queues[i]);
  }
  p.jump(mix);
}

// With the protocol in kR0: a TCP or UDP packet's ports (put in kR0 by
// `loadPorts`) join the hash, and a listener's packet goes to its queue;
// anything else goes to the hash.
void steerByPorts(Program& p, const std::function<void()>& loadPorts, const SteeredAddress* steered,
                  Program::Label mix, std::vector<Program::Label>& queues) {
  const auto ports = p.label();
  p.jumpIf(BPF_JEQ, kR0, IPPROTO_TCP, ports);
  p.jumpIf(BPF_JEQ, kR0, IPPROTO_UDP, ports);
  p.jump(mix);
  p.place(ports);
  loadPorts();
  p.xorReg32(kHash, kR0);
  steerListeners(p, steered, mix, queues);
}

std::vector<bpf_insn> steeringProgram(const std::vector<SteeredAddress>& listeners) {
  Program p;
  const auto v4 = p.label(), v6 = p.label(), mix = p.label();
  std::vector<Program::Label> queues;
  p.movReg(kPacket, kR1);
  p.load(BPF_B, 0);
  p.movReg32(kScratch, kR0);
  p.alu32(BPF_RSH, kScratch, 4);
  p.jumpIf(BPF_JEQ, kScratch, 4, v4);
  p.jumpIf(BPF_JEQ, kScratch, 6, v6);
  p.mov32(kR0, 0);
  p.exit();

  // IPv4: the hash of both addresses (and ports), and whether the source
  // is the interface's own address.
  const SteeredAddress* own4 = ofFamily(listeners, AF_INET);
  p.place(v4);
  p.alu32(BPF_AND, kR0, 0x0f);
  p.alu32(BPF_LSH, kR0, 2);
  p.movReg32(kScratch, kR0);  // the header's length: where the ports are
  p.load(BPF_W, 12);
  p.movReg32(kHash, kR0);
  p.mov32(kOurs, 0);
  if (own4) {
    const auto other = p.label();
    p.jumpIf(BPF_JNE, kR0, wordOf(own4->address, 0), other);
    p.mov32(kOurs, 1);
    p.place(other);
  }
  p.load(BPF_W, 16);
  p.xorReg32(kHash, kR0);
  p.load(BPF_B, 9);
  steerByPorts(
      p, [&p] { p.loadAt(BPF_W, kScratch, 0); }, own4, mix, queues);

  // IPv6, the same (a packet with extension headers goes by its addresses).
  const SteeredAddress* own6 = ofFamily(listeners, AF_INET6);
  p.place(v6);
  p.mov32(kHash, 0);
  p.mov32(kOurs, own6 ? 1 : 0);
  for (std::int32_t word = 0; word < 4; ++word) {
    p.load(BPF_W, 8 + 4 * word);
    p.xorReg32(kHash, kR0);
    if (own6) {
      const auto same = p.label();
      p.jumpIf(BPF_JEQ, kR0, wordOf(own6->address, static_cast<std::size_t>(word)), same);
      p.mov32(kOurs, 0);
      p.place(same);
    }
  }
  for (std::int32_t word = 0; word < 4; ++word) {
    p.load(BPF_W, 24 + 4 * word);
    p.xorReg32(kHash, kR0);
  }
  p.load(BPF_B, 6);
  steerByPorts(
      p, [&p] { p.load(BPF_W, 40); }, own6, mix, queues);

  // The kernel takes the queue as the result modulo their count: the
  // hash's well-mixed high half.
  p.place(mix);
  p.movReg32(kR0, kHash);
  p.alu32(BPF_MUL, kR0, static_cast<std::int32_t>(0x9e3779b1u));
  p.alu32(BPF_RSH, kR0, 16);
  p.exit();
  for (std::size_t i = 0; i < queues.size(); ++i) {
    p.place(queues[i]);
    p.mov32(kR0, static_cast<std::int32_t>(i));
    p.exit();
  }
  return p.finish();
}

// The program's descriptor; -1 with errno when the kernel refuses it, and
// then the verifier's reasons in `log` when there is one.
int loadProgram(const std::vector<bpf_insn>& code, std::string* log) {
  static const char kLicense[] = "";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<std::uintptr_t>(code.data());
  attr.insn_cnt = static_cast<std::uint32_t>(code.size());
  attr.license = reinterpret_cast<std::uintptr_t>(kLicense);
  if (log) {
    attr.log_buf = reinterpret_cast<std::uintptr_t>(log->data());
    attr.log_size = static_cast<std::uint32_t>(log->size());
    attr.log_level = 1;
  }
  return static_cast<int>(::syscall(__NR_bpf, BPF_PROG_LOAD, &attr, sizeof(attr)));
}

}  // namespace

platform::Result<void> steerTunQueues(int queueFd, const std::vector<SteeredAddress>& listeners) {
  const auto code = steeringProgram(listeners);
  platform::UniqueFd program(loadProgram(code, nullptr));
  if (!program) {
    const int error = errno;
    // Asked again for the verifier's reasons (a log asked for at once could
    // overflow and fail a program that is sound).
    std::string log(16384, '\0');
    platform::UniqueFd again(loadProgram(code, &log));
    log.resize(::strnlen(log.data(), log.size()));
    if (log.size() > 512) log = log.substr(log.size() - 512);
    return steeringError(error, std::string("the kernel refused the steering program: ") +
                                    std::strerror(error) + (log.empty() ? "" : ": " + log));
  }
  int fd = program.get();
  if (::ioctl(queueFd, TUNSETSTEERINGEBPF, &fd) != 0) {
    const int error = errno;
    return steeringError(
        error, std::string("the interface's queues cannot be steered: ") + std::strerror(error));
  }
  return platform::success();
}

}  // namespace vandrel::daemon
