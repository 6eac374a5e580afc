// The client database: a base database made concrete for the engine.
//
// TQBClientDatabase stands for one database opened on the server (a folder
// of table files). Its session (client/client_session.h) makes it, opens it
// on the server (OpenOnServer) and closes it; it owns the cursors opened
// through it and turns the database calls into requests: open a table and
// the list cursors, create, delete, rename and empty tables, drop an index,
// fetch a table's dictionary, begin and end a transaction.
//
// The request road. Every request of the database and of its cursors is one
// TqbExchange value (comms/client_comms_engine.h) built at its layout's
// named offsets (comms/request_writer.h) and handed unchanged to Request,
// which hands it to the session, which hands it to its comms engine: the
// reply's error word comes back as the result. A reply of fixed size (an
// id, a count, a flag) that carried fewer bytes than its layout answers
// 0x2C07 and is not read (qbFixedReplyResult, client/client_session.h).
//
// Names. A folder and a table name select files, so they are refused, never
// cut: the folder the server opens (the descriptor's szPhyName, or the value
// of the option "QBPATH") above 219 characters answers 0x2722 and sends
// nothing; a table name is reduced to its base name by the rules of
// client/table_names.h (0x2737 for a name that would select another file).
//
// The client cursors. The cursor of a table and the five list cursors are
// made by the client cursor module; the database makes them through its
// session's TqbClientCursorMakers (client_env.h) and sees a table cursor as
// a TqbClientCursor (its server id and its dictionary). A maker that is not
// there makes nothing: the operation answers 0x2706 and hands out nil.
//
// Result codes. Every operation stores its result with SetError and returns
// it; a server's refusal is the server's code.
//
// Object life follows handle_objects.h: the constructor stores the fields
// (server id -1, fail-safe 0, the folder to open); Teardown frees the
// cursors (the base database's). No request is sent when the object goes:
// the server forgets the database with its close or with the client.
//
// Databases belong to the client's one thread and have no lock.
#ifndef QB_CLIENT_CLIENT_DATABASE_H_
#define QB_CLIENT_CLIENT_DATABASE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "client/base_cursor.h"
#include "client/base_database.h"
#include "client/bde_types.h"
#include "comms/client_comms_engine.h"
#include "foundation/data_dictionary.h"
#include "foundation/result_codes.h"
#include "platform/memory_stream.h"

class TQBClientSession;
class TQBClientDatabase;

// The id of a database, cursor or transaction that the server has not given
// (-1).
inline constexpr uint32_t kqbNoServerId = 0xFFFFFFFF;
// The block size of the dictionaries the client builds and reads.
inline constexpr int32_t kqbClientDictBlockSize = 4096;
// The option of a database open that names the folder to open.
inline constexpr const char* kqbQbPathOption = "QBPATH";

// ---- The client's cursors, as a database sees them ----------------------------

// A cursor of one table opened on the server. TQBClientTable (the client
// cursor) and the list cursors derived from it are TqbClientCursors.
class TqbClientCursor : public TBaseTable {
 public:
  using TBaseTable::TBaseTable;

  // The server's id of the cursor; kqbNoServerId while none is open.
  virtual uint32_t ServerCursorId() const = 0;
  // The table's data dictionary as the server last gave it (empty before
  // the open).
  virtual TqbDataDictionary& Dictionary() = 0;
};

// The makers of the client's cursors. Each makes a closed cursor, listed
// where it says, and hands it over without opening it; the caller opens it.
struct TqbClientCursorMakers {
  // A table cursor of |database| on |table_name| (as given), with the BDE
  // modes, on index |index_id|; listed in database.Cursors().
  std::function<TqbClientCursor*(TQBClientDatabase& database, DBIOpenMode open_mode,
                                 DBIShareMode share_mode, uint16_t index_id,
                                 const char* table_name)>
      table;
  // The list cursors of |database|, listed in database.Cursors(): its tables
  // (TBLBaseDesc rows), and the fields (FLDDesc rows), indexes (IDXDesc rows)
  // and validity checks (VCHKDesc rows) of |table_name|.
  std::function<TBaseTable*(TQBClientDatabase& database, bool extended, bool system,
                            const char* wildcard)>
      table_list;
  std::function<TBaseTable*(TQBClientDatabase& database, const char* table_name,
                            bool physical_types)>
      field_list;
  std::function<TBaseTable*(TQBClientDatabase& database, const char* table_name)> index_list;
  std::function<TBaseTable*(TQBClientDatabase& database, const char* table_name)> vchk_list;
  // The server's aliases as database list rows (DBDesc), named "DBLIST"
  // (client text 722) with the session's driver name; listed in
  // session.ListCursors().
  std::function<TBaseTable*(TQBClientSession& session)> database_list;
};

// The client table cursor that |cursor| is, or nil (a nil cursor, or another
// kind of cursor).
TqbClientCursor* qbAsClientCursor(TBaseTable* cursor);

// ---- The client database ------------------------------------------------------------

class TQBClientDatabase : public TBaseDatabase {
 public:
  // A database of |session|, to be listed in its databases, described by
  // |desc| (nil: empty), with the BDE modes, |password| and the optional
  // parameters (read by the base database's Init; see there). The folder
  // the server is to open is |desc|'s szPhyName, or the value of the last
  // option named "QBPATH" (a-z folded as A-Z; its text up to a NUL within
  // its iLen bytes), which also becomes the descriptor's szPhyName when it
  // fits 260 characters.
  TQBClientDatabase(TqbCreateKey key, TQBClientSession* session, const DBDesc* desc,
                    DBIOpenMode open_mode, DBIShareMode share_mode, const char* password,
                    uint16_t option_count, const FLDDesc* option_descs,
                    const uint8_t* option_values);

  // ---- State ----

  TQBClientSession* Session() const { return session_; }
  // The server's id of the database; kqbNoServerId until OpenOnServer
  // succeeds.
  uint32_t ServerId() const { return server_id_; }
  // The server's id of the open transaction; kqbNoServerId outside one.
  uint32_t TransactionId() const { return transaction_id_; }
  bool InTransaction() const { return TransactionState() == xsACTIVE; }
  // The fail-safe byte sent with every transaction start (0).
  uint8_t FailSafe() const { return fail_safe_; }
  // The folder the server opens (see the constructor); SetDirectory does not
  // change it.
  const std::string& OpenPath() const { return open_path_; }

  // ---- The request road ----

  // The database hop: |exchange| handed unchanged to the session.
  TqbResult Request(TqbExchange& exchange);
  // Opens the database on the server (0x0105: the open folder as a short
  // string of up to 219 characters, the open and share bytes); the reply's 4
  // bytes are the server id. A folder over 219 characters: 0x2722, nothing
  // sent. Already open: 0x2706, nothing sent.
  TqbResult OpenOnServer();
  // Closes it on the server (0x0101 with the server id); on success the
  // server id := -1. Not open: 0x2706, nothing sent.
  TqbResult CloseOnServer();

  // ---- The database's operations ----

  // The descriptor's szPhyName := |directory| (what the client reports as
  // the path; the server keeps the folder it opened): 0. Nil: 0x2706; more
  // than 260 characters: 0x2722.
  TqbResult SetDirectory(const char* directory) override;
  // A table cursor on |table_name| (the makers' table cursor), opened (its
  // Open), its field cache filled field by field from its dictionary
  // (GetFieldCacheItem), then switched to |index_name| when one is given
  // (its SwitchToIndex). 0 and the cursor in |cursor|. When any step fails
  // the cursor is freed, |cursor| is nil and the step's code is the result;
  // also when an exception passes (which goes on). |driver_type|,
  // |translate|, |unidirectional| and |options| are not used.
  TqbResult OpenTable(const char* table_name, const char* driver_type, const char* index_name,
                      const char* tag_name, uint16_t index_id, DBIOpenMode open_mode,
                      DBIShareMode share_mode, XLTMode translate, bool unidirectional,
                      const void* options, TBaseTable*& cursor) override;
  // The list cursors: made, opened and handed out whatever the open
  // answered (the caller frees them); the result is the open's. No maker:
  // nil and 0x2706.
  TqbResult OpenTableList(bool extended, bool system, const char* wildcard,
                          TBaseTable*& cursor) override;
  TqbResult OpenFieldList(const char* table_name, const char* driver_type, bool physical_types,
                          TBaseTable*& cursor) override;
  TqbResult OpenIndexList(const char* table_name, const char* driver_type,
                          TBaseTable*& cursor) override;
  TqbResult OpenVchkList(const char* table_name, const char* driver_type,
                         TBaseTable*& cursor) override;
  // 0x0518: the server id, |cursor|'s server id when it is a client table
  // cursor (else 0), the base name of |name| (empty when nil).
  TqbResult EmptyTable(TBaseTable* cursor, const char* name, const char* driver_type) override;
  // Builds the dictionary that |desc| describes and the table by
  // qbBuildTable under the base name of szTblName. Fields: each FLDDesc's
  // name (cut to 31), engine type (qbBdeToEngineFieldType), iUnits1 and
  // iUnits2, required when a validity descriptor of its number has
  // bRequired. Indexes: each IDXDesc's name (cut to 31), its first
  // iFldsInKey key fields (numbers from 1), duplicates unless bUnique,
  // ascending unless bDescending, bCaseInsensitive. An index whose
  // iFldsInKey is outside 1..16: 0x2727; a count above 0 whose array is nil:
  // 0x2702; nothing is sent then. What the dictionary refuses is raised
  // (EqbException).
  TqbResult CreateTable(bool overwrite, const CRTblDesc& desc) override;
  // 0x0516: the server id, the base names of |old_name| and |new_name|.
  TqbResult RenameTable(const char* old_name, const char* driver_type,
                        const char* new_name) override;
  // 0x0515: the server id, the base name of |name|.
  TqbResult DeleteTable(const char* name, const char* driver_type) override;
  // Neither an index name nor an index id: 0x2A0F, nothing sent. Else
  // 0x051A: the server id, |cursor|'s server id when it is a client table
  // cursor (else 0), the base name of |name| (empty when nil), the index
  // name (cut to 31, as the server reads it), the index id; that is the
  // result. Then the dictionary of the client cursor concerned (|cursor|,
  // else FindOpenCursor of |name|) is fetched anew (GetDictionary, force) and
  // replaces the cursor's; that refresh does not change the result.
  TqbResult DeleteIndex(TBaseTable* cursor, const char* name, const char* driver_type,
                        const char* index_name, const char* tag_name, uint16_t index_id) override;
  // In a transaction: 0x2810. Else |transaction| := this database's handle,
  // then 0x0400 (server id, fail-safe byte); the reply's 4 bytes are the
  // transaction id; on success the state is xsACTIVE. |isolation| is not
  // used. A failure leaves the state as it was.
  TqbResult BeginTran(eXILType isolation, hDBIXact& transaction) override;
  // 0x0401: the transaction id and the commit byte (0 only for xendABORT;
  // commit and commit-keep both commit); on success the state is
  // xsINACTIVE and the transaction id -1. |transaction| is not looked at.
  TqbResult EndTran(hDBIXact transaction, eXEnd end) override;

  // The dictionary of table |table_name| in its stream form into |stream|.
  // Unless |force|, an open client table cursor of this database on that
  // table (its table name's base name equal, a-z folded) whose dictionary
  // has a field writes its dictionary at the stream's position: 0, nothing
  // sent. Otherwise the stream is rewound and 0x0513 (server id, base name)
  // fills it with the server's. A refused name: 0x2737.
  TqbResult GetDictionary(const char* table_name, platform::MemoryStream& stream, bool force);

 private:
  // The base name of |name| for this database's folder (client/table_names.h).
  TqbResult BaseName(const char* name, std::string& base) const;
  // The list cursor |made| opened and handed out in |cursor|; nil: 0x2706.
  TqbResult OpenList(TBaseTable* made, TBaseTable*& cursor);

  TQBClientSession* session_;
  uint32_t server_id_ = kqbNoServerId;
  uint32_t transaction_id_ = kqbNoServerId;
  uint8_t fail_safe_ = 0;
  std::string open_path_;
};

// Builds table |table_name| (its base name) of |database| on the server from
// |dictionary| (0x0514, a stream: the server id, the overwrite byte, the base
// name, the dictionary's stream form). Nil database: 0x2706; a database that
// is no TQBClientDatabase raises EqbClientException 776 ("Function only
// applicable to Quillbase data components"); a refused name: 0x2737, nothing
// sent. The result is stored as the database's last error. What the
// dictionary's writer refuses is raised.
TqbResult qbBuildTable(TBaseDatabase* database, bool overwrite, const char* table_name,
                       TqbDataDictionary& dictionary);

// Reads a dictionary a server sent, from |stream|'s position, into
// |dictionary| (emptied first): 0. A stream that does not read, or a
// dictionary with an index whose key is longer than the key a client cursor
// holds (kqbMaxKeyLength, 1024 bytes, so that its bookmarks stay within
// 1044): 0x2C07, and |dictionary| is left empty. The records a dictionary
// that reads describes fit 32732 bytes (the reader checks that).
TqbResult qbReadServerDictionary(platform::MemoryStream& stream, TqbDataDictionary& dictionary);

#endif  // QB_CLIENT_CLIENT_DATABASE_H_
