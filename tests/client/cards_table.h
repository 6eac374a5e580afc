// The "cards" table of the client tests against the embedded server, and a
// record insert for tests of cursors that do not insert themselves.
//
// CardsDesc describes it: Id INT32, Title ZSTRING 20, Note ZSTRING 10, field
// 3 required (the first of two validity descriptors that name it); indexes
// "ById" (unique, field 1) and "ByIdNote" (fields 1 and 3, case-insensitive).
#ifndef QB_TESTS_CLIENT_CARDS_TABLE_H_
#define QB_TESTS_CLIENT_CARDS_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/bde_types.h"
#include "client/client_database.h"
#include "foundation/result_codes.h"

namespace qbtest {

struct CardsDesc {
  CardsDesc();
  void Field(int i, const char* name, uint16_t type, uint16_t units);

  FLDDesc fields[3] = {};
  VCHKDesc checks[2] = {};
  IDXDesc indexes[2] = {};
  CRTblDesc table{};
};

// A record of |cursor|'s table with Id |id| and Note |note| (Title null).
std::vector<uint8_t> CardRecord(TqbClientCursor& cursor, int32_t id, const std::string& note);

// Inserts the card of |id| and |note| through |cursor| (request 0x0805 sent
// through |database|): the server's answer.
TqbResult InsertCard(TQBClientDatabase& database, TqbClientCursor& cursor, int32_t id,
                     const std::string& note = "n");

}  // namespace qbtest

#endif  // QB_TESTS_CLIENT_CARDS_TABLE_H_
