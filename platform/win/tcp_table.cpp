#include "win/tcp_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace kalvo::win {
namespace {

// Linux's TCP states (the st column) as the IP helper names them.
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

DWORD network_port(unsigned port) { return ((port & 0xFF) << 8) | ((port >> 8) & 0xFF); }

struct Row {
  MIB_TCPROW_OWNER_PID row;
  unsigned long inode;
};

// An IPv6 address word as /proc prints it; true with the IPv4 address when it
// is an IPv4-mapped one (a dual-stack socket carrying an IPv4 connection).
bool mapped_ipv4(const char* hex, unsigned& address) {
  static const char kMappedPrefix[] = "0000000000000000FFFF0000";
  if (std::strncmp(hex, kMappedPrefix, sizeof kMappedPrefix - 1) != 0) return false;
  return std::sscanf(hex + sizeof kMappedPrefix - 1, "%8X", &address) == 1;
}

// The IPv4 connections of the host: /proc/net/tcp, and the IPv4-mapped rows
// of /proc/net/tcp6, which dual-stack sockets use for IPv4 peers.
// The whole of a /proc/net table. The kernel produces it a chunk per read
// call and resumes at a row count, so rows added or removed between two
// calls shift the rest and a row can be missed: it is taken in as few calls
// as it takes, into one large buffer.
std::string read_table(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::size_t used = 0;
  text.resize(1 << 20);
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

std::vector<Row> read_rows() {
  std::vector<Row> rows;
  for (const bool v6 : {false, true}) {
    std::istringstream in(read_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      unsigned local_addr = 0, local_port = 0, remote_addr = 0, remote_port = 0, st = 0;
      unsigned long inode = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (v6) {
        char local[33] = {}, remote[33] = {};
        if (std::sscanf(line.c_str(), " %*u: %32[0-9A-F]:%4X %32[0-9A-F]:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu",
                        local, &local_port, remote, &remote_port, &st, &inode) != 6 ||
            !mapped_ipv4(local, local_addr) || !mapped_ipv4(remote, remote_addr)) {
          continue;
        }
      } else if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &local_addr,
                             &local_port, &remote_addr, &remote_port, &st, &inode) != 6) {
        continue;
      }
      // The kernel prints the address word as it lies in memory, which is
      // already the network order the table wants.
      rows.push_back({{state_from_linux(st), local_addr, network_port(local_port), remote_addr,
                       network_port(remote_port), 0},
                      inode});
    }
  }
  return rows;
}

// The pid holding each socket inode in `wanted`.
std::map<unsigned long, DWORD> socket_owners(const std::vector<Row>& rows) {
  std::map<unsigned long, DWORD> owners;
  for (const Row& r : rows) {
    if (r.inode != 0) owners.emplace(r.inode, 0);
  }
  if (owners.empty()) return owners;
  DIR* proc = opendir("/proc");
  if (!proc) return owners;
  while (dirent* p = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(p->d_name, &end, 10);
    if (end == p->d_name || *end != '\0') continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      char target[64];
      const std::string link = fd_dir + "/" + f->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      auto it = owners.find(inode);
      if (it != owners.end() && it->second == 0) it->second = static_cast<DWORD>(pid);
    }
    closedir(fds);
  }
  closedir(proc);
  return owners;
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

  std::vector<Row> rows = read_rows();
  const std::map<unsigned long, DWORD> owners = socket_owners(rows);
  std::vector<MIB_TCPROW_OWNER_PID> out;
  for (Row& r : rows) {
    if (!wanted(table_class, r.row.dwState)) continue;
    if (auto it = owners.find(r.inode); it != owners.end()) r.row.dwOwningPid = it->second;
    out.push_back(r.row);
  }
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
