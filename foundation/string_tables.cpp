// One function-local reader per table: created on first use, never reopened.
#include "foundation/string_tables.h"

// Each accessor passes its own resource name to a function-local static reader, so tables open
// independently, on first request.
const TbwStringResource& qbGeneralStringTable() {
  static const TbwStringResource table("QB_GENERAL_STRINGS");
  return table;
}

const TbwStringResource& qbNetBIOSStringTable() {
  // If the constructor throws, the static stays uninitialized and the next call tries the open
  // again.
  static const TbwStringResource table("QB_NETBIOS_ERROR_STRINGS");
  return table;
}

const TbwStringResource& qbWinsockStringTable() {
  static const TbwStringResource table("QB_WINSOCK_ERROR_STRINGS");
  return table;
}

const TbwStringResource& qbServerStringTable() {
  static const TbwStringResource table("QB_SERVER_STRINGS");
  return table;
}

const TbwStringResource& qbClientStringTable() {
  static const TbwStringResource table("QB_CLIENT_STRINGS");
  return table;
}

const TbwStringResource& qbBdeErrorStringTable() {
  // The reader is destroyed during program exit, so destructors of longer-lived statics must not
  // use the returned reference.
  static const TbwStringResource table("QB_BDE_ERROR_STRINGS");
  return table;
}
