// The engine's string tables: one reader per table of the program.
//
// Each accessor opens its table on first use (thread-safe) and returns the
// same reader for the rest of the run; the readers are never reopened, so
// any thread may fetch from them at any time. The program embeds every table
// (resources/), so opening fails only in a broken build, with the
// ETbwStringResourceError of TbwStringResource::Open.
//
// A message number means nothing without its table: the server's and the
// client's tables have numberings of their own.
#ifndef QB_FOUNDATION_STRING_TABLES_H_
#define QB_FOUNDATION_STRING_TABLES_H_

#include "foundation/string_resource.h"

// QB_GENERAL_STRINGS: foundation, dictionary, file and comms messages.
const TbwStringResource& qbGeneralStringTable();
// QB_NETBIOS_ERROR_STRINGS: texts of NetBIOS return codes.
const TbwStringResource& qbNetBIOSStringTable();
// QB_WINSOCK_ERROR_STRINGS: texts of Winsock error codes.
const TbwStringResource& qbWinsockStringTable();
// QB_SERVER_STRINGS: the server engine's and the table storage's messages.
const TbwStringResource& qbServerStringTable();
// QB_CLIENT_STRINGS: the BDE-compatible client's texts.
const TbwStringResource& qbClientStringTable();
// QB_BDE_ERROR_STRINGS: the text of each result code (id = code).
const TbwStringResource& qbBdeErrorStringTable();

#endif  // QB_FOUNDATION_STRING_TABLES_H_
