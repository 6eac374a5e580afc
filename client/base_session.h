// The base session: the abstract session behind every hDBISes.
//
// TBaseSession fixes the operations of every session of the BDE layer and
// what each answers when a descendant does not replace it; they are declared
// below in the order of the session's operation table. It keeps what a
// session owns: its databases, a cache of database descriptors, its
// configuration records (config_records.h) and its database list cursors,
// its name and its two folders. It builds in itself:
//   - the resolution of a database name into a DBDesc. A name holding '/',
//     '\', ':' or '.' names a folder: the descriptor "PATH" whose szPhyName is
//     the folder with '/' appended unless it ends in a separator (a folder
//     that would not fit szPhyName so is refused with 0x2722, never cut). Any
//     other name is an alias, looked up without regard to a-z case in the
//     database list (OpenDatabaseList); the list cursor is freed on every
//     path, and a list that could not be made finds nothing;
//   - the descriptor cache: aliases found are kept and answered from the
//     cache from then on, even when the list changes; folder names are
//     resolved anew at every look-up and never cached, so a cached "PATH"
//     entry can only be an alias of that name;
//   - opening a database by name, the error information of the last failed
//     call, the information records, the user name, the session's two
//     properties and the configuration-record slots;
//   - OEM <-> ANSI conversion of texts in the machine's OEM code page
//     (platform/code_pages.h), exactly the length given, in place allowed.
// What needs the engine (opening and closing databases on the server, the
// server's alias list) is left to a descendant; the rest answers "not
// supported" (handle_objects.h) with the call's word, silently or with the
// box as each comment says.
//
// Result codes. Every operation returns its code and leaves it as the
// session's last error (SetError), except the property answers and where a
// comment says otherwise; nothing is raised for a failure. A name that the
// session could not resolve is kept as the error context of that failure and
// reported by GetErrorInfo.
//
// Object life follows handle_objects.h: construction stores the fields (the
// name cut to 31 characters; a network folder over 260 characters leaves
// both folders empty and the last error 0x2722, which a descendant's Init
// looks at before it does anything). Teardown frees the databases (each
// closes its cursors), then the list cursors, the descriptor cache and the
// configuration records: the list cursors read the records, so the records
// go last. A descendant's Teardown ends by calling TBaseSession's.
//
// Sessions belong to the client's one thread and have no lock.
#ifndef QB_CLIENT_BASE_SESSION_H_
#define QB_CLIENT_BASE_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/base_cursor.h"
#include "client/base_database.h"
#include "client/bde_types.h"
#include "client/collections.h"
#include "client/handle_objects.h"
#include "foundation/result_codes.h"

// The longest session name a session keeps; a longer one is cut.
inline constexpr size_t kqbSessionNameMax = DBIMAXNAMELEN;
// The bytes ClearInfoRecord clears.
inline constexpr size_t kqbInfoRecordClearSize = 156;

// One descriptor of a session's descriptor cache.
class TDatabaseDescCache : public TBapiListItem {
 public:
  // A copy of |desc|, owned by |session|, to be listed in |cache|.
  TDatabaseDescCache(TqbCreateKey key, TBapiListItem* session, const DBDesc& desc,
                     TGraniteCollection* cache);

  const DBDesc& Desc() const { return desc_; }

 private:
  DBDesc desc_;
};

class TBaseSession : public TBapiListItem {
 public:
  // A session of |owner| (the engine object), to be listed in |collection|
  // (the engine's sessions), named |name| (nil: empty; at most 31 characters
  // kept), with |net_dir| (nil: empty) as its network and private folder.
  TBaseSession(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection,
               const char* name, const char* net_dir);

  TqbHandleKind HandleKind() const override { return TqbHandleKind::kSession; }

  // ---- Shared state ----

  // The session's databases (TBaseDatabase); each is freed with it.
  TGraniteCollection& Databases() { return databases_; }
  const TGraniteCollection& Databases() const { return databases_; }
  // The cached descriptors (TDatabaseDescCache), in the order found.
  const TGraniteCollection& DescCache() const { return desc_cache_; }
  // The configuration records (TBaseCfgrecord), in the order added.
  TGraniteCollection& CfgRecords() { return cfg_records_; }
  const TGraniteCollection& CfgRecords() const { return cfg_records_; }
  // The list cursors that OpenDatabaseList made and their users have not
  // freed yet.
  TGraniteCollection& ListCursors() { return list_cursors_; }
  const std::string& Name() const { return name_; }
  const std::string& NetDir() const { return net_dir_; }
  const std::string& PrivateDir() const { return private_dir_; }
  uint16_t Tag() const { return tag_; }
  int16_t LockWait() const { return lock_wait_; }
  // The name that the last failed look-up could not resolve (with the code
  // it failed with); empty when the last look-up found its database.
  const std::string& ErrorContext() const { return error_context_; }

  // True when |database| is one of this session's databases.
  bool HoldsDatabase(const TBaseDatabase* database) const;

  // The private folder := |dir| (nil: empty): 0. Over 260 characters:
  // 0x2722 and nothing changes.
  TqbResult SetPrivateDir(const char* dir);

  // ---- Properties (not stored as the last error) ----

  // |length| := 0 first. 0x20002: the process's current folder and its NUL
  // (length := its length + 1); 0x20003: the 32-bit value SetProp stored
  // (length 4). A nil |value| or a |max_length| below the length answers
  // 0x2702 and writes nothing; a current folder that cannot be read answers
  // 0x2722. Any other property: TBapiListItem's answer (0x3001).
  TqbResult GetProp(uint32_t prop, void* value, uint16_t max_length, uint16_t& length) override;
  // 0x20003: the 32-bit value := |value|, 0. Any other: TBapiListItem's
  // answer (0).
  TqbResult SetProp(uint32_t prop, uint32_t value) override;

  // ---- The session's operations, in table order ----

  // The tag := |tag|: 0. The tag is read by nothing.
  virtual TqbResult SetSessionTag(uint16_t tag);
  // 0.
  virtual TqbResult ReservedC();
  // Entry 1 while a native error code is recorded (bde_support.h): that code
  // into |native_error|, and it is the result. Otherwise 0 and nothing
  // written. |message| is not written.
  virtual TqbResult GetErrorEntry(uint16_t entry, uint32_t& native_error, char* message);
  // The error text of |code| (client_strings.h) into |buffer| (a message
  // buffer): 0; nil buffer 0x2702. Returned, not stored.
  virtual TqbResult GetErrorString(TqbResult code, char* buffer);
  // Not supported, box ("GETERRORCONTEXT").
  virtual TqbResult GetErrorContext(int16_t context, char* buffer);
  // |info| cleared; iError := the last non-zero result code of the process
  // (bde_support.h); szErrCode := its error text; szContext[0] := "BDE Error:
  // <iError>"; szContext[1] := the error context when it belongs to iError.
  // |full| is not looked at. 0.
  virtual TqbResult GetErrorInfo(bool full, DBIErrInfo& info);
  // |info| cleared; the session's place among the engine's sessions, its
  // name, its databases, the sum of their cursors, its two folders. 0.
  virtual TqbResult FillSesInfo(SESInfo& info);
  // The driver name, client text 729 "QuillBse" (at most 255 characters).
  // Does not touch the last error.
  virtual std::string GetDriverName();
  // Unless |keep_type|, szDbType := "STANDARD" (client text 610). Does not
  // touch the last error.
  virtual void SetDescType(bool keep_type, DBDesc& desc);
  // Resolves |name| into |desc| (see the top of this file); with a folder,
  // szDbType "STANDARD"; with an alias, its type unless |keep_type| is false.
  // 0 when found. A folder too long for szPhyName: 0x2722, |desc| cleared.
  // Nil name, or no database of that name: 0x271E with the name as the error
  // context, |desc| cleared.
  virtual TqbResult GetDatabaseDesc(const char* name, DBDesc& desc, bool keep_type);
  // Nil or empty name: 0x271E. A folder: GetDatabaseDesc(|name|, |desc|,
  // false), nothing cached. An alias: the first cached descriptor of that
  // name (a-z folded as A-Z) into |desc|, result 0 and the last error left as
  // it was; else GetDatabaseDesc(|name|, |desc|, false), whose descriptor
  // joins the cache when found. Answers the last error.
  virtual TqbResult GetCachedDatabaseDesc(const char* name, DBDesc& desc);
  // Not supported, box ("OPENTABLETYPESLIST", "GETTABLETYPEDESC",
  // "OPENFIELDTYPESLIST", "GETFIELDTYPEDESC", "OPENINDEXTYPESLIST",
  // "OPENLDLIST"); out cursors := nil.
  virtual TqbResult OpenTableTypesList(const char* driver_type, TBaseTable*& cursor);
  virtual TqbResult GetTableTypeDesc(const char* driver_type, const char* table_type,
                                     TBLType* desc);
  virtual TqbResult OpenFieldTypesList(const char* driver_type, const char* table_type,
                                       TBaseTable*& cursor);
  virtual TqbResult GetFieldTypeDesc(const char* driver_type, const char* table_type,
                                     const char* field_type, FLDType* desc);
  virtual TqbResult OpenIndexTypesList(const char* driver_type, TBaseTable*& cursor);
  virtual TqbResult OpenLdList(TBaseTable*& cursor);
  // Opens the database that |desc| describes, listed in Databases(), into
  // |database| (a descendant hands it back also after a failure). Base:
  // |database| := nil, 0x2706.
  virtual TqbResult OpenDatabaseDesc(const DBDesc& desc, DBIOpenMode open_mode,
                                     DBIShareMode share_mode, const char* password,
                                     uint16_t option_count, const FLDDesc* option_descs,
                                     const uint8_t* option_values, TBaseDatabase*& database);
  // |database| := nil; nil name: 0x271E. Otherwise GetDatabaseDesc(|name|,
  // keep type) and, when found, OpenDatabaseDesc with its descriptor and the
  // other arguments. |db_type| is not looked at.
  virtual TqbResult OpenDatabase(const char* name, const char* db_type, DBIOpenMode open_mode,
                                 DBIShareMode share_mode, const char* password,
                                 uint16_t option_count, const FLDDesc* option_descs,
                                 const uint8_t* option_values, TBaseDatabase*& database);
  // |value| := 0: 0.
  virtual TqbResult ReservedCount(uint32_t& value);
  // The first 156 bytes of |record| (which holds at least that many)
  // cleared: 0; nil: 0x2702. |selector| is not looked at.
  virtual TqbResult ClearInfoRecord(uint16_t selector, void* record);
  // A database list cursor (DBDesc rows), listed in ListCursors(), opened and
  // handed out in |cursor| whatever the open answered; the caller frees it.
  // Base: a TRegDBListTable named "DBLIST" whose rows carry the driver name,
  // over the configuration records. Answers the open's result.
  virtual TqbResult OpenDatabaseList(TBaseTable*& cursor);
  // Frees |database| and clears the variable: 0. Nil, or a database this
  // session does not hold: 0x2706 and nothing is freed.
  virtual TqbResult CloseDatabase(TBaseDatabase*& database);
  // 0.
  virtual TqbResult ReservedD();
  // |locale| := the address of the session's locale object: 0. |cursor| is
  // not looked at.
  virtual TqbResult GetLdObj(TBaseTable* cursor, void*& locale);
  // Not supported, silent ("GETLDNAME").
  virtual TqbResult GetLdName(const char* driver, const char* object_name, char* locale_name);
  // |count| := the sum of the cursors on |table_name| that every database of
  // the session counts (TBaseDatabase::CountOpenCursors; |database| only has
  // to be given). 0 when any database counted one; otherwise the last
  // database's answer (0x2728 when none has a cursor on it, also when the
  // session holds no database). Nil database: 0x2706, |count| := 0.
  // |driver_type| is not looked at.
  virtual TqbResult GetTableOpenCount(TBaseDatabase* database, const char* table_name,
                                      const char* driver_type, uint16_t& count);
  // Not supported, box ("ADDPASSWORD", "DROPPASSWORD", "OPENFIELDXLT",
  // "TRANSLATEFIELD", "CLOSEFIELDXLT", "OPENUSERLIST"); out handles and
  // cursors := nil.
  virtual TqbResult AddPassword(const char* password);
  virtual TqbResult DropPassword(const char* password);
  virtual TqbResult OpenFieldXlt(const char* source_table_type, const char* source_driver,
                                 const FLDDesc* source_field, const char* dest_table_type,
                                 const char* dest_driver, FLDDesc* dest_field, BOOL16& data_loss,
                                 hDBIXlt& translation);
  virtual TqbResult TranslateField(hDBIXlt translation, const void* source, void* destination);
  virtual TqbResult CloseFieldXlt(hDBIXlt translation);
  virtual TqbResult OpenUserList(TBaseTable*& cursor);
  // |length| bytes at |native| (OEM, the machine's OEM code page) into
  // |length| bytes at |ansi|, byte for byte (the same buffer allowed; zero
  // bytes converted like any other). |data_loss| := 0. 0; a nil buffer with
  // |length| above 0: 0x2702, nothing written. |locale| is not looked at.
  virtual TqbResult NativeToAnsi(void* locale, char* ansi, const char* native, uint32_t length,
                                 BOOL16& data_loss);
  // The reverse: |length| ANSI bytes at |ansi| into OEM bytes at |native|
  // (a character without an OEM equivalent gets its best fit, else '?').
  virtual TqbResult AnsiToNative(void* locale, char* native, const char* ansi, uint32_t length,
                                 BOOL16& data_loss);
  // Not supported, silent ("REGISTERCALLBACK", "GETCALLBACK"); GetCallBack's
  // outs := 0 and nil.
  virtual TqbResult RegisterCallBack(hDBICur cursor, CBType type, uint32_t client_data,
                                     uint16_t buffer_length, void* buffer, pfDBICallBack callback);
  virtual TqbResult GetCallBack(hDBICur cursor, CBType type, uint32_t& client_data,
                                uint16_t& buffer_length, void*& buffer, pfDBICallBack& callback);
  // Not supported, box ("GETNUMBERFORMAT", "SETNUMBERFORMAT",
  // "GETINDEXTYPEDESC").
  virtual TqbResult GetNumberFormat(FMTNumber* format);
  virtual TqbResult SetNumberFormat(const FMTNumber* format);
  virtual TqbResult GetIndexTypeDesc(const char* driver_type, const char* index_type,
                                     IDXType* desc);
  // 0.
  virtual TqbResult ReservedE();
  // |version| cleared: 0.
  virtual TqbResult GetSysVersion(SYSVersion& version);
  // |config| cleared, bLocalShare and bNetShare true: 0.
  virtual TqbResult GetSysConfig(SYSConfig& config);
  // |info| cleared; iSessions := the sessions of the session's own
  // collection (0 without one); szWorkingDir := the network folder. 0.
  virtual TqbResult GetClientInfo(CLIENTInfo& info);
  // 0x2513.
  virtual TqbResult DriverLimit();
  // |info| cleared; iSessions as GetClientInfo. 0.
  virtual TqbResult GetSysInfo(SYSInfo& info);
  // FillSesInfo, then iLockWait := the lock wait (0): 0.
  virtual TqbResult GetSesInfo(SESInfo& info);
  // The login name of the process's user (platform/user_name.h; empty when
  // there is none) into |buffer| of DBIMAXNAMELEN + 1 bytes, cut to 31
  // characters: 0. Nil buffer: 0x2702.
  virtual TqbResult GetNetUserName(char* buffer);
  // Not supported, box ("ADDALIAS", "DELETEALIAS", "OPENCFGINFOLIST",
  // "OPENCONFIGFILE", "CLOSECONFIGFILE"); out handles and cursors := nil.
  virtual TqbResult AddAlias(const char* alias_name, const char* driver_type,
                             const char* parameters, bool persistent);
  virtual TqbResult DeleteAlias(const char* alias_name);
  virtual TqbResult OpenCfgInfoList(hDBICfg config, DBIOpenMode open_mode, int32_t config_mode,
                                    const char* path, TBaseTable*& cursor);
  virtual TqbResult OpenConfigFile(const char* dir_path, bool create, hDBICfg& config);
  virtual TqbResult CloseConfigFile(hDBICfg& config, bool save, bool as_default, bool save_as16);
  // Not supported, silent ("CONFIGSAVE").
  virtual TqbResult ConfigSave(hDBICfg config, const char* file_name, bool save_as16);
  // Not supported, box ("CFGBUILDPATH").
  virtual TqbResult CfgBuildPath(hDBICfg config, const char* path, const char* node,
                                 char* full_path);
  // Not supported, silent ("CONFIGPOSITION").
  virtual TqbResult CfgPosition(hDBICfg config, const char* path);
  // Not supported, box ("CFGNEXTNODE").
  virtual TqbResult CfgNextNode(char* node_name);
  // The configuration records (config_records.h): results returned and not
  // stored (CfgAddRecord stores the answer of its look-up). |config| is not
  // looked at.
  virtual TqbResult CfgGetRecord(hDBICfg config, const char* path, uint16_t& count, FLDDesc* descs,
                                 uint8_t* values);
  virtual TqbResult CfgAddRecord(hDBICfg config, const char* path, uint16_t count,
                                 const FLDDesc* descs, const uint8_t* values);
  virtual TqbResult CfgModifyRecord(hDBICfg config, const char* path, uint16_t count,
                                    const FLDDesc* descs, const uint8_t* values);
  virtual TqbResult CfgDropRecord(hDBICfg config, const char* path);
  // Not supported, box ("CONFIGTRANSLATE", "CFGGETHELP", "CFGMERGE").
  virtual TqbResult CfgTranslate(hDBICfg config, const char* path, uint16_t count,
                                 const FLDDesc* descs, const uint8_t* source, uint8_t* destination);
  virtual TqbResult CfgGetHelp(hDBICfg config, const char* path, const char* field, char* help);
  virtual TqbResult CfgMerge(hDBICfg config, const char* source_path, const char* dest_path);

 protected:
  // Frees the databases, the list cursors, the descriptor cache and the
  // configuration records, in that order.
  void Teardown() noexcept override;

  // Stores |code| as the last error and returns it.
  TqbResult Done(TqbResult code) {
    SetError(code);
    return code;
  }

 private:
  // The folder descriptor of |name| (a path name) into |desc|: 0, or 0x2722
  // when the folder with its separator exceeds szPhyName.
  TqbResult FolderDesc(const char* name, DBDesc& desc);
  // Looks |name| up in a list from OpenDatabaseList: true when a row of that
  // name is left in |desc|.
  bool FindInDatabaseList(const char* name, DBDesc& desc);
  // Notes |name| as the context of |code| and answers Done(|code|).
  TqbResult Unresolved(const char* name, TqbResult code);
  // The sessions of the session's own collection.
  uint16_t SessionCount() const;

  bool copy_instead_of_ansi_to_oem_ = false;
  bool copy_instead_of_oem_to_ansi_ = false;
  uint32_t locale_object_ = 0;
  int16_t lock_wait_ = 0;
  TGraniteCollection databases_;
  TGraniteCollection desc_cache_;
  TGraniteCollection cfg_records_;
  uint16_t tag_ = 0;
  std::string name_;
  std::string net_dir_;
  std::string private_dir_;
  TGraniteCollection list_cursors_;
  uint32_t prop_value_ = 0;
  std::string error_context_;
  TqbResult error_context_code_ = kqbResSuccess;
};

#endif  // QB_CLIENT_BASE_SESSION_H_
