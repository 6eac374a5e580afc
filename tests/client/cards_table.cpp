// The "cards" table of the client tests.
#include "tests/client/cards_table.h"

#include <algorithm>
#include <cstring>

#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "comms/request_writer.h"
#include "platform/byte_order.h"

namespace qbtest {

// Describes a three-field table, builds records for it and inserts them by sending a request
// straight to the database. The descriptor points into the object's own arrays, so it is usable
// only while that object lives. InsertCard gets its bytes from CardRecord, which lays them out by
// the cursor's dictionary.
CardsDesc::CardsDesc() {
  Field(0, "Id", fldINT32, 0);
  Field(1, "Title", fldZSTRING, 20);
  Field(2, "Note", fldZSTRING, 10);
  checks[0].iFldNum = 3;
  checks[0].bRequired = 1;
  checks[1].iFldNum = 3;
  checks[1].bRequired = 0;
  std::strcpy(indexes[0].szName, "ById");
  indexes[0].iFldsInKey = 1;
  indexes[0].aiKeyFld[0] = 1;
  indexes[0].bUnique = 1;
  std::strcpy(indexes[1].szName, "ByIdNote");
  indexes[1].iFldsInKey = 2;
  indexes[1].aiKeyFld[0] = 1;
  indexes[1].aiKeyFld[1] = 3;
  indexes[1].bCaseInsensitive = 1;
  std::strcpy(table.szTblName, "cards.qbd");
  table.iFldCount = 3;
  table.pfldDesc = fields;
  table.iValChkCount = 2;
  table.pvchkDesc = checks;
  table.iIdxCount = 2;
  table.pidxDesc = indexes;
}

void CardsDesc::Field(int i, const char* name, uint16_t type, uint16_t units) {
  std::strcpy(fields[i].szName, name);
  // Descriptors number fields from 1 while the array and the dictionary count from 0: Note is
  // index 2 here and field 3 in the checks and indexes.
  fields[i].iFldNum = static_cast<uint16_t>(i + 1);
  fields[i].iFldType = type;
  fields[i].iUnits1 = static_cast<int16_t>(units);
}

std::vector<uint8_t> CardRecord(TqbClientCursor& cursor, int32_t id, const std::string& note) {
  TqbDataDictionary& dictionary = cursor.Dictionary();
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordByteCount()));
  // Blanking comes first because only Id and Note are written; Title stays blank.
  dictionary.BlankRecord(record.data());
  uint8_t value[4];
  platform::StoreI32LE(value, id);
  dictionary.WriteFieldValue(0, record.data(), value);
  std::vector<uint8_t> text(static_cast<size_t>(dictionary.LengthOfField(2)), 0);
  // At most one byte less than the field is copied into a zeroed buffer, so a long note is cut and
  // still ends in a zero.
  std::memcpy(text.data(), note.data(), std::min(note.size(), text.size() - 1));
  dictionary.WriteFieldValue(2, record.data(), text.data());
  return record;
}

TqbResult InsertCard(TQBClientDatabase& database, TqbClientCursor& cursor, int32_t id,
                     const std::string& note) {
  const std::vector<uint8_t> record = CardRecord(cursor, id, note);
  // The buffer holds the fixed part of the request followed by the whole record.
  TqbRequestWriter request(kqbChangeRequestSize + record.size());
  request.Id(kqbChangeCursor, cursor.ServerCursorId())
      .Int(kqbChangeRecordLength, static_cast<int32_t>(record.size()))
      .Int(kqbChangeBmSize, static_cast<int32_t>(cursor.GetBookmarkSize()))
      .Byte(kqbChangeLockType, 0)
      .Bytes(kqbChangeRecord, record);
  TqbExchange exchange;
  exchange.code = qbrqRecordInsert;
  exchange.request = request.Data();
  return database.Request(exchange);
}

}  // namespace qbtest
