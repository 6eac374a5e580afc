// Texts of the result codes.
#include "foundation/result_codes.h"

#include "foundation/string_tables.h"
#include "platform/file_names.h"

namespace {

// QB_SERVER_STRINGS message -> code.
TqbResult ServerMessageToResult(int32_t id) {
  // These messages keep their own number inside the server block: 49 gives 0x3C31 and 73 gives
  // 0x3C49. 50 is carved out of its range because the switch below gives it a BDE code.
  if ((id >= 0 && id <= 12) || (id >= 49 && id <= 53 && id != 50) || (id >= 61 && id <= 73)) {
    return static_cast<TqbResult>(kqbResServerBase + id);
  }
  // Several messages share one code, so a code cannot be turned back into its message. Numbers in
  // the gaps, such as 13 to 47, end in the default.
  switch (id) {
    case 48: return kqbResCannotOpenFile;
    case 50: return kqbResEncryptedTable;
    case 54:
    case 56:
    case 57: return kqbResBLOBError;
    case 55: return kqbResInvalidBLOBHandle;
    case 58: return kqbResInvalidBLOBLength;
    case 59: return kqbResInvalidBLOBOffset;
    case 60: return kqbResReadOnlyField;
    case 144:
    case 145:
    case 148:
    case 151:
    case 152: return kqbResInvalidHandle;
    case 146: return kqbResUnknownDatabase;
    case 147: return kqbResInvalidDirectory;
    case 149: return kqbResNoSuchTable;
    case 150: return kqbResNoSuchIndex;
    case 176:
    case 178: return kqbResNeedExclusive;
    case 177: return kqbResReadOnlyDatabase;
    case 179: return kqbResReadOnlyTable;
    case 180:
    case 181:
    case 184: return kqbResRecordLocked;
    case 182: return kqbResUnlockFailed;
    case 183: return kqbResFileLocked;
    case 185: return kqbResNoCurrentRecord;
    case 188: return kqbResCursorOfOtherTable;
    case 189: return kqbResEndOfTable;
    case 190: return kqbResBeginOfTable;
    case 191: return kqbResTableExists;
    case 195: return kqbResValueOutOfBounds;
    case 198: return kqbResBookmarkMismatch;
    default: return kqbResSrUnknownCode;
  }
}

// QB_GENERAL_STRINGS message -> code.
TqbResult GeneralMessageToResult(int32_t id) {
  // 32 to 34 become 0x3C20 to 0x3C22. They cannot collide with server messages of the same
  // numbers, which have no mapping of their own.
  if (id >= 32 && id <= 34) return static_cast<TqbResult>(kqbResServerBase + id);
  // 136 is left out of the network range and falls through to the unknown code.
  if ((id >= 128 && id <= 135) || id == 137 || id == 138) return kqbResNetworkError;
  return kqbResSrUnknownCode;
}

}  // namespace

std::string qbResultText(TqbResult code) {
  try {
    // An exception from the lookup becomes an empty text, so reporting one failure does not raise
    // another.
    return qbBdeErrorStringTable().StringById(code);
  } catch (...) {
    return {};
  }
}

TqbResult qbMessageToResult(std::string_view table_name, int32_t number) {
  // The table must be known before the number means anything: 32 gives 0x3CA0 here but 0x3C20 from
  // the general table.
  if (platform::EqualsNoCase(table_name, "QB_SERVER_STRINGS")) return ServerMessageToResult(number);
  if (platform::EqualsNoCase(table_name, "QB_GENERAL_STRINGS")) return GeneralMessageToResult(number);
  return kqbResSrUnknownCode;
}
