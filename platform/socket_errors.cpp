// errno values to Winsock error codes.
#include "platform/socket_errors.h"

#include <cerrno>

namespace platform {
namespace {

// Translates errno values by a linear search of a constant table, where the first match wins.
// Several errno values may share one Winsock code, so the mapping cannot be reversed.
struct ErrorPair {
  int errno_value;
  int32_t winsock;
};

// EAGAIN and EWOULDBLOCK are the same number on Linux; the repeated entry is harmless here because
// both give 10035, whereas a switch would reject the duplicate label.
constexpr ErrorPair kPairs[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EPERM, 10013},           {EFAULT, 10014},       {EINVAL, 10022},
    {EMFILE, 10024},          {ENFILE, 10024},       {EAGAIN, 10035},
    {EWOULDBLOCK, 10035},     {EINPROGRESS, 10035},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {ENOMEM, 10055},          {EISCONN, 10056},      {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},       {EPIPE, 10058},        {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061}, {ELOOP, 10062},
    {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
    {ENOTEMPTY, 10066},       {EUSERS, 10068},       {EDQUOT, 10069},
    {ESTALE, 10070},          {EREMOTE, 10071},
};

}  // namespace

int32_t WinsockErrorOf(int errno_value) {
  for (const ErrorPair& pair : kPairs) {
    if (pair.errno_value == errno_value) return pair.winsock;
  }
  // No entry matches 0, so success passes through as 0; ENOENT, also absent from the table, comes
  // back as its own value.
  return errno_value;
}

}  // namespace platform
