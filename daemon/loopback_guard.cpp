#include "daemon/loopback_guard.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace vandrel::daemon {
namespace {

constexpr std::string_view kDomain = "vandrel.daemon.guard";
// A batch the kernel answers with EAGAIN asked it to load a module first
// (nf_tables' expressions, on kernels that build them as modules): sent
// again, as the kernel expects.
constexpr int kTries = 4;

platform::Error guardError(int code, const std::string& message) {
  return platform::Error{std::string(kDomain), code, message};
}

// Netlink attributes, appended to a message under construction; nested
// ones are closed by end().
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void bytes(std::uint16_t type, const void* data, std::size_t size) {
    const std::size_t start = begin(type);
    out_.append(static_cast<const char*>(data), size);
    end(start);
  }
  void string(std::uint16_t type, std::string_view text) {
    const std::string terminated = std::string(text) + '\0';
    bytes(type, terminated.data(), terminated.size());
  }
  void be32(std::uint16_t type, std::uint32_t value) {
    const std::uint32_t wire = htonl(value);
    bytes(type, &wire, sizeof(wire));
  }
  std::size_t nest(std::uint16_t type) { return begin(type | NLA_F_NESTED); }
  void end(std::size_t start) {
    const auto length = static_cast<std::uint16_t>(out_.size() - start);
    std::memcpy(out_.data() + start, &length, sizeof(length));
    out_.append(NLA_ALIGN(out_.size()) - out_.size(), '\0');
  }

 private:
  std::size_t begin(std::uint16_t type) {
    const std::size_t start = out_.size();
    nlattr header{0, type};
    out_.append(reinterpret_cast<const char*>(&header), sizeof(header));
    return start;
  }
  std::string& out_;
};

// One message of the batch: header and nfgenmsg, then what `body` writes.
template <typename Body>
void message(std::string& out, std::uint16_t type, std::uint16_t flags, std::uint32_t sequence,
             std::uint8_t family, std::uint16_t resource, Body body) {
  const std::size_t start = out.size();
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  header.nlmsg_seq = sequence;
  out.append(reinterpret_cast<const char*>(&header), sizeof(header));
  nfgenmsg generic{};
  generic.nfgen_family = family;
  generic.version = NFNETLINK_V0;
  generic.res_id = htons(resource);
  out.append(reinterpret_cast<const char*>(&generic), sizeof(generic));
  out.append(NLMSG_ALIGN(out.size()) - out.size(), '\0');
  Writer writer(out);
  body(writer);
  const auto length = static_cast<std::uint32_t>(out.size() - start);
  std::memcpy(out.data() + start, &length, sizeof(length));
}

std::uint16_t tablesMessage(int type) {
  return static_cast<std::uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | type);
}

// One expression of a rule: its name and what `data` writes.
template <typename Data>
void expression(Writer& writer, std::string_view name, Data data) {
  const auto element = writer.nest(NFTA_LIST_ELEM);
  writer.string(NFTA_EXPR_NAME, name);
  const auto inner = writer.nest(NFTA_EXPR_DATA);
  data(writer);
  writer.end(inner);
  writer.end(element);
}

void load(Writer& writer, std::uint32_t metaKey) {
  expression(writer, "meta", [&](Writer& w) {
    w.be32(NFTA_META_KEY, metaKey);
    w.be32(NFTA_META_DREG, NFT_REG_1);
  });
}

void compare(Writer& writer, std::uint32_t op, const void* value, std::size_t size) {
  expression(writer, "cmp", [&](Writer& w) {
    w.be32(NFTA_CMP_SREG, NFT_REG_1);
    w.be32(NFTA_CMP_OP, op);
    const auto data = w.nest(NFTA_CMP_DATA);
    w.bytes(NFTA_DATA_VALUE, value, size);
    w.end(data);
  });
}

// A rule of the chain: a packet of `port`'s protocol toward `port` on an
// address of this machine, from a socket of neither root nor the
// children, is refused. Cheap tests first: every packet the machine sends
// passes this chain.
void rule(Writer& writer, uid_t childrenUid, const GuardedPort& port) {
  const auto expressions = writer.nest(NFTA_RULE_EXPRESSIONS);
  load(writer, NFT_META_L4PROTO);
  const auto protocol = static_cast<std::uint8_t>(port.first);
  compare(writer, NFT_CMP_EQ, &protocol, sizeof(protocol));
  expression(writer, "payload", [](Writer& w) {
    w.be32(NFTA_PAYLOAD_DREG, NFT_REG_1);
    w.be32(NFTA_PAYLOAD_BASE, NFT_PAYLOAD_TRANSPORT_HEADER);
    w.be32(NFTA_PAYLOAD_OFFSET, 2);  // the destination port, in TCP and UDP alike
    w.be32(NFTA_PAYLOAD_LEN, 2);
  });
  const std::uint16_t wirePort = htons(port.second);
  compare(writer, NFT_CMP_EQ, &wirePort, sizeof(wirePort));
  // A packet without a full socket (a closing connection's last ACK) has
  // no owner to load: the rule stops here and the packet goes on.
  load(writer, NFT_META_SKUID);
  const std::uint32_t root = 0;
  const std::uint32_t children = childrenUid;
  compare(writer, NFT_CMP_NEQ, &root, sizeof(root));
  compare(writer, NFT_CMP_NEQ, &children, sizeof(children));
  expression(writer, "fib", [](Writer& w) {
    w.be32(NFTA_FIB_DREG, NFT_REG_1);
    w.be32(NFTA_FIB_RESULT, NFT_FIB_RESULT_ADDRTYPE);
    w.be32(NFTA_FIB_FLAGS, NFTA_FIB_F_DADDR);
  });
  const std::uint32_t local = RTN_LOCAL;
  compare(writer, NFT_CMP_EQ, &local, sizeof(local));
  expression(writer, "reject", [&](Writer& w) {
    if (port.first == IPPROTO_TCP) {
      w.be32(NFTA_REJECT_TYPE, NFT_REJECT_TCP_RST);
    } else {
      w.be32(NFTA_REJECT_TYPE, NFT_REJECT_ICMPX_UNREACH);
      const std::uint8_t code = NFT_REJECT_ICMPX_PORT_UNREACH;
      w.bytes(NFTA_REJECT_ICMP_CODE, &code, sizeof(code));
    }
  });
  writer.end(expressions);
}

template <typename T>
T readAt(std::string_view bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

std::string guardBatch(bool create, uid_t childrenUid, const std::set<GuardedPort>& ports,
                       std::uint32_t sequence, std::size_t& count) {
  std::string out;
  count = 0;
  message(out, NFNL_MSG_BATCH_BEGIN, 0, sequence++, AF_UNSPEC, NFNL_SUBSYS_NFTABLES,
          [](Writer&) {});
  const auto tables = [&](int type, std::uint16_t flags, auto body) {
    message(out, tablesMessage(type), static_cast<std::uint16_t>(NLM_F_ACK | flags), sequence++,
            NFPROTO_INET, 0, body);
    ++count;
  };
  if (create) {
    tables(NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL, [](Writer& w) {
      w.string(NFTA_TABLE_NAME, LoopbackGuard::kTable);
      w.be32(NFTA_TABLE_FLAGS, NFT_TABLE_F_OWNER);
    });
    tables(NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL, [](Writer& w) {
      w.string(NFTA_CHAIN_TABLE, LoopbackGuard::kTable);
      w.string(NFTA_CHAIN_NAME, LoopbackGuard::kChain);
      const auto hook = w.nest(NFTA_CHAIN_HOOK);
      w.be32(NFTA_HOOK_HOOKNUM, NF_INET_LOCAL_OUT);
      w.be32(NFTA_HOOK_PRIORITY, 0);
      w.end(hook);
      w.be32(NFTA_CHAIN_POLICY, NF_ACCEPT);
      w.string(NFTA_CHAIN_TYPE, "filter");
    });
  } else {
    // Every rule of the chain goes, in the same batch as the new ones.
    tables(NFT_MSG_DELRULE, 0, [](Writer& w) {
      w.string(NFTA_RULE_TABLE, LoopbackGuard::kTable);
      w.string(NFTA_RULE_CHAIN, LoopbackGuard::kChain);
    });
  }
  for (const auto& port : ports) {
    tables(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, [&](Writer& w) {
      w.string(NFTA_RULE_TABLE, LoopbackGuard::kTable);
      w.string(NFTA_RULE_CHAIN, LoopbackGuard::kChain);
      rule(w, childrenUid, port);
    });
  }
  message(out, NFNL_MSG_BATCH_END, 0, sequence, AF_UNSPEC, NFNL_SUBSYS_NFTABLES, [](Writer&) {});
  return out;
}

LoopbackGuard::LoopbackGuard(uid_t childrenUid) : childrenUid_(childrenUid) {}

platform::Result<void> LoopbackGuard::guard(const std::set<GuardedPort>& ports) {
  platform::MutexLock lock(mutex_);
  for (int attempt = 1;; ++attempt) {
    const bool create = !socket_;
    if (create) {
      socket_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
      if (!socket_) {
        return guardError(errno, std::string("cannot open the firewall's netlink socket: ") +
                                     std::strerror(errno));
      }
      const timeval limit{5, 0};
      ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    std::size_t count = 0;
    const std::uint32_t first = sequence_;
    const std::string batch = guardBatch(create, childrenUid_, ports, first, count);
    sequence_ += static_cast<std::uint32_t>(count + 2);
    auto sent = send(batch, first, count);
    if (sent) return sent;
    // Nothing of a refused batch is kept: a table that was not made is made
    // by a later try, on a socket of its own.
    if (create) socket_.reset();
    if (sent.error().code != EAGAIN || attempt == kTries) return sent;
  }
}

platform::Result<void> LoopbackGuard::send(const std::string& batch, std::uint32_t first,
                                           std::size_t count) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket_.get(), batch.data(), batch.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(batch.size())) {
    return guardError(errno,
                      std::string("cannot send the firewall rules: ") + std::strerror(errno));
  }
  std::vector<char> buffer(16 * 1024);
  std::size_t acknowledged = 0;
  while (acknowledged < count) {
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return guardError(errno,
                        std::string("no answer to the firewall rules: ") + std::strerror(errno));
    }
    std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    while (bytes.size() >= sizeof(nlmsghdr)) {
      const auto header = readAt<nlmsghdr>(bytes, 0);
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size()) break;
      // Only the answers to this batch count; an older one is drained.
      const bool ours = header.nlmsg_seq > first && header.nlmsg_seq <= first + count;
      if (ours && header.nlmsg_type == NLMSG_ERROR &&
          header.nlmsg_len >= NLMSG_HDRLEN + sizeof(int)) {
        const int code = -readAt<int>(bytes, NLMSG_HDRLEN);
        if (code != 0) {
          return guardError(
              code, std::string("the kernel refused the firewall rules: ") + std::strerror(code));
        }
        ++acknowledged;
      }
      bytes.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), bytes.size()));
    }
  }
  return platform::success();
}

}  // namespace vandrel::daemon
