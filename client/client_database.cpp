// The client database: requests of the database calls, and the client
// cursors' makers.
#include "client/client_database.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "client/bde_descriptors.h"
#include "client/bde_support.h"
#include "client/client_list_tables.h"
#include "client/client_session.h"
#include "client/client_strings.h"
#include "client/table_names.h"
#include "comms/database_requests.h"
#include "comms/request_codes.h"
#include "comms/request_writer.h"
#include "comms/table_requests.h"
#include "comms/transaction_requests.h"
#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"

namespace {

// Building a string_view from a null char pointer is undefined, so a nil name becomes an empty
// view here. Callers that must tell nil from empty, as EmptyTable and DeleteIndex do for the table
// name, test the pointer themselves.
std::string_view TextOf(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// The value of the last option named "QBPATH", or none.
std::optional<std::string> QbPathOption(uint16_t count, const FLDDesc* descs,
                                        const uint8_t* values) {
  // Stays disengaged until a matching option is met. The constructor relies on that difference: an
  // option that is present but has no text still counts as given and wins over the descriptor's
  // folder.
  std::optional<std::string> path;
  if (descs == nullptr || values == nullptr) return path;
  // No break on a match, so a later option replaces an earlier one: with QBPATH given as "A" and
  // then as "B", the result is "B".
  for (uint16_t i = 0; i < count; ++i) {
    const FLDDesc& desc = descs[i];
    if (!qbSameTextNoCase(qbTextWithin(desc.szName, sizeof desc.szName), kqbQbPathOption)) {
      continue;
    }
    // iOffset counts bytes from the start of the shared value block. The text there need not end
    // in a NUL, so iLen bounds the read.
    const char* text = reinterpret_cast<const char*>(values + desc.iOffset);
    path = std::string(qbTextWithin(text, desc.iLen));
  }
  return path;
}

// A request of a fixed layout with no reply data.
TqbResult Send(TQBClientDatabase& database, uint32_t code, const TqbRequestWriter& request) {
  // No reply buffer is set, so the result word is the whole answer. Nothing is stored as the last
  // error here; the calling operation does that through Done.
  TqbExchange exchange;
  exchange.code = code;
  exchange.request = request.Data();
  return database.Request(exchange);
}

// A request whose reply is one 32-bit id (fixed size): |id| := it on
// success.
TqbResult SendForId(TQBClientDatabase& database, uint32_t code, const TqbRequestWriter& request,
                    uint32_t& id) {
  // The local buffer has to live until Request returns, which it does because the id is taken out
  // before this function ends.
  uint8_t reply[4] = {};
  TqbExchange exchange;
  exchange.code = code;
  exchange.request = request.Data();
  exchange.reply = reply;
  // A reply shorter than 4 bytes is turned into a failure here, so the load below never takes a
  // partly filled buffer for an id.
  const TqbResult result = qbFixedReplyResult(database.Request(exchange), exchange);
  // The id travels with its low byte first: reply bytes 05 01 00 00 give 0x0105, that is 261. On
  // failure |id| keeps the value the caller put in it.
  if (result == kqbResSuccess) id = platform::LoadU32LE(reply);
  return result;
}

// The server id of |cursor| when it is a client table cursor, else 0.
uint32_t ServerCursorIdOf(TBaseTable* cursor) {
  // Two different "no id" values can leave here: 0 when there is no client cursor at all, and
  // kqbNoServerId from a client cursor that is not open on the server.
  TqbClientCursor* client = qbAsClientCursor(cursor);
  return client == nullptr ? 0 : client->ServerCursorId();
}

}  // namespace

// ---- Makers ------------------------------------------------------------------------------

TqbClientCursor* qbAsClientCursor(TBaseTable* cursor) {
  // dynamic_cast of a null pointer gives null, so callers may pass a nil cursor and need only test
  // the result.
  return dynamic_cast<TqbClientCursor*>(cursor);
}

// ---- Life and the request road ------------------------------------------------------------

TQBClientDatabase::TQBClientDatabase(TqbCreateKey key, TQBClientSession* session,
                                     const DBDesc* desc, DBIOpenMode open_mode,
                                     DBIShareMode share_mode, const char* password,
                                     uint16_t option_count, const FLDDesc* option_descs,
                                     const uint8_t* option_values)
    : TBaseDatabase(key, session, &session->Databases(), desc, open_mode, share_mode, password,
                    option_count, option_descs, option_values),
      session_(session) {
  // The option is parsed before the folder is chosen because it takes precedence over the
  // descriptor. The session was already dereferenced for its database list in the initializer, so
  // it must not be nil.
  const std::optional<std::string> option = QbPathOption(option_count, option_descs, option_values);
  if (option) {
    open_path_ = *option;
    // Keeps the path the client reports in step with the folder the server will be asked to open.
    PutDirectory(open_path_);
  } else {
    // The size of the array bounds the read, since a name that fills szPhyName has no room for a
    // NUL.
    open_path_ = qbTextWithin(Desc().szPhyName, sizeof Desc().szPhyName);
  }
}

// Hands back the session's result without storing it as the last error. Each operation that sends
// through here must pass the result to Done or SetError itself.
TqbResult TQBClientDatabase::Request(TqbExchange& exchange) {
  return session_->Request(exchange);
}

TqbResult TQBClientDatabase::OpenOnServer() {
  // A second open would overwrite server_id_, and the first id, which CloseOnServer needs, would
  // be lost.
  if (server_id_ != kqbNoServerId) return Done(kqbResInvalidHandle);
  // The limit is inclusive: 219 characters pass and 220 are refused. The test comes before the
  // request is built, so an overlong folder never reaches the short string field.
  if (open_path_.size() > kqbFolderPathMax) return Done(kqbResInvalidDirectory);
  TqbRequestWriter request(kqbDatabaseOpenPathSize);
  request.ShortStr(kqbDatabaseOpenPath, kqbFolderPathMax, open_path_)
      .Byte(kqbDatabaseOpenPathMode, qbBdeOpenModeToEngine(OpenMode()))
      .Byte(kqbDatabaseOpenPathShare, qbBdeShareModeToEngine(ShareMode()));
  // The reply goes into a local first, and server_id_ changes only on success. After a failed open
  // the database still counts as not open, and the call can be repeated.
  uint32_t id = kqbNoServerId;
  const TqbResult result = SendForId(*this, qbrqDatabaseOpenNoAlias, request, id);
  if (result == kqbResSuccess) server_id_ = id;
  return Done(result);
}

TqbResult TQBClientDatabase::CloseOnServer() {
  if (server_id_ == kqbNoServerId) return Done(kqbResInvalidHandle);
  TqbRequestWriter request(kqbDatabaseIdSize);
  request.Id(kqbDatabaseId, server_id_);
  const TqbResult result = Send(*this, qbrqDatabaseClose, request);
  // Cleared only when the server agreed. After a failed close the id is kept, so the close can be
  // tried again with it.
  if (result == kqbResSuccess) server_id_ = kqbNoServerId;
  return Done(result);
}

// Names are judged against open_path_, the folder the server really opened, and not against what
// SetDirectory last reported. The code is returned but not stored; callers wrap it in Done.
TqbResult TQBClientDatabase::BaseName(const char* name, std::string& base) const {
  return qbTableBaseName(TextOf(name), open_path_, base);
}

// ---- Directory, tables and lists ------------------------------------------------------

TqbResult TQBClientDatabase::SetDirectory(const char* directory) {
  // Only the reported path moves. open_path_ stays, so table names given later are still resolved
  // against the folder opened on the server.
  return TBaseDatabase::SetDirectory(directory);
}

TqbResult TQBClientDatabase::OpenTable(const char* table_name, const char*, const char* index_name,
                                       const char* tag_name, uint16_t index_id,
                                       DBIOpenMode open_mode, DBIShareMode share_mode, XLTMode,
                                       bool, const void*, TBaseTable*& cursor) {
  cursor = nullptr;
  // Stored before the maker runs, so a missing maker, or one that returns nil without setting a
  // code of its own, answers 0x2706. A maker that does set a code has that code returned instead.
  SetError(kqbResInvalidHandle);
  const auto& make = session_->Env().cursor_makers.table;
  if (!make) return LastError();
  // Owned until every step has succeeded: a failed open leaves nothing.
  TGraniteOwned<TqbClientCursor> opened(make(*this, open_mode, share_mode, index_id, table_name));
  if (opened == nullptr) return LastError();
  if (const TqbResult result = opened->Open(); result != kqbResSuccess) return Done(result);
  const int32_t fields = opened->Dictionary().FieldCount();
  // Field numbers start at 1: a table of three fields asks for 1, 2 and 3. The items themselves
  // are not used here; the calls fill the cursor's cache and bring a bad field to light while the
  // open can still fail as a whole.
  for (int32_t number = 1; number <= fields; ++number) {
    TFieldCacheItem* item = nullptr;
    const TqbResult result = opened->GetFieldCacheItem(static_cast<uint16_t>(number), item);
    if (result != kqbResSuccess) return Done(result);
  }
  // An empty index name counts as none. The tag name is then ignored, and |index_id| has its
  // effect only through the maker above.
  if (index_name != nullptr && *index_name != '\0') {
    const TqbResult result = opened->SwitchToIndex(index_name, tag_name, index_id, false);
    if (result != kqbResSuccess) return Done(result);
  }
  // Ownership passes to the caller only here, after the last step that can fail. Each earlier
  // return leaves |cursor| nil and lets the owner free the cursor.
  cursor = opened.release();
  return Done(kqbResSuccess);
}

TqbResult TQBClientDatabase::OpenList(TBaseTable* made, TBaseTable*& cursor) {
  cursor = nullptr;
  if (made == nullptr) return Done(kqbResInvalidHandle);
  // The owner covers an exception from Open, which frees the list and leaves |cursor| nil. An
  // ordinary failure code does not free it: the cursor is released to the caller with that code.
  TGraniteOwned<TBaseTable> list(made);
  const TqbResult result = list->Open();
  cursor = list.release();
  return Done(result);
}

TqbResult TQBClientDatabase::OpenTableList(bool extended, bool system, const char* wildcard,
                                           TBaseTable*& cursor) {
  cursor = nullptr;
  const auto& make = session_->Env().cursor_makers.table_list;
  if (!make) return Done(kqbResInvalidHandle);
  // If the maker raises, this is the code left as the last error. On a normal return OpenList
  // replaces it with the result of the open, or with the same code for a nil cursor.
  SetError(kqbResInvalidHandle);
  return OpenList(make(*this, extended, system, wildcard), cursor);
}

TqbResult TQBClientDatabase::OpenFieldList(const char* table_name, const char*, bool physical_types,
                                           TBaseTable*& cursor) {
  cursor = nullptr;
  const auto& make = session_->Env().cursor_makers.field_list;
  if (!make) return Done(kqbResInvalidHandle);
  SetError(kqbResInvalidHandle);
  // The table name goes to the maker as given, with no reduction by BaseName, unlike in the table
  // operations below. The index and validity check lists do the same.
  return OpenList(make(*this, table_name, physical_types), cursor);
}

TqbResult TQBClientDatabase::OpenIndexList(const char* table_name, const char*,
                                           TBaseTable*& cursor) {
  cursor = nullptr;
  const auto& make = session_->Env().cursor_makers.index_list;
  if (!make) return Done(kqbResInvalidHandle);
  SetError(kqbResInvalidHandle);
  return OpenList(make(*this, table_name), cursor);
}

TqbResult TQBClientDatabase::OpenVchkList(const char* table_name, const char*,
                                          TBaseTable*& cursor) {
  cursor = nullptr;
  const auto& make = session_->Env().cursor_makers.vchk_list;
  if (!make) return Done(kqbResInvalidHandle);
  SetError(kqbResInvalidHandle);
  return OpenList(make(*this, table_name), cursor);
}

// ---- Table operations ---------------------------------------------------------------

TqbResult TQBClientDatabase::EmptyTable(TBaseTable* cursor, const char* name, const char*) {
  std::string base;
  // The table may be named by the cursor alone. With a nil name |base| stays empty and the request
  // identifies the table by its cursor id; a name that is given must still pass BaseName.
  if (name != nullptr) {
    if (const TqbResult result = BaseName(name, base); result != kqbResSuccess) {
      return Done(result);
    }
  }
  TqbRequestWriter request(kqbEmptyTableSize);
  request.Id(kqbEmptyTableDatabase, server_id_)
      .Id(kqbEmptyTableCursor, ServerCursorIdOf(cursor))
      .ShortStr(kqbEmptyTableName, kqbNameMax, base);
  return Done(Send(*this, qbrqEmptyTable, request));
}

TqbResult TQBClientDatabase::CreateTable(bool overwrite, const CRTblDesc& desc) {
  // Left as the last error if an allocation or the dictionary raises on the way. Each ordinary
  // return below replaces it through Done.
  SetError(kqbResNoMemory);
  if ((desc.iFldCount > 0 && desc.pfldDesc == nullptr) ||
      (desc.iIdxCount > 0 && desc.pidxDesc == nullptr) ||
      (desc.iValChkCount > 0 && desc.pvchkDesc == nullptr)) {
    return Done(kqbResInvalidParameter);
  }
  // Checked for all indexes before anything is built. The bound also protects the loop that copies
  // the key fields, because aiKeyFld holds DBIMAXFLDSINKEY entries.
  for (uint16_t i = 0; i < desc.iIdxCount; ++i) {
    const uint16_t count = desc.pidxDesc[i].iFldsInKey;
    if (count < 1 || count > DBIMAXFLDSINKEY) return Done(kqbResInvalidIndexDesc);
  }
  std::string base;
  const char* table_name = desc.szTblName;
  // szTblName may fill its array without a NUL, so it is copied into a string to gain one. The
  // temporary lives until BaseName has returned.
  if (const TqbResult result =
          BaseName(std::string(qbTextWithin(table_name, sizeof desc.szTblName)).c_str(), base);
      result != kqbResSuccess) {
    return Done(result);
  }

  auto dictionary = std::make_unique<TqbDataDictionary>(kqbClientDictBlockSize);
  for (uint16_t i = 0; i < desc.iFldCount; ++i) {
    const FLDDesc& field = desc.pfldDesc[i];
    bool required = false;
    // Validity checks are matched by field number, not by position: a check with iFldNum 3 belongs
    // to the field at i = 2. When several checks name one field, a single bRequired is enough.
    for (uint16_t v = 0; v < desc.iValChkCount; ++v) {
      const VCHKDesc& check = desc.pvchkDesc[v];
      if (check.iFldNum == i + 1 && check.bRequired != 0) required = true;
    }
    const std::string_view name = qbTextWithin(field.szName, sizeof field.szName);
    dictionary->DefineField(name.substr(0, kqbNameMax), "",
                            qbBdeToEngineFieldType(field.iFldType, field.iSubType), field.iUnits1,
                            field.iUnits2, required);
  }
  for (uint16_t i = 0; i < desc.iIdxCount; ++i) {
    const IDXDesc& index = desc.pidxDesc[i];
    std::vector<int32_t> key_fields;
    for (uint16_t k = 0; k < index.iFldsInKey; ++k) {
      // Descriptor field numbers start at 1 and the dictionary's at 0, so key fields 1 and 3 are
      // stored as 0 and 2. The order is kept, as it is the order of the key's parts.
      key_fields.push_back(static_cast<int32_t>(index.aiKeyFld[k]) - 1);
    }
    const std::string_view name = qbTextWithin(index.szName, sizeof index.szName);
    // Two flags are inverted because the dictionary takes the opposite sense: bUnique 1 passes
    // false for duplicates allowed, and bDescending 0 passes true for ascending. Case
    // insensitivity keeps its sense.
    dictionary->DefineCompositeIndex(name.substr(0, kqbNameMax), "", 0, key_fields,
                                     index.bUnique == 0, index.bDescending == 0,
                                     index.bCaseInsensitive != 0);
  }
  return Done(qbBuildTable(this, overwrite, base.c_str(), *dictionary));
}

TqbResult TQBClientDatabase::RenameTable(const char* old_name, const char*, const char* new_name) {
  std::string from;
  std::string to;
  // Both names are resolved before the request is built, so a refused new name leaves the table
  // untouched.
  if (const TqbResult result = BaseName(old_name, from); result != kqbResSuccess) {
    return Done(result);
  }
  if (const TqbResult result = BaseName(new_name, to); result != kqbResSuccess) {
    return Done(result);
  }
  TqbRequestWriter request(kqbRenameTableSize);
  request.Id(kqbRenameTableDatabase, server_id_)
      .ShortStr(kqbRenameTableOldName, kqbNameMax, from)
      .ShortStr(kqbRenameTableNewName, kqbNameMax, to);
  return Done(Send(*this, qbrqRenameTable, request));
}

TqbResult TQBClientDatabase::DeleteTable(const char* name, const char*) {
  std::string base;
  if (const TqbResult result = BaseName(name, base); result != kqbResSuccess) {
    return Done(result);
  }
  TqbRequestWriter request(kqbNamedTableSize);
  request.Id(kqbNamedTableDatabase, server_id_).ShortStr(kqbNamedTableName, kqbNameMax, base);
  return Done(Send(*this, qbrqDeleteTable, request));
}

TqbResult TQBClientDatabase::DeleteIndex(TBaseTable* cursor, const char* name, const char*,
                                         const char* index_name, const char*, uint16_t index_id) {
  const std::string_view index = TextOf(index_name);
  // The tag name does not count as naming an index, so a call that gives only a tag is refused. An
  // id alone is enough: id 5 with no name goes out with an empty name field.
  if (index.empty() && index_id == 0) return Done(kqbResIndexReadOnly);
  std::string base;
  if (name != nullptr) {
    if (const TqbResult result = BaseName(name, base); result != kqbResSuccess) {
      return Done(result);
    }
  }
  TqbRequestWriter request(kqbDropIndexSize);
  request.Id(kqbDropIndexDatabase, server_id_)
      .Id(kqbDropIndexCursor, ServerCursorIdOf(cursor))
      .ShortStr(kqbDropIndexTableName, kqbNameMax, base)
      .ShortStr(kqbDropIndexName, kqbNameMax, index)
      .Int(kqbDropIndexNumber, index_id);
  const TqbResult result = Send(*this, qbrqDropIndex, request);

  // The cursor on the table learns the indexes that are left.
  TqbClientCursor* refreshed = qbAsClientCursor(cursor);
  // The search by name is only a fallback for a nil cursor or one of another kind. A client cursor
  // passed in is refreshed itself, even if |name| is also given.
  if (refreshed == nullptr && name != nullptr) {
    TBaseTable* found = nullptr;
    if (FindOpenCursor(name, nullptr, found) == kqbResSuccess) refreshed = qbAsClientCursor(found);
  }
  if (refreshed != nullptr) {
    platform::MemoryStream stream;
    // The force flag matters: without it GetDictionary could answer from this very cursor's
    // dictionary, which still lists the dropped index. The refresh is also made when the drop was
    // refused.
    if (GetDictionary(refreshed->GetTableName().c_str(), stream, true) == kqbResSuccess) {
      // Read into a dictionary of its own first: a stream that does not read
      // (or does not fit the cursor) leaves the cursor's as it was, and the
      // drop's result stands.
      TqbDataDictionary fresh(kqbClientDictBlockSize);
      // Reading starts at the stream's position, and GetDictionary does not promise to leave it at
      // the start.
      stream.SetPosition(0);
      if (qbReadServerDictionary(stream, fresh) == kqbResSuccess) {
        refreshed->Dictionary().Assign(&fresh);
      }
    }
  }
  // GetDictionary stored its own code as the last error, so the drop's result has to be stored
  // again, last.
  return Done(result);
}

// ---- Transactions ---------------------------------------------------------------------

TqbResult TQBClientDatabase::BeginTran(eXILType, hDBIXact& transaction) {
  // One transaction at a time: transaction_id_ holds a single id, and a second start would
  // overwrite the one EndTran needs.
  if (InTransaction()) return Done(kqbResTransactionActive);
  // Set before the server is asked, so the caller gets the handle even when the start fails. The
  // result code, not the handle, tells whether a transaction runs.
  transaction = qbHandleOf<hDBIXact>(this);
  TqbRequestWriter request(kqbStartTransactionSize);
  request.Id(kqbStartTransactionDatabase, server_id_).Byte(kqbStartTransactionFailSafe, fail_safe_);
  uint32_t id = kqbNoServerId;
  const TqbResult result = SendForId(*this, qbrqStartTransaction, request, id);
  if (result == kqbResSuccess) {
    transaction_id_ = id;
    SetTransactionState(xsACTIVE);
  }
  return Done(result);
}

TqbResult TQBClientDatabase::EndTran(hDBIXact, eXEnd end) {
  TqbRequestWriter request(kqbEndTransactionSize);
  request.Id(kqbEndTransactionId, transaction_id_)
      .Byte(kqbEndTransactionCommit, end == xendABORT ? 0 : 1);
  const TqbResult result = Send(*this, qbrqEndTransaction, request);
  // When the server refuses, id and state stay as they are: BeginTran goes on answering 0x2810,
  // and EndTran can be called again with the same id.
  if (result == kqbResSuccess) {
    transaction_id_ = kqbNoServerId;
    SetTransactionState(xsINACTIVE);
  }
  return Done(result);
}

// ---- Dictionaries -----------------------------------------------------------------------

TqbResult TQBClientDatabase::GetDictionary(const char* table_name, platform::MemoryStream& stream,
                                           bool force) {
  std::string base;
  if (const TqbResult result = BaseName(table_name, base); result != kqbResSuccess) {
    return Done(result);
  }
  if (!force) {
    // Saves a round trip when a cursor already holds the dictionary. Closed cursors are passed
    // over, as are those with no fields; if none fits, the server is asked.
    for (int32_t i = 0; i < Cursors().Count(); ++i) {
      TqbClientCursor* cursor = qbAsClientCursor(dynamic_cast<TBaseTable*>(Cursors().ItemAt(i)));
      if (cursor == nullptr || cursor->PositionState() == kqbPosClosed) continue;
      // Both sides are compared as base names without regard to case, so a cursor opened on
      // "orders" serves a request for "ORDERS".
      if (!qbSameTextNoCase(qbSplitTableFileName(cursor->GetTableName()).base, base)) continue;
      if (cursor->Dictionary().FieldCount() < 1) continue;
      cursor->Dictionary().WriteDictStream(stream);
      return Done(kqbResSuccess);
    }
  }
  // Only this path rewinds. The cursor path above writes wherever the stream stands, so a caller
  // that passes a used stream without |force| must set the position first.
  stream.SetPosition(0);
  TqbRequestWriter request(kqbNamedTableSize);
  request.Id(kqbNamedTableDatabase, server_id_).ShortStr(kqbNamedTableName, kqbNameMax, base);
  TqbExchange exchange;
  exchange.code = qbrqGetTableDictionary;
  exchange.request = request.Data();
  // A dictionary has no fixed length, so the reply goes to a stream and not to a sized buffer as
  // in SendForId.
  exchange.reply_stream = &stream;
  return Done(Request(exchange));
}

// ---- Building a table ---------------------------------------------------------------------

TqbResult qbBuildTable(TBaseDatabase* database, bool overwrite, const char* table_name,
                       TqbDataDictionary& dictionary) {
  // Tested before the cast, because a null pointer also casts to null and would then raise the
  // wrong-kind exception instead of returning a code. With no database there is nowhere to store
  // the error.
  if (database == nullptr) return kqbResInvalidHandle;
  auto* client = dynamic_cast<TQBClientDatabase*>(database);
  if (client == nullptr) {
    qbRaiseById<EqbClientException>(qbClientStringTable(), kqbTxtQuillbaseOnly);
  }
  std::string base;
  if (const TqbResult result = qbTableBaseName(TextOf(table_name), client->OpenPath(), base);
      result != kqbResSuccess) {
    client->SetError(result);
    return result;
  }
  TqbRequestWriter fixed(kqbBuildTableFixedSize);
  fixed.Id(kqbBuildTableDatabase, client->ServerId())
      .Byte(kqbBuildTableOverwrite, overwrite ? 1 : 0)
      .ShortStr(kqbBuildTableName, kqbNameMax, base);
  platform::MemoryStream stream;
  // The fixed part must go in first: the dictionary is written at the stream's position, directly
  // behind the database id, overwrite byte and name.
  stream.Write(fixed.Data());
  dictionary.WriteDictStream(stream);
  TqbExchange exchange;
  exchange.code = qbrqBuildTable;
  exchange.request_stream = &stream;
  const TqbResult result = client->Request(exchange);
  // This is no member, so it stores the result itself. CreateTable's Done then stores the same
  // code once more.
  client->SetError(result);
  return result;
}

// ---- Reading a server's dictionary ------------------------------------------------------

// A cursor copies keys into its 1024-byte key buffer and into range bounds
// of that size, and its callers size bookmarks from the key: a longer key
// from a server would be written past them, so such a dictionary is never
// taken.
TqbResult qbReadServerDictionary(platform::MemoryStream& stream, TqbDataDictionary& dictionary) {
  try {
    // Only the library's own exceptions and stream errors mean bad data from the server and become
    // a result code. Others, such as a failed allocation, pass through to the caller.
    dictionary.ReadDictStream(stream);
  } catch (const EqbException&) {
    return kqbResNetworkError;
  } catch (const platform::EStreamError&) {
    return kqbResNetworkError;
  }
  for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
    // A key of exactly kqbMaxKeyLength bytes is accepted; 1025 is refused.
    if (dictionary.KeyLengthOfIndex(i) > kqbMaxKeyLength) {
      // By now the dictionary holds all that was read, so it is emptied before failing; otherwise
      // a caller could go on using the overlong index.
      dictionary.ResetToBase();
      return kqbResNetworkError;
    }
  }
  return kqbResSuccess;
}
