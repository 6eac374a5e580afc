// The client's list cursors: the tables of a database, the fields, indexes
// and validity checks of a table, and the databases (aliases) the server
// knows; and the makers through which databases and sessions make every
// client cursor.
//
//   class                     base              name         rows          filled by
//   TQBClientTblListTable     TBaseTable        "TABLELIST"  TBLBaseDesc   request 0x0103
//   TQBClientFieldListTable   TQBClientTable    "FIELDLIST"  FLDDesc       the table's dictionary
//   TQBClientIndexListTable   TQBClientTable    "INDEXLIST"  IDXDesc       the table's dictionary
//   TQBClientVChkListTable    TQBClientTable    "VChkList"   VCHKDesc      the table's dictionary
//   TStreamDBListTable        TBaseDBListTable  "DBLIST"     DBDesc        request 0x0102
// The names are the cursors' table names (client texts 723, 724, 725, 722;
// "VChkList" is no text of the table).
//
// Each list is made closed and opened by its Open; GetNextRecord writes the
// next row into the caller's record (cleared first, the row's whole size)
// and answers 0, or 0x2202 once no row is left; a nil record answers
// 0x2702. The lock type and the record properties are not looked at. Every
// result is stored as the cursor's last error.
//
// Replies are untrusted: an entry of a reply stream is read field by field
// at its offsets (comms/database_requests.h); an entry cut short, or one
// whose name, extension or path claims more characters than its field
// holds, answers 0x2204 and ends the list. A failed request leaves the list
// empty; a dictionary that cannot be fetched or read leaves the list on the
// empty dictionary the cursor was made with (no field, index 0 alone).
//
// The dictionary lists keep the position state of a closed cursor (5): they
// stand for no cursor on the server, and no database takes their
// dictionary for the table's. Their close does nothing.
//
// List cursors belong to the client's one thread and have no lock.
#ifndef QB_CLIENT_CLIENT_LIST_TABLES_H_
#define QB_CLIENT_CLIENT_LIST_TABLES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/base_cursor.h"
#include "client/client_database.h"
#include "client/client_session.h"
#include "client/client_table.h"
#include "client/database_lists.h"
#include "platform/memory_stream.h"

// The name of the validity-check list.
inline constexpr const char* kqbVChkListName = "VChkList";

// ---- The tables of a database -------------------------------------------------------

class TQBClientTblListTable : public TBaseTable {
 public:
  // A closed list of |database|'s tables (listed in its cursors) that match
  // |wildcard| (nil: every table file). |extended| and |system| are kept and
  // not used: every row is a TBLBaseDesc.
  TQBClientTblListTable(TqbCreateKey key, TQBClientDatabase& database, bool extended, bool system,
                        const char* wildcard);

  bool Extended() const { return extended_; }
  bool System() const { return system_; }

  // sizeof(TBLBaseDesc): 574.
  uint32_t GetRecordSize() const override;
  // 0x0103 (40 bytes): the database's server id and the wildcard as a short
  // string of up to 35 characters (empty when nil); the reply is the stream
  // of 48-byte entries. A longer wildcard (which, cut, would list other
  // files): 0x2702, nothing sent. Last error 0x2501 while the stream is made.
  TqbResult Open() override;
  // The next entry: szName the name, szFileName "name.ext", szExt, szType
  // "QB", dtDate and tmTime the last write (a DOS date or time that is no
  // day or time gives 0), iSize the size's low 32 bits.
  TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) override;

 private:
  TQBClientDatabase& database_;
  bool extended_;
  bool system_;
  std::optional<std::string> wildcard_;
  platform::MemoryStream replies_;
  uint32_t rows_ = 0;
};

// ---- A table's fields, indexes and validity checks ---------------------------------------

// The base of the three: fetches the dictionary of the listed table.
class TqbClientDictListTable : public TQBClientTable {
 public:
  // A closed list of |database| named |cursor_name|, listed in its cursors,
  // of table |table_name| (nil: none).
  TqbClientDictListTable(TqbCreateKey key, TQBClientDatabase& database, const char* cursor_name,
                         const char* table_name);

  // The table whose dictionary is listed.
  const std::string& ListedTable() const { return listed_table_; }
  // The rows given so far.
  uint32_t Rows() const { return rows_; }

  // Rows from the first; the dictionary of the listed table through the
  // database (TQBClientDatabase::GetDictionary, not forced: an open cursor
  // of the table gives its own without a request). Answers the fetch's
  // result; 0x2C07 for a dictionary that does not read or does not fit a
  // cursor (qbReadServerDictionary).
  TqbResult Open() override;
  // Nothing: 0.
  TqbResult Close() override;

 protected:
  // The row counter after a row was given.
  void NextRow() { ++rows_; }

 private:
  std::string listed_table_;
  uint32_t rows_ = 0;
};

class TQBClientFieldListTable : public TqbClientDictListTable {
 public:
  // |physical_types| is kept and not used: rows always describe the
  // engine's types in BDE terms.
  TQBClientFieldListTable(TqbCreateKey key, TQBClientDatabase& database, const char* table_name,
                          bool physical_types);

  bool PhysicalTypes() const { return physical_types_; }

  // sizeof(FLDDesc): 62.
  uint32_t GetRecordSize() const override;
  // One FLDDesc per field, in field order (qbFieldDescToFLDDesc).
  TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) override;

 private:
  bool physical_types_;
};

class TQBClientIndexListTable : public TqbClientDictListTable {
 public:
  TQBClientIndexListTable(TqbCreateKey key, TQBClientDatabase& database, const char* table_name);

  // sizeof(IDXDesc): 893.
  uint32_t GetRecordSize() const override;
  // One IDXDesc per index, index 0 included (qbIndexDescToIDXDesc).
  TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) override;
};

class TQBClientVChkListTable : public TqbClientDictListTable {
 public:
  TQBClientVChkListTable(TqbCreateKey key, TQBClientDatabase& database, const char* table_name);

  // The fields with checks, counted by the open.
  uint32_t CheckedFields() const { return checked_; }

  // sizeof(VCHKDesc): 1219.
  uint32_t GetRecordSize() const override;
  // The dictionary's open, then the fields that are required or carry
  // validity checks are counted.
  TqbResult Open() override;
  // One VCHKDesc per such field, in field order: its checks
  // (qbValidityToVCHKDesc; none for a field that is only required), iFldNum
  // and bRequired.
  TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) override;

 private:
  uint32_t checked_ = 0;
};

// ---- The server's aliases -----------------------------------------------------------------

class TStreamDBListTable : public TBaseDBListTable {
 public:
  // A closed list of |session|'s server's aliases, listed in its list
  // cursors, named |cursor_name|, whose rows carry |driver_name| as
  // szDbType.
  TStreamDBListTable(TqbCreateKey key, TQBClientSession& session, const char* driver_name,
                     const char* cursor_name);

  // 0x0102 (no data) through the session; the reply is the stream of
  // 252-byte entries. The state is open (0) whatever the request answered.
  TqbResult Open() override;
  // Unless closed already: state 5 and the stream let go. 0.
  TqbResult Close() override;
  // The next entry (qbFillDbDesc): szName the alias, szText its path cut to
  // 31 characters, szPhyName the path, szDbType the driver name. The
  // configuration records are not listed.
  TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) override;

 private:
  TQBClientSession& session_;
  std::unique_ptr<platform::MemoryStream> replies_;
  uint32_t rows_ = 0;
};

// ---- Makers ---------------------------------------------------------------------------------

// The makers of the client cursors: TQBClientTable for tables, and the list
// cursors above (each made closed with the names above; the database list
// with the session's driver name).
TqbClientCursorMakers qbClientTableMakers();

#endif  // QB_CLIENT_CLIENT_LIST_TABLES_H_
