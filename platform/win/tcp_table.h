// The IP helper's table of TCP connections with the process owning each
// (GetExtendedTcpTable), answered from the host's own sockets: the kernel's
// socket diagnostics give the rows, and the processes whose descriptors hold
// those sockets their owners (remembered between calls and re-checked each
// time, so the call costs about the table's size, not a look into every
// process of the host). The kernel is asked only for the states a class
// shows, so the listeners cost no walk through the host's connections.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace kalvo::win {

using ULONG = std::uint32_t;

// The address family the IPv4 table is asked for (Windows' AF_INET).
constexpr ULONG WIN_AF_INET = 2;

enum TCP_TABLE_CLASS : int {
  TCP_TABLE_BASIC_LISTENER,
  TCP_TABLE_BASIC_CONNECTIONS,
  TCP_TABLE_BASIC_ALL,
  TCP_TABLE_OWNER_PID_LISTENER,
  TCP_TABLE_OWNER_PID_CONNECTIONS,
  TCP_TABLE_OWNER_PID_ALL,
  TCP_TABLE_OWNER_MODULE_LISTENER,
  TCP_TABLE_OWNER_MODULE_CONNECTIONS,
  TCP_TABLE_OWNER_MODULE_ALL,
};

// dwState values.
constexpr DWORD MIB_TCP_STATE_CLOSED = 1;
constexpr DWORD MIB_TCP_STATE_LISTEN = 2;
constexpr DWORD MIB_TCP_STATE_SYN_SENT = 3;
constexpr DWORD MIB_TCP_STATE_SYN_RCVD = 4;
constexpr DWORD MIB_TCP_STATE_ESTAB = 5;
constexpr DWORD MIB_TCP_STATE_FIN_WAIT1 = 6;
constexpr DWORD MIB_TCP_STATE_FIN_WAIT2 = 7;
constexpr DWORD MIB_TCP_STATE_CLOSE_WAIT = 8;
constexpr DWORD MIB_TCP_STATE_CLOSING = 9;
constexpr DWORD MIB_TCP_STATE_LAST_ACK = 10;
constexpr DWORD MIB_TCP_STATE_TIME_WAIT = 11;

// Addresses and ports in network byte order (a port in the low 16 bits).
struct MIB_TCPROW_OWNER_PID {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
  DWORD dwOwningPid;  // 0 when no process holds the socket (TIME_WAIT)
};

struct MIB_TCPTABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCPROW_OWNER_PID table[1];
};

// GetExtendedTcpTable for the IPv4 owner-pid classes: NO_ERROR with the
// table; ERROR_INSUFFICIENT_BUFFER with the size needed in `*size` when
// `table` is null or `*size` is too small; ERROR_INVALID_PARAMETER for a
// null `size`, another family, another class or a non-zero `reserved`;
// ERROR_NOT_SUPPORTED when the host gives no socket table.
// `order` sorts the rows by local then remote address and port.
DWORD get_extended_tcp_table(void* table, DWORD* size, BOOL order, ULONG af, TCP_TABLE_CLASS table_class,
                             ULONG reserved);

// The one row of the IPv4 owner-pid table whose local and remote addresses
// and ports are those `*row` holds: fills its dwState and dwOwningPid and
// gives NO_ERROR; ERROR_NOT_FOUND when the table holds no such connection;
// ERROR_INVALID_PARAMETER for a null `row`; ERROR_NOT_SUPPORTED when the host
// gives no socket table. What a search of GetExtendedTcpTable's rows finds,
// at the cost of one connection: the kernel looks the socket up by its
// addresses, and its owner is found as the table's are.
DWORD get_tcp_connection_owner(MIB_TCPROW_OWNER_PID* row);

}  // namespace kalvo::win
