#include "win/tcp_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kalvo::win {
namespace {

// Linux's TCP states as the IP helper names them.
DWORD state_from_linux(unsigned st) {
  switch (st) {
    case 0x01: return MIB_TCP_STATE_ESTAB;
    case 0x02: return MIB_TCP_STATE_SYN_SENT;
    case 0x03: return MIB_TCP_STATE_SYN_RCVD;
    case 0x04: return MIB_TCP_STATE_FIN_WAIT1;
    case 0x05: return MIB_TCP_STATE_FIN_WAIT2;
    case 0x06: return MIB_TCP_STATE_TIME_WAIT;
    case 0x08: return MIB_TCP_STATE_CLOSE_WAIT;
    case 0x09: return MIB_TCP_STATE_LAST_ACK;
    case 0x0A: return MIB_TCP_STATE_LISTEN;
    case 0x0B: return MIB_TCP_STATE_CLOSING;
    default: return MIB_TCP_STATE_CLOSED;
  }
}

struct Row {
  MIB_TCPROW_OWNER_PID row;
  unsigned long inode;
};

// An IPv6 address as the kernel gives it; true with the IPv4 address when it
// is an IPv4-mapped one (a dual-stack socket carrying an IPv4 connection).
bool mapped_ipv4(const __be32 (&address)[4], DWORD& ipv4) {
  if (address[0] != 0 || address[1] != 0 || address[2] != htonl(0xFFFF)) return false;
  ipv4 = address[3];
  return true;
}

// One dumped socket as a row; false for an IPv6 socket that carries no IPv4
// connection. Addresses and ports come in network order, as the table holds
// them.
bool row_of(const inet_diag_msg& socket, Row& out) {
  DWORD local = socket.id.idiag_src[0], remote = socket.id.idiag_dst[0];
  if (socket.idiag_family == AF_INET6 &&
      (!mapped_ipv4(socket.id.idiag_src, local) || !mapped_ipv4(socket.id.idiag_dst, remote))) {
    return false;
  }
  out = {{state_from_linux(socket.idiag_state), local, socket.id.idiag_sport, remote, socket.id.idiag_dport, 0},
         socket.idiag_inode};
  return true;
}

// Every TCP socket of one family, from the kernel's socket diagnostics (no
// text to format and parse).
bool dump_family(int netlink, std::uint8_t family, std::vector<Row>& rows) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  // A large buffer lets the kernel hand over a big table in few parts.
  std::vector<char> buffer(1 << 17);
  for (;;) {
    const ssize_t received = ::recv(netlink, buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return false;
    int left = static_cast<int>(received);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      Row row;
      if (row_of(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), row)) rows.push_back(row);
    }
  }
}

// The IPv4 connections of the host, and the IPv4-mapped ones of IPv6
// sockets, which dual-stack sockets use for IPv4 peers.
bool read_rows(std::vector<Row>& rows) {
  const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink < 0) return false;
  const bool read = dump_family(netlink, AF_INET, rows) && dump_family(netlink, AF_INET6, rows);
  ::close(netlink);
  return read;
}

// Where a process holds a socket: its pid and the descriptor.
struct Holder {
  DWORD pid = 0;
  int fd = -1;
};

// The socket inode a /proc link names, or 0.
unsigned long socket_inode(const char* link) {
  char target[64];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  unsigned long inode = 0;
  return std::sscanf(target, "socket:[%lu]", &inode) == 1 ? inode : 0;
}

bool still_holds(const Holder& holder, unsigned long inode) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%u/fd/%d", holder.pid, holder.fd);
  return socket_inode(link) == inode;
}

// The pids of the host, the most recently started first (pids are handed out
// upwards from the last one given, wrapping at the maximum): a new connection
// most often belongs to a new process.
std::vector<DWORD> pids_newest_first() {
  auto read_number = [](const char* path, unsigned long fallback) {
    unsigned long value = fallback;
    if (FILE* f = std::fopen(path, "re")) {
      if (std::fscanf(f, "%lu", &value) != 1) value = fallback;
      std::fclose(f);
    }
    return value;
  };
  static const unsigned long pid_max = read_number("/proc/sys/kernel/pid_max", 4194304);
  const unsigned long last = read_number("/proc/sys/kernel/ns_last_pid", pid_max);
  std::vector<DWORD> pids;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* p = ::readdir(proc)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(p->d_name, &end, 10);
      if (end != p->d_name && *end == '\0') pids.push_back(static_cast<DWORD>(pid));
    }
    ::closedir(proc);
  }
  auto age = [&](DWORD pid) { return (last + pid_max - pid) % pid_max; };
  std::sort(pids.begin(), pids.end(), [&](DWORD a, DWORD b) { return age(a) < age(b); });
  return pids;
}

// Which process holds which socket, remembered between calls. A socket's
// holder is re-checked with one look at the remembered descriptor on every
// call, so a remembered answer is never stale; only sockets not seen before
// cost a search through the processes, which stops once they are all found.
// A socket no process was found holding in two searches (one of the kernel's
// own, or a process this one may not look into) is taken as held by none for
// a second, so that it does not cost a search of every process on each call.
class SocketOwners {
 public:
  // Fills dwOwningPid of every row of `rows` whose socket a process holds;
  // what no row of `table` (the whole table) shows is forgotten.
  void fill(std::vector<Row>& rows, const std::vector<Row>& table) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::unordered_map<unsigned long, Entry> current;
    std::unordered_set<unsigned long> missing;
    for (const Row& r : rows) {
      if (r.inode == 0 || current.count(r.inode)) continue;
      Entry entry;
      if (auto it = entries_.find(r.inode); it != entries_.end()) entry = it->second;
      const bool known = entry.holder.pid != 0 && still_holds(entry.holder, r.inode);
      const bool held_by_none = entry.holder.pid == 0 && entry.misses >= 2 && now < entry.none_until;
      if (!known) entry.holder = {};
      if (!known && !held_by_none) missing.insert(r.inode);
      current.emplace(r.inode, entry);
    }
    if (!missing.empty()) search(missing, current);
    for (const unsigned long inode : missing) {
      Entry& entry = current[inode];
      if (++entry.misses >= 2) entry.none_until = now + std::chrono::seconds(1);
    }
    for (Row& r : rows) {
      if (auto it = current.find(r.inode); it != current.end()) r.row.dwOwningPid = it->second.holder.pid;
    }
    for (const Row& r : table) {
      if (r.inode != 0 && !current.count(r.inode)) {
        if (auto it = entries_.find(r.inode); it != entries_.end()) current.insert(*it);
      }
    }
    entries_ = std::move(current);
  }

 private:
  struct Entry {
    Holder holder;
    int misses = 0;  // searches in a row that found no holder
    std::chrono::steady_clock::time_point none_until;
  };

  // Looks through the processes, this one first, until every socket of
  // `missing` is found; those found leave `missing`.
  static void search(std::unordered_set<unsigned long>& missing, std::unordered_map<unsigned long, Entry>& found) {
    const DWORD self = static_cast<DWORD>(::getpid());
    if (look_into(self, missing, found)) return;
    for (const DWORD pid : pids_newest_first()) {
      if (pid != self && look_into(pid, missing, found)) return;
    }
  }

  // True once `missing` is empty.
  static bool look_into(DWORD pid, std::unordered_set<unsigned long>& missing,
                        std::unordered_map<unsigned long, Entry>& found) {
    char fd_dir[32];
    std::snprintf(fd_dir, sizeof fd_dir, "/proc/%u/fd", pid);
    DIR* fds = ::opendir(fd_dir);
    if (!fds) return false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[sizeof fd_dir + sizeof f->d_name];
      std::snprintf(link, sizeof link, "%s/%s", fd_dir, f->d_name);
      const unsigned long inode = socket_inode(link);
      if (inode == 0 || missing.erase(inode) == 0) continue;
      found[inode] = Entry{{pid, std::atoi(f->d_name)}, 0, {}};
      if (missing.empty()) break;
    }
    ::closedir(fds);
    return missing.empty();
  }

  std::mutex mutex_;
  std::unordered_map<unsigned long, Entry> entries_;
};

SocketOwners& socket_owners() {
  static SocketOwners* owners = new SocketOwners;
  return *owners;
}

bool wanted(TCP_TABLE_CLASS table_class, DWORD state) {
  if (table_class == TCP_TABLE_OWNER_PID_LISTENER) return state == MIB_TCP_STATE_LISTEN;
  if (table_class == TCP_TABLE_OWNER_PID_CONNECTIONS) return state != MIB_TCP_STATE_LISTEN;
  return true;
}

DWORD host_order(DWORD network) {
  return ((network & 0xFF) << 24) | ((network & 0xFF00) << 8) | ((network >> 8) & 0xFF00) | (network >> 24);
}

}  // namespace

DWORD get_extended_tcp_table(void* table, DWORD* size, BOOL order, ULONG af, TCP_TABLE_CLASS table_class,
                             ULONG reserved) {
  const bool owner_pid = table_class == TCP_TABLE_OWNER_PID_LISTENER ||
                         table_class == TCP_TABLE_OWNER_PID_CONNECTIONS || table_class == TCP_TABLE_OWNER_PID_ALL;
  if (size == nullptr || af != WIN_AF_INET || !owner_pid || reserved != 0) return ERROR_INVALID_PARAMETER;

  std::vector<Row> table_rows;
  if (!read_rows(table_rows)) return ERROR_NOT_SUPPORTED;
  std::vector<Row> rows;
  for (const Row& r : table_rows) {
    if (wanted(table_class, r.row.dwState)) rows.push_back(r);
  }
  socket_owners().fill(rows, table_rows);
  std::vector<MIB_TCPROW_OWNER_PID> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.row);
  if (order) {
    auto key = [](const MIB_TCPROW_OWNER_PID& r) {
      return std::make_tuple(host_order(r.dwLocalAddr), host_order(r.dwLocalPort) >> 16, host_order(r.dwRemoteAddr),
                             host_order(r.dwRemotePort) >> 16);
    };
    std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  }
  const DWORD needed =
      static_cast<DWORD>(offsetof(MIB_TCPTABLE_OWNER_PID, table) + out.size() * sizeof(MIB_TCPROW_OWNER_PID));
  if (table == nullptr || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* t = static_cast<MIB_TCPTABLE_OWNER_PID*>(table);
  t->dwNumEntries = static_cast<DWORD>(out.size());
  std::memcpy(t->table, out.data(), out.size() * sizeof(MIB_TCPROW_OWNER_PID));
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace kalvo::win
