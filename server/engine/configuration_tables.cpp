// The server's configuration on disk: the four configuration tables, the
// alias script and the settings file (see configuration_tables.h).
#include "server/engine/configuration_tables.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/elf_hash.h"
#include "foundation/lock_guard.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/file_names.h"
#include "platform/files.h"
#include "platform/memory_stream.h"
#include "server/engine/server_engine.h"
#include "server/storage/table_file.h"

namespace {

// ---- Field widths of the tables -----------------------------------------------------

constexpr int32_t kNameWidth = 31;   // aliases, users, names, table, library, routines
constexpr int32_t kPathWidth = 219;  // alias and table folders
constexpr int32_t kProtocolWidth = 7;

// "QBSInfo" field numbers.
enum InfoField : int32_t {
  // The values are positions in the record, so they must follow the order of the DefineField calls
  // in GeneralInfoDictionary. kInfoSpxSocket is 13, the last of the 14 required fields; the five
  // after it may be absent from a stored table.
  kInfoServerName, kInfoMaxPages, kInfoIsSecure, kInfoAutoUp, kInfoAutoMini, kInfoDebugLog,
  kInfoProtocol, kInfoBroadcasts, kInfoTcpPort, kInfoUdpPortSr, kInfoUdpPortCl,
  kInfoIpxSocketSr, kInfoIpxSocketCl, kInfoSpxSocket, kInfoUseEncrypt, kInfoReadOnly,
  kInfoLstMsgIntvl, kInfoKaInterval, kInfoKaRetries, kInfoFieldCount
};
// The fields that every readable "QBSInfo" has.
constexpr int32_t kInfoRequiredFields = 14;

// The protocol texts of "QBSInfo", by TqbProtocolClass value.
constexpr std::array<std::string_view, 4> kProtocolTexts = {"SINGLE", "NETBIOS", "TCP/IP",
                                                             "IPX/SPX"};
// The order in which a stored protocol text is recognised.
constexpr std::array<TqbProtocolClass, 4> kProtocolMatchOrder = {
    TqbProtocolClass::kTcpIp, TqbProtocolClass::kIpxSpx, TqbProtocolClass::kSingleUser,
    TqbProtocolClass::kNetBIOS};

// The index of a keyword is the number that qbFindSettingKeyword returns and qbApplySetting
// switches on, so the order here must stay in step with the kqbSet constants. The entries are in
// capitals because the key is raised to capitals before it is compared.
constexpr std::array<std::string_view, kqbSettingKeywordCount> kSettingKeywords = {
    "SERVERNAME",    "MAXRAMPAGES",   "PROTOCOL",      "USELOGIN",      "AUTOUPSERVER",
    "AUTOMINIMIZE",  "USEBROADCASTS", "ALLOWENCRYPT",  "NOAUTOSAVECFG", "LASTMSGINTVAL",
    "ALIVEINTERVAL", "ALIVERETRIES",  "ADMINPASSWORD", "CACHEMB"};

// Names accepted in a settings file, indexed by TqbProtocolClass value. They are separate from
// kProtocolTexts: a settings file says SINGLEUSER where the stored table says SINGLE.
constexpr std::array<std::string_view, 4> kProtocolNames = {"SINGLEUSER", "NETBIOS", "TCP/IP",
                                                             "IPX/SPX"};

// A script or settings file larger than this is not read (a device or a
// wrong file named as the settings file must not exhaust memory).
constexpr size_t kScriptFileMax = 1 << 20;

// Changes the letters a to z and leaves other bytes alone, so the result does not depend on the
// process locale.
std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// ---- The configuration client's database ----------------------------------------------

// Client -1 attached and the data folder open as a read-write, exclusive
// database; the cursor (when one is open), the database and the client go
// again on every path.
class ConfigDatabase {
 public:
  explicit ConfigDatabase(TqbServerEngine& engine) : engine_(engine) {}
  // Releases in the reverse order of opening: the cursor belongs to the database and the database
  // to the attached client. The two tests let a half-finished Open be undone too, for example when
  // the client attached but the database did not open.
  ~ConfigDatabase() {
    CloseCursor();
    if (database_ != 0) engine_.DatabaseClose(database_);
    if (attached_) engine_.DetachServer(kqbConfigurationClientId);
  }
  ConfigDatabase(const ConfigDatabase&) = delete;
  ConfigDatabase& operator=(const ConfigDatabase&) = delete;

  TqbResult Open() {
    uint32_t hash = 0;
    TqbResult result = engine_.AttachServer(kqbConfigurationClientId, "", kqbBuiltInUserId, hash);
    if (result != kqbResSuccess) return result;
    // Set only after a successful attach, so the destructor does not detach a client that was
    // never attached. From here on a failure of the database open is cleaned up by the destructor.
    attached_ = true;
    return engine_.DatabaseOpenNoAlias(kqbConfigurationClientId,
                                       engine_.Configuration().DataFolder(), kqbOpenReadWrite,
                                       kqbShareExclusive, database_);
  }
  // Opens |table| on index 0, exclusive and read-write; with |reply|, the
  // open reply goes there.
  TqbResult OpenTable(std::string_view table, platform::MemoryStream* reply) {
    // The object tracks a single cursor, so the previous one has to be closed before its number is
    // overwritten.
    CloseCursor();
    return engine_.OpenTable(database_, table, "", 0, kqbOpenReadWrite, kqbShareExclusive, reply,
                             cursor_);
  }
  TqbResult CloseCursor() {
    if (cursor_ == 0) return kqbResSuccess;
    const uint32_t cursor = cursor_;
    // Cleared before the close call, so that a close that fails is not tried a second time by the
    // destructor or by the next OpenTable.
    cursor_ = 0;
    return engine_.CursorClose(cursor);
  }
  uint32_t Database() const { return database_; }
  uint32_t Cursor() const { return cursor_; }

 private:
  TqbServerEngine& engine_;
  bool attached_ = false;
  uint32_t database_ = 0;
  uint32_t cursor_ = 0;
};

std::string NewTableName(std::string_view table) {
  // WriteTable builds under this name and OpenForReading looks for it after an interrupted swap,
  // so both must get it from here.
  return std::string(table) + std::string(kqbNewTableSuffix);
}

// ---- Reading ----------------------------------------------------------------------

// The value of field |i| of |record| in a zeroed buffer of the field's
// length (a null field reads as zeros).
std::vector<uint8_t> FieldBytes(const TqbDataDictionary& dictionary, int32_t i,
                                const uint8_t* record) {
  std::vector<uint8_t> value(static_cast<size_t>(dictionary.LengthOfField(i)), 0);
  bool is_null = false;
  dictionary.ReadFieldValue(i, record, value.data(), is_null);
  // Filling again keeps the promise of zeros for a null field whatever the read call left in the
  // buffer.
  if (is_null) std::fill(value.begin(), value.end(), 0);
  return value;
}

std::string ReadText(const TqbDataDictionary& dictionary, int32_t i, const uint8_t* record) {
  // The first byte of the value is the text's length and the characters follow it. IsText must
  // have accepted the field, since a field of length 0 would have no length byte to read.
  const std::vector<uint8_t> value = FieldBytes(dictionary, i, record);
  // The stored length is limited to what the field can hold: in a 32-byte field a length byte of
  // 200 yields 31 characters, so a damaged record cannot cause a read past the buffer.
  const size_t length = std::min<size_t>(value[0], value.size() - 1);
  return std::string(reinterpret_cast<const char*>(value.data()) + 1, length);
}

uint32_t ReadU32(const TqbDataDictionary& dictionary, int32_t i, const uint8_t* record) {
  // Needs a field of four bytes, which the Is32 check in a reader's accepts step provides for. The
  // temporary buffer lives until the load has finished.
  return platform::LoadU32LE(FieldBytes(dictionary, i, record).data());
}

int32_t ReadI32(const TqbDataDictionary& dictionary, int32_t i, const uint8_t* record) {
  return static_cast<int32_t>(ReadU32(dictionary, i, record));
}

uint8_t ReadByte(const TqbDataDictionary& dictionary, int32_t i, const uint8_t* record) {
  return FieldBytes(dictionary, i, record)[0];
}

bool ReadBool(const TqbDataDictionary& dictionary, int32_t i, const uint8_t* record) {
  return ReadByte(dictionary, i, record) != 0;
}

// Layout checks: field |i| exists and has a type the server reads there.
bool IsText(const TqbDataDictionary& d, int32_t i) {
  return i < d.FieldCount() && d.TypeOfField(i) == qbfldLenStr && d.LengthOfField(i) >= 1;
}
// Signed and unsigned fields both pass because the readers take the same four bytes and merely
// reinterpret them; MaxPages, for instance, is defined as unsigned but read through ReadI32.
bool Is32(const TqbDataDictionary& d, int32_t i) {
  return i < d.FieldCount() && (d.TypeOfField(i) == qbfldInt32 || d.TypeOfField(i) == qbfldUInt32);
}
bool IsBool(const TqbDataDictionary& d, int32_t i) {
  return i < d.FieldCount() && d.TypeOfField(i) == qbfldBool;
}
// Two types are allowed because the readers use just the first byte. UserDictionary writes the
// rights as a one-byte qbfldBytes field.
bool IsByte(const TqbDataDictionary& d, int32_t i) {
  return i < d.FieldCount() && d.LengthOfField(i) >= 1 &&
         (d.TypeOfField(i) == qbfldBytes || d.TypeOfField(i) == qbfldUInt8);
}

// The steps with which ReadTable is adapted to one table. They run in the order accepts, clear,
// take: nothing in memory is emptied until the table has opened and its layout has been accepted,
// so a table that fails before that leaves the current values in place.
struct TableReader {
  // True when the server can read the table's fields.
  std::function<bool(const TqbDataDictionary&)> accepts;
  // Empties the target list (nothing for the general info).
  std::function<void()> clear;
  // Takes one record.
  std::function<void(const TqbDataDictionary&, const uint8_t*)> take;
  // Only the first record is read.
  bool first_only = false;
};

// Opens |table|; when it is missing but the table written under its
// temporary name is there (a swap that stopped between the delete and the
// rename), finishes the swap first.
TqbResult OpenForReading(TqbServerEngine& engine, ConfigDatabase& db, std::string_view table,
                         platform::MemoryStream& reply) {
  // Any result other than a missing table goes straight back to the caller, success included. The
  // recovery below applies solely to the gap between delete and rename in WriteTable, when the
  // finished table exists under its temporary name alone.
  TqbResult result = db.OpenTable(table, &reply);
  if (result != kqbResNoSuchTable) return result;
  const std::string fresh = NewTableName(table);
  if (!qbIsExistingFile(
          qbTableFileName(engine.Configuration().DataFolder(), fresh, kqbDataFileExtension))) {
    return result;
  }
  if (engine.RenameTable(db.Database(), fresh, table) != kqbResSuccess) return result;
  // Drops whatever the first open wrote, so that ReadTable finds the second reply's cursor id and
  // dictionary at the start of the stream.
  reply.Clear();
  return db.OpenTable(table, &reply);
}

TqbResult ReadTable(TqbServerEngine& engine, std::string_view table, const TableReader& reader) {
  ConfigDatabase db(engine);
  TqbResult result = db.Open();
  if (result != kqbResSuccess) return result;
  platform::MemoryStream reply;
  result = OpenForReading(engine, db, table, reply);
  if (result != kqbResSuccess) return result;
  TqbServerDataDict dictionary;
  // Running out of memory is passed on as an exception, while any other failure to decode the
  // dictionary becomes an ordinary result code that callers can compare.
  try {
    reply.SetPosition(4);  // the cursor id
    dictionary.ReadDictStream(reply);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return qbExceptionToResult(std::current_exception());
  }
  // This check is what makes the fixed field numbers in the take callbacks valid, so it has to
  // come before the first record is read and also before the target list is emptied.
  if (!reader.accepts(dictionary)) return kqbResInvalidFieldType;
  reader.clear();
  // One buffer serves for every record, so a take callback must copy what it wants to keep.
  // ReadText does so by returning a std::string.
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordByteCount()));
  while (engine.RecordGetNext(db.Cursor(), kqbLockNone, record) == kqbResSuccess) {
    reader.take(dictionary, record.data());
    if (reader.first_only) break;
  }
  return kqbResSuccess;
}

// ---- Writing ----------------------------------------------------------------------

// A record of |dictionary| being filled field by field.
class RecordWriter {
 public:
  // Keeps a reference to the dictionary, which must outlive the writer. The record is blanked
  // first, so fields that are not written hold the dictionary's blank state instead of stray
  // bytes.
  explicit RecordWriter(const TqbDataDictionary& dictionary)
      : dictionary_(dictionary), record_(static_cast<size_t>(dictionary.RecordByteCount())) {
    dictionary_.BlankRecord(record_.data());
  }
  // Builds the layout that ReadText expects, a length byte followed by the characters. Text that
  // is too long is cut without an error: a field of length 8 takes 7 characters. The unused tail
  // stays zero.
  void Text(int32_t i, std::string_view text) {
    std::vector<uint8_t> value(static_cast<size_t>(dictionary_.LengthOfField(i)), 0);
    const size_t length = std::min(text.size(), value.size() - 1);
    value[0] = static_cast<uint8_t>(length);
    std::memcpy(value.data() + 1, text.data(), length);
    dictionary_.WriteFieldValue(i, record_.data(), value.data());
  }
  // Stores in little-endian order, the counterpart of ReadU32, so the file does not depend on the
  // byte order of the machine.
  void U32(int32_t i, uint32_t number) {
    uint8_t value[4];
    platform::StoreU32LE(value, number);
    dictionary_.WriteFieldValue(i, record_.data(), value);
  }
  void I32(int32_t i, int32_t number) { U32(i, static_cast<uint32_t>(number)); }
  void Byte(int32_t i, uint8_t byte) { dictionary_.WriteFieldValue(i, record_.data(), &byte); }
  void Bool(int32_t i, bool flag) { Byte(i, flag ? 1 : 0); }
  // The span points into this writer's own record and is valid only while the writer lives;
  // WriteTable hands it to RecordInsert while the filler still holds the writer.
  std::span<uint8_t> Bytes() { return record_; }

 private:
  const TqbDataDictionary& dictionary_;
  std::vector<uint8_t> record_;
};

// Fills the records of a table being written: called with the dictionary
// and an insert routine, answers the first failing insert's code or 0.
using TableFiller = std::function<TqbResult(const TqbDataDictionary&,
                                            const std::function<TqbResult(RecordWriter&)>&)>;

std::unique_ptr<TqbServerDataDict> NewDictionary(std::string_view table) {
  auto dictionary = std::make_unique<TqbServerDataDict>(kqbConfigTableBlockSize);
  dictionary->NameTable(table);
  return dictionary;
}

// Deletes |table|; a table that is not there is no failure.
TqbResult DeleteIfThere(TqbServerEngine& engine, uint32_t database, std::string_view table) {
  // WriteTable uses this for the temporary table as well as the old one, since either may be
  // missing: the temporary one after a clean write, the old one on the first write.
  const TqbResult result = engine.DeleteTable(database, table);
  return result == kqbResNoSuchTable ? kqbResSuccess : result;
}

// Writes |table| anew: temporary table built, filled and committed, then
// the old table deleted and the new one renamed into its place.
TqbResult WriteTable(TqbServerEngine& engine, std::string_view table,
                     const TqbServerDataDict& dictionary, const TableFiller& fill) {
  // With a read-only configuration the write counts as done without touching the disk. Callers
  // therefore see success for a table that was not saved.
  if (engine.Configuration().GeneralInfo().read_only_configuration) return kqbResSuccess;
  ConfigDatabase db(engine);
  TqbResult result = db.Open();
  if (result != kqbResSuccess) return result;
  const uint32_t database = db.Database();
  const std::string fresh = NewTableName(table);
  // What an earlier write left behind goes first.
  result = DeleteIfThere(engine, database, fresh);
  if (result != kqbResSuccess) return result;
  // Building, opening and starting the transaction form a chain in which each step runs only if
  // the one before it succeeded. The first failing code is kept in |result| and carried down to
  // the clean-up.
  result = engine.BuildTable(database, false, dictionary, fresh);
  if (result == kqbResSuccess) result = db.OpenTable(fresh, nullptr);
  uint32_t transaction = 0;
  if (result == kqbResSuccess) result = engine.StartTransaction(database, false, transaction);
  if (result == kqbResSuccess) {
    const uint32_t cursor = db.Cursor();
    // The filler receives an insert routine bound to the open cursor, so the table-specific code
    // needs to know neither the cursor nor the transaction. It stops at the first insert that
    // fails and hands back that code.
    result = fill(dictionary, [&](RecordWriter& record) {
      return engine.RecordInsert(cursor, kqbLockNone, record.Bytes());
    });
    if (result == kqbResSuccess) result = engine.TransactionCommit(transaction);
    // Reached both when a record could not be inserted and when the commit itself failed. The
    // rollback's own result is not looked at, so the original cause is what the caller gets.
    if (result != kqbResSuccess) engine.TransactionRollback(transaction);
  }
  // The cursor is closed on failure too, because the temporary table is deleted or renamed next
  // and must not be open by then. A failing close is reported only when nothing failed earlier.
  const TqbResult closed = db.CloseCursor();
  if (result == kqbResSuccess) result = closed;
  const std::string folder = engine.Configuration().DataFolder();
  if (result == kqbResSuccess) {
    // The old table goes only after the new one has been filled, committed and closed. Until this
    // point a failure costs no stored data.
    result = DeleteIfThere(engine, database, table);
    // A data file that the delete kept (not a table file, or held open)
    // would make the rename fail.
    if (result == kqbResSuccess &&
        qbIsExistingFile(qbTableFileName(folder, table, kqbDataFileExtension))) {
      result = kqbResSrFileDelete;
    }
  }
  if (result != kqbResSuccess) {
    // The old table stays as it was; the new one goes.
    engine.DeleteTable(database, fresh);
    return result;
  }
  // The old table is gone and the new one complete: a rename that fails
  // leaves it under its temporary name for the next read to finish.
  result = engine.RenameTable(database, fresh, table);
  // Success is confirmed on disk as well: the temporary data file must be gone and the final one
  // present. If either test fails, the write is reported as kqbResSrFileRename.
  if (result == kqbResSuccess &&
      (qbIsExistingFile(qbTableFileName(folder, fresh, kqbDataFileExtension)) ||
       !qbIsExistingFile(qbTableFileName(folder, table, kqbDataFileExtension)))) {
    result = kqbResSrFileRename;
  }
  return result;
}

// ---- Files of lines ---------------------------------------------------------------

// The lines of the file |name| (found without case), each without its LF
// and a CR before it; empty when the file cannot be read or is too large.
std::vector<std::string> ReadLines(std::string_view name) {
  std::vector<std::string> lines;
  platform::FileHandle handle = platform::kInvalidFileHandle;
  platform::FileOpenMode mode;
  mode.shared = true;
  if (platform::OpenFile(name, mode, handle) != 0) return lines;
  std::string text;
  std::array<char, 4096> chunk;
  bool sound = true;
  for (;;) {
    size_t done = 0;
    if (platform::ReadFile(handle, chunk.data(), chunk.size(), done) != 0) {
      sound = false;
      break;
    }
    // Tested before appending, so the text in memory does not grow beyond the limit. A file of
    // exactly 1,048,576 bytes is still read; one byte more and it is refused as a whole.
    if (text.size() + done > kScriptFileMax) {
      sound = false;
      break;
    }
    text.append(chunk.data(), done);
    // A block that is not full marks the end of the file. If the size is an exact multiple of
    // 4096, one further read returning 0 bytes ends the loop.
    if (done < chunk.size()) break;
  }
  platform::CloseFile(handle);
  // After a read error the part already read is thrown away, so a script or settings file is not
  // applied halfway.
  if (!sound) return lines;
  size_t start = 0;
  // A closing line feed does not produce an extra empty line: "a\r\nb\n" gives "a" and "b". An
  // empty line in the middle is kept as an empty string, which SplitLine then refuses.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Splits |line| at the first |separator| when it stands after the first
// character and before the last, the line being longer than 2 characters.
bool SplitLine(std::string_view line, char separator, std::string_view& left,
               std::string_view& right) {
  // "A=1" is the shortest line that splits. "=12" and "AB=" are refused for an empty side, and
  // "K=a=b" gives "K" and "a=b", since only the first separator counts. Blanks around the
  // separator are not trimmed, and both results are views into |line|.
  if (line.size() <= 2) return false;
  const size_t at = line.find(separator);
  if (at == std::string_view::npos || at == 0 || at + 1 >= line.size()) return false;
  left = line.substr(0, at);
  right = line.substr(at + 1);
  return true;
}

// True when |value| parses and lies within [low, high], and |setting| took it.
bool SetBounded(std::string_view value, int32_t low, int32_t high, int32_t& setting) {
  int32_t number = 0;
  if (!qbParseInteger(value, number) || number < low || number > high) return false;
  setting = number;
  return true;
}

// Text that is not a recognised boolean leaves the setting at its previous value.
void SetBoolean(std::string_view value, bool& setting) {
  bool flag = false;
  if (qbParseBoolean(value, flag)) setting = flag;
}

// The configuration's dictionaries.
std::unique_ptr<TqbServerDataDict> GeneralInfoDictionary() {
  // The order of these calls fixes the field numbers that qbReadGeneralInfo and qbWriteGeneralInfo
  // use through InfoField. A new field belongs at the end, together with a new enum value, since
  // tables already on disk are read by position and not by name.
  auto d = NewDictionary(kqbGeneralInfoTable);
  d->DefineField("ServerName", "", qbfldLenStr, kNameWidth, 0, true);
  d->DefineField("MaxPages", "", qbfldUInt32, 0, 0, true);
  d->DefineField("IsSecure", "", qbfldBool, 0, 0, true);
  d->DefineField("AutoUp", "", qbfldBool, 0, 0, true);
  d->DefineField("AutoMini", "", qbfldBool, 0, 0, true);
  d->DefineField("DebugLog", "", qbfldBool, 0, 0, true);
  d->DefineField("Protocol", "", qbfldLenStr, kProtocolWidth, 0, true);
  d->DefineField("Broadcasts", "", qbfldBool, 0, 0, true);
  d->DefineField("TCPPort", "", qbfldInt32, 0, 0, true);
  d->DefineField("UDPPortSr", "", qbfldInt32, 0, 0, true);
  d->DefineField("UDPPortCl", "", qbfldInt32, 0, 0, true);
  d->DefineField("IPXSocketSr", "", qbfldInt32, 0, 0, true);
  d->DefineField("IPXSocketCl", "", qbfldInt32, 0, 0, true);
  d->DefineField("SPXSocket", "", qbfldInt32, 0, 0, true);
  d->DefineField("UseEncrypt", "", qbfldBool, 0, 0, true);
  d->DefineField("ReadOnly", "", qbfldBool, 0, 0, true);
  d->DefineField("LstMsgIntvl", "", qbfldInt32, 0, 0, true);
  d->DefineField("KAInterval", "", qbfldInt32, 0, 0, true);
  d->DefineField("KARetries", "", qbfldInt32, 0, 0, true);
  return d;
}

std::unique_ptr<TqbServerDataDict> AliasDictionary() {
  // Field 0 is the name and field 1 the folder; the reader and the writer of the table address
  // them by these numbers.
  auto d = NewDictionary(kqbAliasTable);
  d->DefineField("Alias", "", qbfldLenStr, kNameWidth, 0, true);
  d->DefineField("Path", "", qbfldLenStr, kPathWidth, 0, true);
  return d;
}

std::unique_ptr<TqbServerDataDict> UserDictionary() {
  // The order and types must match what qbReadUserTable accepts: three texts, a 32-bit hash and
  // one byte of rights. Otherwise a table written here would be refused at the next start.
  auto d = NewDictionary(kqbUserTable);
  d->DefineField("User", "", qbfldLenStr, kNameWidth, 0, true);
  d->DefineField("LastName", "", qbfldLenStr, kNameWidth, 0, true);
  d->DefineField("FirstName", "", qbfldLenStr, kNameWidth, 0, true);
  d->DefineField("PwdHash", "", qbfldUInt32, 0, 0, true);
  d->DefineField("Rights", "", qbfldBytes, 1, 0, true);
  return d;
}

// Copies of list items, taken under the list's lock.
struct AliasCopy {
  std::string name;
  std::string path;
};
struct UserCopy {
  std::string user_id;
  std::string last_name;
  std::string first_name;
  uint32_t password_hash;
  uint8_t rights;
};

// Adds the administrator to the list in memory and leaves storing to the caller. The hash is read
// at the moment of the call, so a password set earlier through ADMINPASSWORD is the one that
// applies.
void AddBuiltInAdministrator(TqbServerConfiguration& configuration) {
  configuration.AddUser(kqbBuiltInUserId, kqbBuiltInUserLastName, "",
                        configuration.DefaultAdminPasswordHash(), kqbAllRights);
}

}  // namespace

// ---- Readers --------------------------------------------------------------------------

TqbResult qbReadGeneralInfo(TqbServerEngine& engine) {
  TqbGeneralInfo& info = engine.Configuration().GeneralInfo();
  TableReader reader;
  reader.first_only = true;
  reader.accepts = [](const TqbDataDictionary& d) {
    // Tables with 14 to 18 fields are accepted as well, with the loop checking those that are
    // present. Fields beyond the 19 known ones are neither checked nor read, so they do not make a
    // table unreadable.
    if (d.FieldCount() < kInfoRequiredFields) return false;
    for (int32_t i = 0; i < d.FieldCount() && i < kInfoFieldCount; ++i) {
      bool sound = false;
      switch (i) {
        case kInfoServerName:
        case kInfoProtocol:
          sound = IsText(d, i);
          break;
        case kInfoIsSecure:
        case kInfoAutoUp:
        case kInfoAutoMini:
        case kInfoDebugLog:
        case kInfoBroadcasts:
        case kInfoUseEncrypt:
        case kInfoReadOnly:
          sound = IsBool(d, i);
          break;
        default:
          sound = Is32(d, i);
          break;
      }
      if (!sound) return false;
    }
    return true;
  };
  reader.clear = [] {};
  reader.take = [&info](const TqbDataDictionary& d, const uint8_t* r) {
    // The field in a stored table may be wider than the one defined here, so the name is cut to
    // the same 31 characters as in the settings file.
    info.server_name = ReadText(d, kInfoServerName, r).substr(0, kNameWidth);
    info.max_ram_pages = ReadI32(d, kInfoMaxPages, r);
    // The stored secure flag is not taken: a server becomes secure only by
    // its settings.
    info.secure = false;
    info.auto_up = ReadBool(d, kInfoAutoUp, r);
    info.auto_minimise = ReadBool(d, kInfoAutoMini, r);
    info.debug_log = ReadBool(d, kInfoDebugLog, r);
    if (d.FieldValueIsNull(kInfoProtocol, r)) {
      info.protocol = TqbProtocolClass::kSingleUser;
    } else {
      const std::string text = ReadText(d, kInfoProtocol, r);
      // The comparison is exact, including case. A text that matches none of the four leaves the
      // protocol as it was before the read.
      for (const TqbProtocolClass protocol : kProtocolMatchOrder) {
        if (text == kProtocolTexts[static_cast<size_t>(protocol)]) {
          info.protocol = protocol;
          break;
        }
      }
    }
    info.broadcasts = ReadBool(d, kInfoBroadcasts, r);
    info.tcp_port = ReadI32(d, kInfoTcpPort, r);
    info.udp_server_port = ReadI32(d, kInfoUdpPortSr, r);
    info.udp_client_port = ReadI32(d, kInfoUdpPortCl, r);
    info.ipx_server_socket = ReadI32(d, kInfoIpxSocketSr, r);
    info.ipx_client_socket = ReadI32(d, kInfoIpxSocketCl, r);
    info.spx_socket = ReadI32(d, kInfoSpxSocket, r);
    // Field numbers start at 0, so a count greater than a number means that the field exists. With
    // 16 fields the last one read is kInfoReadOnly, number 15; the message interval and the
    // keep-alive settings keep the values they had.
    const int32_t fields = d.FieldCount();
    if (fields > kInfoUseEncrypt) info.use_encryption = ReadBool(d, kInfoUseEncrypt, r);
    if (fields > kInfoReadOnly) info.read_only_configuration = ReadBool(d, kInfoReadOnly, r);
    if (fields > kInfoLstMsgIntvl) info.last_message_interval = ReadI32(d, kInfoLstMsgIntvl, r);
    if (fields > kInfoKaInterval) info.keep_alive_interval = ReadI32(d, kInfoKaInterval, r);
    if (fields > kInfoKaRetries) info.keep_alive_retries = ReadI32(d, kInfoKaRetries, r);
  };
  return ReadTable(engine, kqbGeneralInfoTable, reader);
}

// Replaces the alias list with the stored one. Because ReadTable clears the list only after
// accepting the layout, a missing or unreadable table leaves the present aliases alone and just
// returns its code.
TqbResult qbReadAliasTable(TqbServerEngine& engine) {
  TqbServerConfiguration& configuration = engine.Configuration();
  TableReader reader;
  reader.accepts = [](const TqbDataDictionary& d) { return IsText(d, 0) && IsText(d, 1); };
  reader.clear = [&configuration] {
    TqbLockGuard guard(configuration.Padlock());
    configuration.AliasList().Clear();
  };
  reader.take = [&configuration](const TqbDataDictionary& d, const uint8_t* r) {
    configuration.AddAlias(ReadText(d, 0, r), ReadText(d, 1, r));
  };
  return ReadTable(engine, kqbAliasTable, reader);
}

// Replaces the user list with the stored one. The returned code matters to
// qbLoadServerConfiguration, which uses it to tell a missing table from one that exists but cannot
// be read.
TqbResult qbReadUserTable(TqbServerEngine& engine) {
  TqbServerConfiguration& configuration = engine.Configuration();
  TableReader reader;
  reader.accepts = [](const TqbDataDictionary& d) {
    return IsText(d, 0) && IsText(d, 1) && IsText(d, 2) && Is32(d, 3) && IsByte(d, 4);
  };
  reader.clear = [&configuration] {
    TqbLockGuard guard(configuration.Padlock());
    configuration.UserList().Clear();
  };
  reader.take = [&configuration](const TqbDataDictionary& d, const uint8_t* r) {
    configuration.AddUser(ReadText(d, 0, r), ReadText(d, 1, r), ReadText(d, 2, r),
                          ReadU32(d, 3, r), ReadByte(d, 4, r));
  };
  return ReadTable(engine, kqbUserTable, reader);
}

TqbResult qbReadKeyProcTable(TqbServerEngine& engine) {
  TqbServerConfiguration& configuration = engine.Configuration();
  TableReader reader;
  // The third field is a 32-bit number among five texts, so this check also guards against columns
  // in a different order. The table is loaded at the start but is not among those that
  // qbSaveServerConfiguration writes.
  reader.accepts = [](const TqbDataDictionary& d) {
    return IsText(d, 0) && IsText(d, 1) && Is32(d, 2) && IsText(d, 3) && IsText(d, 4) &&
           IsText(d, 5);
  };
  reader.clear = [&configuration] {
    TqbLockGuard guard(configuration.Padlock());
    configuration.KeyProcList().Clear();
  };
  reader.take = [&configuration](const TqbDataDictionary& d, const uint8_t* r) {
    configuration.AddKeyProc(ReadText(d, 0, r), ReadText(d, 1, r), ReadI32(d, 2, r),
                             ReadText(d, 3, r), ReadText(d, 4, r), ReadText(d, 5, r));
  };
  return ReadTable(engine, kqbKeyProcTable, reader);
}

// ---- Writers --------------------------------------------------------------------------

TqbResult qbWriteGeneralInfo(TqbServerEngine& engine) {
  // Works on a copy, so the record is built from the values as they stood at the start of the
  // write, even if a setting changes while the table is being built.
  const TqbGeneralInfo info = engine.Configuration().GeneralInfo();
  const auto dictionary = GeneralInfoDictionary();
  return WriteTable(engine, kqbGeneralInfoTable, *dictionary,
                    [&info](const TqbDataDictionary& d, const auto& insert) {
                      RecordWriter r(d);
                      r.Text(kInfoServerName, info.server_name);
                      r.U32(kInfoMaxPages, static_cast<uint32_t>(info.max_ram_pages));
                      r.Bool(kInfoIsSecure, info.secure);
                      r.Bool(kInfoAutoUp, info.auto_up);
                      r.Bool(kInfoAutoMini, info.auto_minimise);
                      r.Bool(kInfoDebugLog, info.debug_log);
                      const auto protocol = static_cast<size_t>(info.protocol);
                      // The protocol value serves as an array index here, so one outside the array
                      // is stored as the first text, "SINGLE".
                      r.Text(kInfoProtocol, protocol < kProtocolTexts.size()
                                                ? kProtocolTexts[protocol]
                                                : kProtocolTexts[0]);
                      r.Bool(kInfoBroadcasts, info.broadcasts);
                      r.I32(kInfoTcpPort, info.tcp_port);
                      r.I32(kInfoUdpPortSr, info.udp_server_port);
                      r.I32(kInfoUdpPortCl, info.udp_client_port);
                      r.I32(kInfoIpxSocketSr, info.ipx_server_socket);
                      r.I32(kInfoIpxSocketCl, info.ipx_client_socket);
                      r.I32(kInfoSpxSocket, info.spx_socket);
                      r.Bool(kInfoUseEncrypt, info.use_encryption);
                      r.Bool(kInfoReadOnly, info.read_only_configuration);
                      r.I32(kInfoLstMsgIntvl, info.last_message_interval);
                      r.I32(kInfoKaInterval, info.keep_alive_interval);
                      r.I32(kInfoKaRetries, info.keep_alive_retries);
                      // The table holds a single record, which is why its reader stops after the
                      // first.
                      return insert(r);
                    });
}

TqbResult qbWriteAliasTable(TqbServerEngine& engine) {
  std::vector<AliasCopy> aliases;
  {
    TqbAliasList& list = engine.Configuration().AliasList();
    // The list is locked just while the names and paths are copied. The block ends before the
    // table is written, so the lock is not held during disk work or calls into the engine.
    TqbLockGuard hold(list);
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TqbAliasItem* item = list.Item(i);
      aliases.push_back({item->Name(), item->Path()});
    }
  }
  const auto dictionary = AliasDictionary();
  return WriteTable(engine, kqbAliasTable, *dictionary,
                    [&aliases](const TqbDataDictionary& d, const auto& insert) {
                      for (const AliasCopy& alias : aliases) {
                        // A new writer for each alias starts from a blank record, so a short name
                        // cannot keep characters of the longer one before it.
                        RecordWriter r(d);
                        r.Text(0, alias.name);
                        r.Text(1, alias.path);
                        // Returning the first failure makes WriteTable roll back and delete the
                        // temporary table, so a partly filled list does not replace the stored
                        // one.
                        if (const TqbResult result = insert(r); result != kqbResSuccess) {
                          return result;
                        }
                      }
                      return kqbResSuccess;
                    });
}

TqbResult qbWriteUserTable(TqbServerEngine& engine) {
  std::vector<UserCopy> users;
  {
    TqbUserList& list = engine.Configuration().UserList();
    // As with the aliases, the users are copied under the lock and written after it has been
    // released.
    TqbLockGuard hold(list);
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TqbUserItem* item = list.Item(i);
      users.push_back({item->UserId(), item->LastName(), item->FirstName(), item->PasswordHash(),
                       item->Rights()});
    }
  }
  const auto dictionary = UserDictionary();
  return WriteTable(engine, kqbUserTable, *dictionary,
                    [&users](const TqbDataDictionary& d, const auto& insert) {
                      for (const UserCopy& user : users) {
                        RecordWriter r(d);
                        r.Text(0, user.user_id);
                        r.Text(1, user.last_name);
                        r.Text(2, user.first_name);
                        r.U32(3, user.password_hash);
                        r.Byte(4, user.rights);
                        // Stops at the first user that cannot be stored; the existing table then
                        // stays in use instead of one with users missing.
                        if (const TqbResult result = insert(r); result != kqbResSuccess) {
                          return result;
                        }
                      }
                      return kqbResSuccess;
                    });
}

// ---- Scripts and settings -------------------------------------------------------------

void qbProcessAliasScript(TqbServerEngine& engine) {
  const std::string name = qbJoinPath(engine.Configuration().DataFolder(), kqbAliasScriptName);
  for (const std::string& line : ReadLines(name)) {
    std::string_view alias;
    std::string_view path;
    // Lines have the form alias;path. They take the same route as settings, where a key that is
    // not a keyword ends up in the default branch and is added as an alias if the folder exists.
    if (SplitLine(line, ';', alias, path)) qbApplySetting(engine, alias, path);
  }
}

void qbProcessSettingsScript(TqbServerEngine& engine, std::string_view file_name) {
  if (file_name.empty()) return;
  for (const std::string& line : ReadLines(file_name)) {
    // A line that is too long is skipped whole; cutting it could change the meaning of its value.
    // The lines after it are still processed.
    if (line.size() > kqbSettingsLineMax) continue;
    std::string_view key;
    std::string_view value;
    // A settings file can define aliases too, because a key that is no keyword is taken as an
    // alias name: "Sales=C:\Data" adds one if that folder exists.
    if (SplitLine(line, '=', key, value)) qbApplySetting(engine, key, value);
  }
}

void qbApplySetting(TqbServerEngine& engine, std::string_view key, std::string_view value) {
  TqbGeneralInfo& info = engine.Configuration().GeneralInfo();
  // An unknown key gives -1, which matches no case and so reaches the default branch. Values that
  // a case refuses are dropped without a message and the old setting stays.
  switch (qbFindSettingKeyword(key)) {
    case kqbSetServerName:
      info.server_name = std::string(value.substr(0, kNameWidth));
      break;
    case kqbSetMaxRamPages:
      SetBounded(value, 100, 32000, info.max_ram_pages);
      break;
    case kqbSetProtocol:
      // A negative result means an unknown name. It has to be caught before the cast, which would
      // otherwise produce a protocol that does not exist.
      if (const int32_t protocol = qbParseProtocolName(value); protocol >= 0) {
        info.protocol = static_cast<TqbProtocolClass>(protocol);
      }
      break;
    case kqbSetUseLogin:
      SetBoolean(value, info.secure);
      break;
    case kqbSetAutoUpServer:
      SetBoolean(value, info.auto_up);
      break;
    case kqbSetAutoMinimize:
      SetBoolean(value, info.auto_minimise);
      break;
    case kqbSetUseBroadcasts:
      SetBoolean(value, info.broadcasts);
      break;
    case kqbSetAllowEncrypt:
      break;
    case kqbSetNoAutoSaveCfg:
      SetBoolean(value, info.read_only_configuration);
      break;
    case kqbSetLastMsgInterval:
      SetBounded(value, 1000, 86400000, info.last_message_interval);
      break;
    case kqbSetAliveInterval:
      SetBounded(value, 1000, 86400000, info.keep_alive_interval);
      break;
    case kqbSetAliveRetries:
      SetBounded(value, 1, 100, info.keep_alive_retries);
      break;
    case kqbSetAdminPassword:
      // An empty or overlong password is ignored as a whole and the former default stays. The new
      // one takes effect when AddBuiltInAdministrator next reads the hash.
      if (!value.empty() && value.size() <= kqbPasswordMax) {
        engine.Configuration().SetDefaultAdminPassword(value);
      }
      break;
    case kqbSetCacheMegabytes:
      if (SetBounded(value, kqbLeastCacheMegabytes, kqbMostCacheMegabytes,
                     info.cache_megabytes)) {
        // The shift turns megabytes into bytes, 64 becoming 67,108,864. Widening to 64 bits comes
        // first because 2048 MB would already exceed a signed 32-bit number. The buffer manager is
        // told only if the value was accepted.
        engine.BufferManager().SizeFromFilesInUse(int64_t{info.cache_megabytes} << 20);
      }
      break;
    default:
      // A name or path that does not fit is refused: a cut one would name
      // another alias or folder.
      if (key.size() <= kqbNameMax && value.size() <= kqbFolderPathMax &&
          qbIsExistingFolder(value)) {
        engine.DatabaseAddAlias(key, value);
      }
      break;
  }
}

int32_t qbFindSettingKeyword(std::string_view key) {
  // Case does not matter, but the whole key must match: "maxrampages" is found, while a key with a
  // trailing blank gives -1 and is then treated as an alias name.
  const std::string upper = UpperAscii(key);
  for (size_t i = 0; i < kSettingKeywords.size(); ++i) {
    if (upper == kSettingKeywords[i]) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t qbParseProtocolName(std::string_view name) {
  // The result is the TqbProtocolClass value as a number: "tcp/ip" gives 2. An unknown or empty
  // name gives -1.
  const std::string upper = UpperAscii(name);
  for (size_t i = 0; i < kProtocolNames.size(); ++i) {
    if (upper == kProtocolNames[i]) return static_cast<int32_t>(i);
  }
  return -1;
}

bool qbParseBoolean(std::string_view text, bool& value) {
  // Accepts six words in any case and nothing around them, so " yes" with a leading blank fails.
  // On failure |value| is left untouched, which SetBoolean relies on.
  const std::string upper = UpperAscii(text);
  if (upper == "0" || upper == "NO" || upper == "FALSE") {
    value = false;
    return true;
  }
  if (upper == "1" || upper == "YES" || upper == "TRUE") {
    value = true;
    return true;
  }
  return false;
}

// Reads optional blanks, a sign, a prefix of $ or 0x, then digits up to the very end. " -12" gives
// -12 and "$FF" gives 255, while "12 " fails on the trailing blank. |value| is written only on
// success.
bool qbParseInteger(std::string_view text, int32_t& value) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  int base = 10;
  if (at < text.size() && text[at] == '$') {
    base = 16;
    ++at;
  } else if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
    base = 16;
    at += 2;
  }
  // Catches text without any digits, such as an empty string, a lone "-", "$" or "0x". Without
  // this test the loop would not run and they would all read as 0.
  if (at >= text.size()) return false;
  // Hexadecimal covers all 32 bits (as the run-time library's conversion
  // does); decimal must lie within the signed range.
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t magnitude = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked after each digit, so the magnitude entering the next round is at most 0xFFFFFFFF,
    // and multiplying it by 16 stays far within 64 bits.
    if (magnitude > limit) return false;
  }
  const uint32_t bits = static_cast<uint32_t>(magnitude);
  // Negating as an unsigned number avoids signed overflow at the lowest value: "-2147483648" has
  // the magnitude 0x80000000, which negates to itself and converts to the minimum. "0xFFFFFFFF"
  // becomes -1.
  value = static_cast<int32_t>(negative ? 0u - bits : bits);
  return true;
}

TqbResult qbCreateDefaultAdminUser(TqbServerEngine& engine) {
  // The administrator is added first because qbWriteUserTable stores the list as it stands in
  // memory. If the write fails, its code is returned but the user remains in the list.
  AddBuiltInAdministrator(engine.Configuration());
  return qbWriteUserTable(engine);
}

// ---- Start and end ------------------------------------------------------------------------

void qbLoadServerConfiguration(TqbServerEngine& engine,
                               std::optional<std::string_view> settings_file) {
  // The order matters. Tables come first because reading them clears the lists and sets the stored
  // values; the alias script and the settings file then add to or override them. A table that
  // cannot be read does not stop the start.
  qbReadGeneralInfo(engine);
  qbReadAliasTable(engine);
  const TqbResult users = qbReadUserTable(engine);
  qbReadKeyProcTable(engine);
  qbProcessAliasScript(engine);
  if (settings_file.has_value()) qbProcessSettingsScript(engine, *settings_file);
  // Checked after the settings file, so that ADMINPASSWORD already determines the administrator's
  // hash and NOAUTOSAVECFG already decides whether the new user table may be written.
  if (engine.Configuration().UserList().Count() == 0) {
    // Success is included because a readable table may hold no users at all, and it too is then
    // rewritten with the administrator in it.
    if (users == kqbResSuccess || users == kqbResNoSuchTable) {
      qbCreateDefaultAdminUser(engine);
    } else {
      // A user table that is there but cannot be read is not replaced; the
      // administrator guards the server until it can be read again.
      AddBuiltInAdministrator(engine.Configuration());
    }
  }
}

void qbSaveServerConfiguration(TqbServerEngine& engine) {
  // Both writes are attempted, and a failure of the first does not prevent the second. The user
  // table is not part of this; qbWriteUserTable stores it separately.
  qbWriteGeneralInfo(engine);
  qbWriteAliasTable(engine);
}
