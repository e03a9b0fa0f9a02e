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

constexpr unsigned kLinuxListen = 0x0A;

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
    case kLinuxListen: return MIB_TCP_STATE_LISTEN;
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

bool unspecified(const __be32 (&address)[4]) {
  return address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
}

// One dumped socket as a row; false for an IPv6 socket that carries no IPv4
// connection. A dual-stack listener on an IPv4-mapped address listens for
// IPv4 and has no remote end yet (0.0.0.0, as an IPv4 listener). Addresses
// and ports come in network order, as the table holds them.
bool row_of(const inet_diag_msg& socket, Row& out) {
  DWORD local = socket.id.idiag_src[0], remote = socket.id.idiag_dst[0];
  if (socket.idiag_family == AF_INET6) {
    const bool listener = socket.idiag_state == kLinuxListen && unspecified(socket.id.idiag_dst);
    if (!mapped_ipv4(socket.id.idiag_src, local) || !(listener || mapped_ipv4(socket.id.idiag_dst, remote)))
      return false;
    if (listener) remote = 0;
  }
  out = {{state_from_linux(socket.idiag_state), local, socket.id.idiag_sport, remote, socket.id.idiag_dport, 0},
         socket.idiag_inode};
  return true;
}

// Sends one socket-diagnostics request and takes in the sockets it answers
// with as rows; false when the kernel gives no answer. A large buffer lets the
// kernel hand over a big table in few parts.
bool ask_kernel(int netlink, const inet_diag_req_v2& request, bool dump, std::vector<Row>& rows) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  std::vector<char> buffer(dump ? 1 << 17 : 1 << 12);
  for (;;) {
    const ssize_t received = ::recv(netlink, buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return false;
    int left = static_cast<int>(received);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      // A lookup of one socket that does not exist is answered "no such entry".
      if (h->nlmsg_type == NLMSG_ERROR) {
        const bool no_such_socket = !dump && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                                    static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
        return no_such_socket;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      Row row;
      if (row_of(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), row)) rows.push_back(row);
      if (!dump) return true;  // the one answer
    }
  }
}

inet_diag_req_v2 tcp_request(std::uint8_t family, unsigned linux_states) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = linux_states;
  return request;
}

// A socket-diagnostics socket for one run of requests.
class Netlink {
 public:
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// The IPv4 sockets of the host in the Linux states `linux_states` (a mask of
// 1 << state), and the IPv4-mapped ones of IPv6 sockets, which dual-stack
// sockets use for IPv4 peers. The kernel leaves out the states not asked for;
// listeners alone cost no walk through the connections.
bool read_rows(unsigned linux_states, std::vector<Row>& rows) {
  const Netlink netlink;
  return netlink.fd() >= 0 && ask_kernel(netlink.fd(), tcp_request(AF_INET, linux_states), true, rows) &&
         ask_kernel(netlink.fd(), tcp_request(AF_INET6, linux_states), true, rows);
}

// The one socket whose local and remote ends `row` names, looked up by the
// kernel in its connection table without a walk through it; false when the
// kernel gives no answer, `found` false when there is no such socket.
bool read_one_row(const MIB_TCPROW_OWNER_PID& row, Row& out, bool& found) {
  const Netlink netlink;
  if (netlink.fd() < 0) return false;
  // An IPv4 lookup finds the dual-stack sockets carrying IPv4 connections too.
  inet_diag_req_v2 request = tcp_request(AF_INET, ~0u);
  request.id.idiag_src[0] = row.dwLocalAddr;
  request.id.idiag_sport = static_cast<__be16>(row.dwLocalPort);
  request.id.idiag_dst[0] = row.dwRemoteAddr;
  request.id.idiag_dport = static_cast<__be16>(row.dwRemotePort);
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<Row> rows;
  if (!ask_kernel(netlink.fd(), request, false, rows)) return false;
  found = !rows.empty();
  if (found) out = rows.front();
  return true;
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
  // Fills dwOwningPid of every row of `rows` whose socket a process holds.
  // With the whole table that was read in `table`, what no row of it shows
  // is forgotten; without it (`rows` is part of the table), the rest stays
  // remembered until many are, and then those whose holder let go leave.
  void fill(std::vector<Row>& rows, const std::vector<Row>* table) {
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
    if (table) {
      for (const Row& r : *table) {
        if (r.inode != 0 && !current.count(r.inode)) {
          if (auto it = entries_.find(r.inode); it != entries_.end()) current.insert(*it);
        }
      }
      entries_ = std::move(current);
      return;
    }
    for (auto& [inode, entry] : current) entries_.insert_or_assign(inode, entry);
    if (entries_.size() > kKept) forget_let_go(now);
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

  // Forgets the sockets whose holder let go of them, and those taken as
  // held by none once that second is over.
  void forget_let_go(std::chrono::steady_clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& entry = it->second;
      const bool held = entry.holder.pid != 0 ? still_holds(entry.holder, it->first) : now < entry.none_until;
      it = held ? std::next(it) : entries_.erase(it);
    }
  }

  static constexpr std::size_t kKept = 1024;

  std::mutex mutex_;
  std::unordered_map<unsigned long, Entry> entries_;
};

SocketOwners& socket_owners() {
  static SocketOwners* owners = new SocketOwners;
  return *owners;
}

// The Linux states a table class shows, as the kernel's mask.
unsigned linux_states(TCP_TABLE_CLASS table_class) {
  if (table_class == TCP_TABLE_OWNER_PID_LISTENER) return 1u << kLinuxListen;
  if (table_class == TCP_TABLE_OWNER_PID_CONNECTIONS) return ~(1u << kLinuxListen);
  return ~0u;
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
  if (!read_rows(linux_states(table_class), table_rows)) return ERROR_NOT_SUPPORTED;
  std::vector<Row> rows;
  for (const Row& r : table_rows) {
    if (wanted(table_class, r.row.dwState)) rows.push_back(r);
  }
  socket_owners().fill(rows, table_class == TCP_TABLE_OWNER_PID_ALL ? &table_rows : nullptr);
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

DWORD get_tcp_connection_owner(MIB_TCPROW_OWNER_PID* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  Row one;
  bool found = false;
  if (!read_one_row(*row, one, found)) return ERROR_NOT_SUPPORTED;
  if (!found) return ERROR_NOT_FOUND;
  std::vector<Row> rows{one};
  socket_owners().fill(rows, nullptr);
  row->dwState = rows.front().row.dwState;
  row->dwOwningPid = rows.front().row.dwOwningPid;
  return ERROR_SUCCESS;
}

}  // namespace kalvo::win
