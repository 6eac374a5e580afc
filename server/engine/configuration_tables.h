// The server's configuration on disk: the four configuration tables, the
// alias script and the settings file.
//
// The server keeps its configuration (TqbServerConfiguration) in four tables
// of its own engine in the data folder (the engine's settings:
// TqbEngineSettings::data_folder):
//   "QBSInfo"   one record: the general settings (TqbGeneralInfo);
//   "QBSALIAS"  one record per alias (Alias, Path);
//   "QBSUser"   one record per user (User, LastName, FirstName, PwdHash,
//               Rights): passwords only as their hash;
//   "QBSIndex"  one record per user index routine pair; read, never written.
// They are ordinary engine tables, read and written through the engine's own
// operations by the engine's configuration client (client id -1, user id
// kqbBuiltInUserId), which opens the data folder as a read-write, exclusive
// database around each table. Table names are found without case, as every
// file name of the engine is.
//
// A reader ends quietly on the first step that fails and leaves the
// configuration as it was: a missing table, a table whose fields do not have
// the types the server writes, a failing engine operation. A reader clears
// its list only once the table is open and its layout accepted.
//
// A writer never loses the table it replaces: it builds the new table under
// a temporary name (the table name and "$"), fills and commits it, and only
// then deletes the old table and renames the new one into its place. A write
// that fails before the swap removes the temporary table and leaves the old
// one as it was. Should the rename after the delete fail, the next read finds
// the complete temporary table and finishes the swap. Nothing is written
// while the read-only configuration setting is on.
//
// The configuration tables are written without the encrypted mark: the
// storage refuses to build a table that it could never open again.
//
// Start-up (qbLoadServerConfiguration): the general info, the aliases, the
// users, the user index routines, then the alias script "QBAlias.sc$" of the
// data folder, then the settings file named by the program's first argument,
// and last, when no user was loaded, the built-in administrator (so that a
// default administrator password given by the alias script or the settings
// file applies to it). A user table that is there but cannot be read is not
// rewritten: the administrator is then added in memory only. Shut-down (qbSaveServerConfiguration): the general
// info, then the aliases.
//
// Script and settings lines are bytes (Windows-1252), one per line; a line
// ends at LF, and a CR before it is dropped.
//
// Passwords: the settings keyword "ADMINPASSWORD" gives the password of the
// built-in administrator (default "Morvikandu"); only its hash is kept and
// written, and nothing here writes a setting's value to the log.
//
// Thread-safety: meant for the embedded server's start and end, when no other
// client works on the data folder. The alias changes go through the engine's
// alias operation (configuration padlock); the lists are copied under their
// padlock before a writer calls into the engine, so no list lock is held
// across an engine operation.
#ifndef QB_SERVER_ENGINE_CONFIGURATION_TABLES_H_
#define QB_SERVER_ENGINE_CONFIGURATION_TABLES_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/engine/result_codes.h"

class TqbServerEngine;

// The configuration tables (data extension "QBD"), the alias script of the
// data folder, and the suffix of a table being written.
inline constexpr std::string_view kqbGeneralInfoTable = "QBSInfo";
inline constexpr std::string_view kqbAliasTable = "QBSALIAS";
inline constexpr std::string_view kqbUserTable = "QBSUser";
inline constexpr std::string_view kqbKeyProcTable = "QBSIndex";
inline constexpr std::string_view kqbAliasScriptName = "QBAlias.sc$";
inline constexpr std::string_view kqbNewTableSuffix = "$";

// The block size of the configuration tables.
inline constexpr int32_t kqbConfigTableBlockSize = 4096;

// The user id of the engine's configuration client and of the built-in
// administrator that the server creates when it has no user.
inline constexpr std::string_view kqbBuiltInUserId = "ADMIN";
// The built-in administrator's names and rights (all five right bits).
inline constexpr std::string_view kqbBuiltInUserLastName = "Administrator";
inline constexpr uint8_t kqbAllRights = 0x1F;

// Settings keywords, by their position in the keyword table.
inline constexpr int32_t kqbSetServerName = 0;
inline constexpr int32_t kqbSetMaxRamPages = 1;
inline constexpr int32_t kqbSetProtocol = 2;
inline constexpr int32_t kqbSetUseLogin = 3;
inline constexpr int32_t kqbSetAutoUpServer = 4;
inline constexpr int32_t kqbSetAutoMinimize = 5;
inline constexpr int32_t kqbSetUseBroadcasts = 6;
inline constexpr int32_t kqbSetAllowEncrypt = 7;
inline constexpr int32_t kqbSetNoAutoSaveCfg = 8;
inline constexpr int32_t kqbSetLastMsgInterval = 9;
inline constexpr int32_t kqbSetAliveInterval = 10;
inline constexpr int32_t kqbSetAliveRetries = 11;
inline constexpr int32_t kqbSetAdminPassword = 12;
inline constexpr int32_t kqbSetCacheMegabytes = 13;
inline constexpr int32_t kqbSettingKeywordCount = 14;

// Longest settings line that is read, and longest password.
inline constexpr size_t kqbSettingsLineMax = 255;
inline constexpr size_t kqbPasswordMax = 31;

// ---- Readers ----------------------------------------------------------------------
// Each loads one table into |engine|'s configuration and answers 0, or the
// code of the step that ended the load: 10024 for a missing table, 10000
// ("Invalid field type.") for a table whose fields are not of the types the
// server writes, or the failing operation's code. The configuration stays as
// it was when the answer is not 0. Only std::bad_alloc passes.

// "QBSInfo": the first record into the general info. Field 2 (IsSecure) is
// not read: the server starts not secure. A table of 14 fields loads the
// first 14 settings; each of the fields 14-18 is read when the table has it.
// A protocol text other than "TCP/IP", "IPX/SPX", "SINGLE" or "NETBIOS"
// leaves the protocol as it was; a null one gives single-user.
TqbResult qbReadGeneralInfo(TqbServerEngine& engine);
// "QBSALIAS": clears the alias list, then adds each record's alias.
TqbResult qbReadAliasTable(TqbServerEngine& engine);
// "QBSUser": clears the user list, then adds each record's user.
TqbResult qbReadUserTable(TqbServerEngine& engine);
// "QBSIndex": clears the key-procedure list, then adds each record's
// routine pair (fields taken by position: folder, table, index number,
// library, build-key routine, compare routine).
TqbResult qbReadKeyProcTable(TqbServerEngine& engine);

// ---- Writers ----------------------------------------------------------------------
// Each rewrites one table from |engine|'s configuration (see the file
// comment: built under a temporary name, swapped in when complete). 0 when
// written, and also when nothing is written because the read-only
// configuration setting is on; otherwise the code of the step that failed,
// the old table left as it was. Only std::bad_alloc passes.

// "QBSInfo": one record of the 19 general settings.
TqbResult qbWriteGeneralInfo(TqbServerEngine& engine);
// "QBSALIAS": one record per alias, in the list's order.
TqbResult qbWriteAliasTable(TqbServerEngine& engine);
// "QBSUser": one record per user, in the list's order.
TqbResult qbWriteUserTable(TqbServerEngine& engine);

// ---- Scripts and settings ---------------------------------------------------------

// Reads "QBAlias.sc$" of the data folder when it exists. Each line longer
// than 2 characters whose first ';' stands after its first character and
// before its last is split there into a name and a path, which go to
// qbApplySetting; other lines are skipped.
void qbProcessAliasScript(TqbServerEngine& engine);
// Reads the settings file |file_name| when it exists. Each line of at most
// 255 characters, longer than 2, whose first '=' stands after its first
// character and before its last is split there into key and value, which go
// to qbApplySetting; other lines (longer ones too: a cut line would carry
// another value) are skipped.
void qbProcessSettingsScript(TqbServerEngine& engine, std::string_view file_name);

// Applies one setting. A |key| that is a keyword (qbFindSettingKeyword)
// changes the general info as the keyword says; a value that does not parse
// or lies outside its bounds changes nothing. Any other key adds an alias
// named |key| (as written) for |value| when |value| names an existing folder
// (through the engine's alias operation: an existing alias stays); a name
// longer than 31 characters or a path longer than 219 adds nothing.
//   SERVERNAME     text, cut to 31       MAXRAMPAGES   integer 100..32000
//   PROTOCOL       qbParseProtocolName   USELOGIN      Boolean: secure
//   AUTOUPSERVER   Boolean               AUTOMINIMIZE  Boolean
//   USEBROADCASTS  Boolean               ALLOWENCRYPT  anything: no effect
//   NOAUTOSAVECFG  Boolean: read-only configuration
//   LASTMSGINTVAL, ALIVEINTERVAL         integer 1000..86400000
//   ALIVERETRIES   integer 1..100
//   ADMINPASSWORD  1..31 characters: the built-in administrator's password
//   CACHEMB        integer 1..1048576: the page cache's ceiling in MB, in
//                  force at once (TqbBufferManager::SizeFromFilesInUse)
void qbApplySetting(TqbServerEngine& engine, std::string_view key, std::string_view value);
// The position 0..13 of |key|, upper-cased (ASCII), among the 14 keywords
// (exact match; positions as the kqbSet* constants: the 12 settings of the
// general info at 0-11, "ADMINPASSWORD" at 12, "CACHEMB" at 13), or -1.
int32_t qbFindSettingKeyword(std::string_view key);
// 0 "SINGLEUSER", 1 "NETBIOS", 2 "TCP/IP", 3 "IPX/SPX" (the TqbProtocolClass
// values), compared after upper-casing (ASCII); -1 for anything else.
int32_t qbParseProtocolName(std::string_view name);
// True, and |value| set, when |text| upper-cased (ASCII) is "0", "NO" or
// "FALSE" (False) or "1", "YES" or "TRUE" (True); otherwise False and
// |value| unchanged.
bool qbParseBoolean(std::string_view text, bool& value);
// True, and |value| set, when the whole of |text| is an integer in 32 bits:
// an optional sign and decimal digits, or hexadecimal digits after "$" or
// "0x"; blanks may lead. Otherwise False and |value| unchanged.
bool qbParseInteger(std::string_view text, int32_t& value);

// Adds the built-in administrator (kqbBuiltInUserId, last name
// "Administrator", empty first name, all rights, the hash of the configured
// default administrator password; a user of that id already there stays as
// it is), then writes "QBSUser". Answers the write's code.
TqbResult qbCreateDefaultAdminUser(TqbServerEngine& engine);

// ---- Start and end ----------------------------------------------------------------

// The start-up order: qbReadGeneralInfo, qbReadAliasTable, qbReadUserTable,
// qbReadKeyProcTable, qbProcessAliasScript, qbProcessSettingsScript
// (|settings_file|, when given: the program's first argument), then, when
// the user list is empty, qbCreateDefaultAdminUser (only the user is added
// when "QBSUser" is there but could not be read). Every step ends quietly on
// a failure; only std::bad_alloc passes (the caller then frees the engine).
void qbLoadServerConfiguration(TqbServerEngine& engine,
                               std::optional<std::string_view> settings_file);
// The shut-down writes: qbWriteGeneralInfo, then qbWriteAliasTable (each
// nothing while the read-only configuration setting is on).
void qbSaveServerConfiguration(TqbServerEngine& engine);

#endif  // QB_SERVER_ENGINE_CONFIGURATION_TABLES_H_
