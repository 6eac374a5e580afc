// The base database: the abstract database behind every hDBIDb.
//
// TBaseDatabase fixes the operations of every database of the BDE layer and
// what each answers when a descendant does not replace it. It keeps what
// every database shares: the cursors opened on it (it owns them), its
// descriptor (whose szPhyName is its directory), the user name and password
// given at opening, the open and share mode and the transaction information.
// It builds in itself what can be built on a cursor:
//   - emptying a table and adding or deleting an index through a cursor that
//     it opens itself when the caller gives none (always on index 0: the
//     index to be added does not exist yet, and the server refuses to drop the
//     index that a cursor is ordered by);
//   - counting and finding the database's open cursors;
//   - testing whether a table exists by walking the table list.
// A cursor that one of these operations opened, or that OpenTable or
// OpenTableList handed back with a failure, is freed on every path, also when
// an exception passes. Opening tables and lists is left to descendants (pure
// virtual); everything else that needs the engine answers "not supported"
// (handle_objects.h) with the call's word: silently, with the box, or with
// the box and without storing the code, as each comment says.
//
// Result codes. Every operation returns its code and leaves it as the
// database's last error (SetError), except the property answers and where a
// comment says otherwise; nothing is raised for a failure.
//
// Object life follows handle_objects.h: construction stores the fields (the
// password cut to 32 characters, a copy of the descriptor); Init runs
// ReadUserName over the optional parameters; Teardown frees every cursor of
// the database, then runs Logout. A descendant's Teardown ends by calling
// TBaseDatabase's.
//
// Databases belong to the client's one thread and have no lock.
#ifndef QB_CLIENT_BASE_DATABASE_H_
#define QB_CLIENT_BASE_DATABASE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/base_cursor.h"
#include "client/bde_types.h"
#include "client/collections.h"
#include "client/handle_objects.h"
#include "foundation/result_codes.h"

// The longest password a database keeps; a longer one is cut.
inline constexpr size_t kqbPasswordMax = 32;
// The longest user name a database keeps.
inline constexpr size_t kqbUserNameMax = DBIMAXNAMELEN;
// The number of database properties (the answer of property number 0).
inline constexpr uint16_t kqbDatabasePropertyCount = 16;

class TBaseDatabase : public TBapiListItem {
 public:
  // A database of |session|, to be listed in |collection| (the session's
  // databases), opened from |desc| (nil: an empty descriptor) with the BDE
  // open and share modes and |password| (nil: none; at most 32 characters
  // kept). The |option_count| optional parameters (descriptors
  // |option_descs|, values |option_values|) are read by ReadUserName when
  // qbCreate runs Init; the arrays need live only until then.
  TBaseDatabase(TqbCreateKey key, TBapiListItem* session, TGraniteCollection* collection,
                const DBDesc* desc, DBIOpenMode open_mode, DBIShareMode share_mode,
                const char* password, uint16_t option_count, const FLDDesc* option_descs,
                const uint8_t* option_values);

  TqbHandleKind HandleKind() const override { return TqbHandleKind::kDatabase; }

  // ---- Shared state ----

  // The cursors opened on the database; each is freed with it.
  TGraniteCollection& Cursors() { return cursors_; }
  const TGraniteCollection& Cursors() const { return cursors_; }
  // The descriptor the database was opened from (szPhyName: its directory).
  const DBDesc& Desc() const { return desc_; }
  const std::string& UserName() const { return user_name_; }
  const std::string& Password() const { return password_; }
  DBIOpenMode OpenMode() const { return open_mode_; }
  DBIShareMode ShareMode() const { return share_mode_; }
  bool LoggedIn() const { return logged_in_; }
  // The transaction state (XInfo exState): xsINACTIVE until a descendant's
  // transaction begins.
  eXState TransactionState() const { return transaction_state_; }

  // ---- Properties (not stored as the last error) ----

  // |length| := 0 first. Low word 0: the 16-bit value 16, length 2 (a nil
  // |value| or a |max_length| below 2: 0x2702, nothing written). Low word 2:
  // the database type text, cut to fit |max_length| bytes with its NUL,
  // length := the characters written + 1 (nil |value| or |max_length| 0:
  // 0x2702). Any other: TBapiListItem's answer (0x3001).
  TqbResult GetProp(uint32_t prop, void* value, uint16_t max_length, uint16_t& length) override;
  // Low word 0 or 2: 0x3001 when |value| is not 0, else 0; any other:
  // TBapiListItem's answer (0).
  TqbResult ValidateProp(uint32_t prop, uint32_t value) override;

  // ---- Kind, user, directory ----

  // "STANDARD" (client text 610). Does not touch the last error.
  virtual std::string GetDatabaseType();
  // False: the database is not SQL-based. Does not touch the last error.
  virtual bool IsSQLBased();
  // With |count| above 0: each of the |count| descriptors whose szName is
  // "USER NAME" (client text 609; a-z folded as A-Z) gives the text at
  // |values| + iOffset, read up to its NUL within the field's iLen bytes and
  // at most 31 characters, as the user name; a later match overwrites an
  // earlier one. Nil arrays: nothing. Does not touch the last error.
  virtual void ReadUserName(uint16_t count, const FLDDesc* descs, const uint8_t* values);
  // The descriptor's szPhyName := |directory|: 0. Nil: 0x2706; more than 260
  // characters: 0x2722 and the directory is kept.
  virtual TqbResult SetDirectory(const char* directory);
  // szPhyName into |buffer| (DBIMAXPATHLEN + 1 bytes); |use_default| is not
  // looked at. 0; a nil buffer 0x2702.
  virtual TqbResult GetDirectory(bool use_default, char* buffer);
  // Not supported, silent ("FORMFULLNAME").
  virtual TqbResult FormFullName(const char* table_name, const char* driver_type, char* full_name);

  // ---- Opening tables and lists ----

  // DbiOpenTable: a cursor on |table_name| of this database, listed in
  // Cursors(), into |cursor|. A descendant hands the cursor back also when
  // opening fails (then closed); the caller frees it.
  virtual TqbResult OpenTable(const char* table_name, const char* driver_type,
                              const char* index_name, const char* tag_name, uint16_t index_id,
                              DBIOpenMode open_mode, DBIShareMode share_mode, XLTMode translate,
                              bool unidirectional, const void* options, TBaseTable*& cursor) = 0;
  // A list cursor whose records are TBLBaseDesc rows (szName first): the
  // tables matching |wildcard| (nil: all), with system tables when |system|.
  // Handed back as by OpenTable.
  virtual TqbResult OpenTableList(bool extended, bool system, const char* wildcard,
                                  TBaseTable*& cursor) = 0;
  // DbiOpenFieldList: a list cursor of FLDDesc rows of |table_name|'s fields.
  virtual TqbResult OpenFieldList(const char* table_name, const char* driver_type,
                                  bool physical_types, TBaseTable*& cursor) = 0;
  // OpenTableList(false, false, |wildcard|, |cursor|).
  virtual TqbResult OpenTableListShort(const char* wildcard, TBaseTable*& cursor);
  // A plain base cursor of this database (no table name, read-only,
  // exclusive), listed in Cursors() and handed out; the result is that of its
  // Open (0x2706 for the base cursor).
  virtual TqbResult OpenBlankList(TBaseTable*& cursor);
  // Not supported, silent ("OPENINDEXLIST", "OPENLOCKLIST", "OPENVCHKLIST",
  // "OPENRINTLIST", "OPENSECURITYLIST", "OPENFAMILYLIST"); |cursor| := nil.
  virtual TqbResult OpenIndexList(const char* table_name, const char* driver_type,
                                  TBaseTable*& cursor);
  virtual TqbResult OpenLockList(bool all_users, bool all_lock_types, TBaseTable*& cursor);
  virtual TqbResult OpenVchkList(const char* table_name, const char* driver_type,
                                 TBaseTable*& cursor);
  virtual TqbResult OpenRintList(const char* table_name, const char* driver_type,
                                 TBaseTable*& cursor);
  virtual TqbResult OpenSecurityList(const char* table_name, const char* driver_type,
                                     TBaseTable*& cursor);
  virtual TqbResult OpenFamilyList(const char* table_name, const char* driver_type,
                                   TBaseTable*& cursor);
  // Not supported, box without the last error ("OPENSPLIST",
  // "OPENSPPARAMSLIST"); |cursor| := nil.
  virtual TqbResult OpenSPList(bool extended, bool system, const char* qualifier,
                               TBaseTable*& cursor);
  virtual TqbResult OpenSPParamsList(const char* procedure, bool physical_types, uint16_t overload,
                                     TBaseTable*& cursor);
  // Not supported, box ("OPENFUNCTIONLIST", "OPENFUNCTIONARGSLIST");
  // |cursor| := nil.
  virtual TqbResult OpenFunctionList(uint32_t options, TBaseTable*& cursor);
  virtual TqbResult OpenFunctionArgsList(const char* function, uint16_t overload,
                                         TBaseTable*& cursor);

  // ---- Tables through cursors ----

  // |exists| := whether the table list (system tables included) has a row
  // whose szName equals |name| (a-z folded as A-Z). 0 when found; the list's
  // end code (0x2202) when not; the list's or a fetch's failure otherwise; a
  // nil name 0x2702.
  virtual TqbResult TableExists(const char* name, bool& exists);
  // |count| := the cursors whose table name equals |name| in its first 31
  // characters (a-z folded as A-Z); |driver_type| is not looked at. 0; none
  // (also a nil name): 0x2728.
  virtual TqbResult CountOpenCursors(const char* name, const char* driver_type, uint16_t& count);
  // |cursor| := the first cursor whose full name (when |name|, cut at its
  // first ';' and to 260 characters, is a path name: ':', '\', '/' or '.')
  // or else whose table name equals it (a-z folded as A-Z) and whose full
  // name is not empty. 0; no match 0x2728; no cursors or a nil name 0x2702
  // (cursor nil).
  virtual TqbResult FindOpenCursor(const char* name, const char* driver_type, TBaseTable*& cursor);
  // The cursor's EmptyTable. Without a |cursor| one is opened by OpenTable
  // on |name| (index 0, read-write, exclusive, unidirectional) and freed
  // afterwards; its failure to open is the result.
  virtual TqbResult EmptyTable(TBaseTable* cursor, const char* name, const char* driver_type);
  // The cursor's AddIndex(|desc|). Without a |cursor| one is opened as for
  // EmptyTable (on index 0) and freed afterwards. |key_violation_name| is not
  // looked at.
  virtual TqbResult AddIndex(TBaseTable* cursor, const char* name, const char* driver_type,
                             const IDXDesc& desc, const char* key_violation_name);
  // The cursor's DeleteIndex(|index_name|, |tag_name|, |index_id|). Without
  // a |cursor| one is opened as for EmptyTable (on index 0) and freed
  // afterwards.
  virtual TqbResult DeleteIndex(TBaseTable* cursor, const char* name, const char* driver_type,
                                const char* index_name, const char* tag_name, uint16_t index_id);

  // ---- Table operations of the engine: not supported, box ----

  // "PACKTABLE", "REINDEXTABLE", "SORTTABLE", "CREATETABLE",
  // "CREATEINMEMORYTABLE", "CREATETEMPTABLE", "DORESTRUCTURE",
  // "RENAMETABLE", "DELETETABLE", "COPYTABLE"; out cursors := nil.
  virtual TqbResult PackTable(TBaseTable* cursor, const char* name, const char* driver_type,
                              bool regenerate_indexes);
  virtual TqbResult ReindexTable(TBaseTable* cursor, const char* name, const char* driver_type,
                                 const char* index_name, const char* tag_name, uint16_t index_id);
  virtual TqbResult SortTable(const char* name, const char* driver_type, TBaseTable* source,
                              const char* sorted_name, TBaseTable*& sorted, TBaseTable* destination,
                              uint16_t sort_fields, const uint16_t* field_numbers,
                              const BOOL16* case_insensitive, const int32_t* order,
                              bool remove_duplicates, uint32_t& records_sorted);
  virtual TqbResult CreateTable(bool overwrite, const CRTblDesc& desc);
  virtual TqbResult CreateInMemTable(const char* name, uint16_t fields, const FLDDesc* descs,
                                     TBaseTable*& cursor);
  virtual TqbResult CreateTempTable(const CRTblDesc& desc, TBaseTable*& cursor);
  virtual TqbResult DoRestructure(uint16_t count, const CRTblDesc* desc, const char* save_as,
                                  const char* key_violation_name, const char* problems_name,
                                  bool analyze_only);
  virtual TqbResult RenameTable(const char* old_name, const char* driver_type,
                                const char* new_name);
  virtual TqbResult DeleteTable(const char* name, const char* driver_type);
  virtual TqbResult CopyTable(bool overwrite, const char* source, const char* driver_type,
                              const char* destination);

  // ---- Transactions ----

  // Not supported, box ("BEGINTRAN", "ENDTRAN"); |transaction| := nil.
  virtual TqbResult BeginTran(eXILType isolation, hDBIXact& transaction);
  virtual TqbResult EndTran(hDBIXact transaction, eXEnd end);
  // |info| cleared, then exState and eXIL from the database: 0.
  // |transaction| is not looked at.
  virtual TqbResult GetTranInfo(hDBIXact transaction, XInfo& info);

  // ---- Login and persistent locks ----

  // Logged in := false; then not supported, silent ("LOGIN").
  virtual TqbResult Login();
  // Logged in := false: 0.
  virtual TqbResult Logout();
  // Not supported, box ("ACQPERSISTENTTABLELOCK", "RELPERSISTENTTABLELOCK").
  virtual TqbResult AcqPersistTableLock(const char* name, const char* driver_type);
  virtual TqbResult RelPersistTableLock(const char* name, const char* driver_type);

  // ---- Queries: not supported, box without the last error ----

  // "QEXECDIRECT", "QALLOC", "QPREPARE", "QPREPAREEXT", "QEXECPROCDIRECT",
  // "QPREPAREPROC"; out cursors and statements := nil.
  virtual TqbResult QExecDirect(int32_t language, const char* query, TBaseTable*& cursor);
  virtual TqbResult QAlloc(int32_t language, hDBIStmt& statement);
  virtual TqbResult QPrepare(int32_t language, const char* query, hDBIStmt& statement);
  virtual TqbResult QPrepareExt(int32_t language, const char* query, uint16_t flags,
                                hDBIStmt& statement);
  virtual TqbResult QExecProcDirect(const char* procedure, uint16_t params, const void* param_descs,
                                    uint8_t* record, TBaseTable*& cursor);
  virtual TqbResult QPrepareProc(const char* procedure, uint16_t params, const void* param_descs,
                                 uint8_t* record, hDBIStmt& statement);

  // ---- Locale ----

  // 0x2A04; nothing is written.
  virtual TqbResult GetLdNameFromDB(const char* user_name, char* locale_name);

 protected:
  // ReadUserName over the optional parameters given at construction.
  void Init() override;
  // Frees every cursor of the database, then Logout.
  void Teardown() noexcept override;

  // Stores |code| as the last error and returns it.
  TqbResult Done(TqbResult code) {
    SetError(code);
    return code;
  }
  // The descriptor's szPhyName := |directory|: true; false, and nothing
  // changed, for more than 260 characters. Does not touch the last error.
  bool PutDirectory(std::string_view directory);
  // The transaction state := |state| (a descendant's transactions).
  void SetTransactionState(eXState state) { transaction_state_ = state; }

 private:
  // Opens |name| by OpenTable for an operation of the database's own (index
  // 0, read-write, exclusive, unidirectional) into |cursor|, which owns the
  // cursor also when opening fails or an exception passes. Answers OpenTable's
  // result.
  TqbResult OpenOwnCursor(const char* name, TGraniteOwned<TBaseTable>& cursor);
  // The cursor for an operation on table |name|: |cursor| when given (last
  // error := 0), else one that OpenOwnCursor opens into |own|. Answers 0, or
  // the open's failure (0x2706 when it handed out no cursor).
  TqbResult CursorFor(TBaseTable*& cursor, const char* name, TGraniteOwned<TBaseTable>& own);

  eXState transaction_state_ = xsINACTIVE;
  eXILType isolation_ = xilDIRTYREAD;
  std::string user_name_;
  TGraniteCollection cursors_;
  bool logged_in_ = false;
  DBIOpenMode open_mode_;
  DBIShareMode share_mode_;
  std::string password_;
  DBDesc desc_{};
  // The optional parameters, until Init has read them.
  uint16_t option_count_;
  const FLDDesc* option_descs_;
  const uint8_t* option_values_;
};

#endif  // QB_CLIENT_BASE_DATABASE_H_
