// Result codes: the one numbering of every failure that crosses a layer.
//
// Every server engine operation, every request's reply and every entry
// point of the client returns a TqbResult: an unsigned 16-bit code in the
// numbering of the BDE call interface, 0 for success. Codes below 0x3C00 are
// BDE codes; 0x3C00 + n is the code of server message n of the storage's
// internal failures, with 0x3CA0 and 0x3CA1 for exceptions without a mapping.
// The text of a code is entry <code> of QB_BDE_ERROR_STRINGS.
//
// The server and the client share this list; the server's conversion of
// exceptions into codes lives with the engine (server/engine/result_codes.h).
#ifndef QB_FOUNDATION_RESULT_CODES_H_
#define QB_FOUNDATION_RESULT_CODES_H_

#include <cstdint>
#include <string>
#include <string_view>

using TqbResult = uint16_t;

inline constexpr TqbResult kqbResSuccess = 0;

// ---- BDE-numbered codes that the server returns ----
inline constexpr TqbResult kqbResBeginOfTable = 0x2201;          // "At beginning of table."
inline constexpr TqbResult kqbResEndOfTable = 0x2202;            // "At end of table."
inline constexpr TqbResult kqbResNoCurrentRecord = 0x2205;       // "No current record."
inline constexpr TqbResult kqbResRecordNotFound = 0x2206;        // "Could not find record."
inline constexpr TqbResult kqbResNoMemory = 0x2501;              // "Insufficient memory for this operation."
inline constexpr TqbResult kqbResTooManyIndexes = 0x250F;        // "Too many indexes on table."
inline constexpr TqbResult kqbResKeyViolation = 0x2601;          // "Key violation."
inline constexpr TqbResult kqbResFieldRequired = 0x2604;         // "Field value required."
inline constexpr TqbResult kqbResInvalidParameter = 0x2702;      // "Invalid parameter." (request data that does not fit)
inline constexpr TqbResult kqbResInvalidHandle = 0x2706;         // "Invalid handle to the function."
inline constexpr TqbResult kqbResCannotOpenFile = 0x2708;        // "Cannot open file."
inline constexpr TqbResult kqbResNoSuchIndex = 0x270D;           // "Index does not exist."
inline constexpr TqbResult kqbResInvalidBLOBOffset = 0x270E;     // "Invalid offset into the BLOB."
inline constexpr TqbResult kqbResInvalidFieldType = 0x2710;      // "Invalid field type."
inline constexpr TqbResult kqbResInvalidFieldTransform = 0x2712; // "Invalid field transformation."
inline constexpr TqbResult kqbResNameNotUnique = 0x2719;         // "Name not unique in this context."
inline constexpr TqbResult kqbResInvalidRestructure = 0x271C;    // "invalid restructure operation."
inline constexpr TqbResult kqbResUnknownDatabase = 0x271E;       // "Unknown database."
inline constexpr TqbResult kqbResInvalidDirectory = 0x2722;      // "Invalid directory."
inline constexpr TqbResult kqbResValueOutOfBounds = 0x2723;      // "Translate Error. Value out of bounds."
inline constexpr TqbResult kqbResCursorOfOtherTable = 0x2724;    // "Cannot set cursor of one table to another."
inline constexpr TqbResult kqbResBookmarkMismatch = 0x2725;      // "Bookmarks do not match table."
inline constexpr TqbResult kqbResInvalidIndexDesc = 0x2727;      // "Invalid index descriptor."
inline constexpr TqbResult kqbResNoSuchTable = 0x2728;           // "Table does not exist."
inline constexpr TqbResult kqbResIndexExists = 0x272B;           // "Index already exists."
inline constexpr TqbResult kqbResInvalidBLOBLength = 0x272D;     // "Invalid BLOB length."
inline constexpr TqbResult kqbResInvalidBLOBHandle = 0x272E;     // "Invalid BLOB handle in record buffer."
inline constexpr TqbResult kqbResTableOpen = 0x272F;             // "Table is open."
inline constexpr TqbResult kqbResIndexInUse = 0x2733;            // "Index is being used to order table."
inline constexpr TqbResult kqbResUnknownUser = 0x2734;           // "Unknown user name or password."
inline constexpr TqbResult kqbResInvalidFieldName = 0x2736;      // "Invalid field name."
inline constexpr TqbResult kqbResInvalidTableName = 0x2737;      // "Invalid table name."
inline constexpr TqbResult kqbResInvalidIndexType = 0x2740;      // "Invalid index type"
inline constexpr TqbResult kqbResRecordLocked = 0x2801;          // "Record locked by another user."
inline constexpr TqbResult kqbResUnlockFailed = 0x2802;          // "Unlock failed."
inline constexpr TqbResult kqbResFileLocked = 0x2805;            // "File is locked."
inline constexpr TqbResult kqbResNeedExclusive = 0x280D;         // "Table cannot be opened for exclusive use."
inline constexpr TqbResult kqbResTransactionActive = 0x2810;     // "A user transaction is already in progress."
inline constexpr TqbResult kqbResNoTransaction = 0x2811;         // "No user transaction is currently in progress."
inline constexpr TqbResult kqbResNoRights = 0x2902;              // "Insufficient table rights for operation. ..."
inline constexpr TqbResult kqbResReadOnlyDatabase = 0x2905;      // "Database is read only."
inline constexpr TqbResult kqbResReadOnlyField = 0x2906;         // "Trying to modify read-only field."
inline constexpr TqbResult kqbResEncryptedTable = 0x2907;        // "Encrypted dBASE tables not supported."
inline constexpr TqbResult kqbResReadOnlyTable = 0x2A0B;         // "Table is read only."
inline constexpr TqbResult kqbResNoAssociatedIndex = 0x2A0C;     // "No associated index."
inline constexpr TqbResult kqbResNetworkError = 0x2C07;          // "Unknown network error."
inline constexpr TqbResult kqbResBLOBError = 0x2E78;             // "General BLOB error."
inline constexpr TqbResult kqbResBLOBModified = 0x3302;          // "BLOB has been modified."
inline constexpr TqbResult kqbResTableExists = 0x3304;           // "Table already exists."

// ---- Server-error block: 0x3C00 + server message number ----
inline constexpr TqbResult kqbResServerBase = 0x3C00;
inline constexpr TqbResult kqbResSrFileInfoInvalid = 0x3C00;
inline constexpr TqbResult kqbResSrFileOpen = 0x3C01;
inline constexpr TqbResult kqbResSrFileOpenNoMemory = 0x3C02;
inline constexpr TqbResult kqbResSrFileClose = 0x3C03;
inline constexpr TqbResult kqbResSrFileLock = 0x3C04;
inline constexpr TqbResult kqbResSrFileUnlock = 0x3C05;
inline constexpr TqbResult kqbResSrFileRead = 0x3C06;
inline constexpr TqbResult kqbResSrFileReadShort = 0x3C07;
inline constexpr TqbResult kqbResSrFileWrite = 0x3C08;
inline constexpr TqbResult kqbResSrFileWriteShort = 0x3C09;
inline constexpr TqbResult kqbResSrFileSeek = 0x3C0A;
inline constexpr TqbResult kqbResSrFileFlush = 0x3C0B;
inline constexpr TqbResult kqbResSrFileSetEnd = 0x3C0C;
// No message of its own: a write, flush or end-of-file change that failed
// because the disk (or the user's quota) is full.
inline constexpr TqbResult kqbResSrDiskFull = 0x3C0D;
inline constexpr TqbResult kqbResSrFileCopy = 0x3C20;
inline constexpr TqbResult kqbResSrFileDelete = 0x3C21;
inline constexpr TqbResult kqbResSrFileRename = 0x3C22;
inline constexpr TqbResult kqbResSrBlockNumber = 0x3C31;
inline constexpr TqbResult kqbResSrRecordDeleted = 0x3C33;
inline constexpr TqbResult kqbResSrRecordRef = 0x3C34;
inline constexpr TqbResult kqbResSrNotDataBlock = 0x3C35;
inline constexpr TqbResult kqbResSrNotStreamBlock = 0x3C3D;
inline constexpr TqbResult kqbResSrStreamOrigin = 0x3C3E;
inline constexpr TqbResult kqbResSrStreamSeek = 0x3C3F;
inline constexpr TqbResult kqbResSrNotIndexBlock = 0x3C40;
inline constexpr TqbResult kqbResSrIndexNumber = 0x3C41;
inline constexpr TqbResult kqbResSrIndexLimit = 0x3C42;
inline constexpr TqbResult kqbResSrMergeChildren = 0x3C43;
inline constexpr TqbResult kqbResSrKeyMissing = 0x3C44;
inline constexpr TqbResult kqbResSrKeyPresent = 0x3C45;
inline constexpr TqbResult kqbResSrNoKeys = 0x3C46;
inline constexpr TqbResult kqbResSrNoSequentialPath = 0x3C47;
inline constexpr TqbResult kqbResSrApproxPosition = 0x3C48;
inline constexpr TqbResult kqbResSrServerName = 0x3C49;
inline constexpr TqbResult kqbResFileBLOBOpen = 0x3C50;   // file BLOB: opening its external file
inline constexpr TqbResult kqbResFileBLOBRead = 0x3C51;   // file BLOB: reading or seeking it
inline constexpr TqbResult kqbResFileBLOBClose = 0x3C52;  // file BLOB: closing it
inline constexpr TqbResult kqbResSrUnknownCode = 0x3CA0;          // engine exception, unmapped message
inline constexpr TqbResult kqbResSrUnexpectedException = 0x3CA1;  // any other exception

// ---- Codes of the client side and the communications layer ----
inline constexpr TqbResult kqbResKeyOrRecordDeleted = 0x2204;    // 8708: a list entry shorter than its layout
inline constexpr TqbResult kqbResObjectNotFound = 0x2208;        // "Could not find object."
inline constexpr TqbResult kqbResTooManyDrivers = 0x2513;        // "Too many active drivers."
inline constexpr TqbResult kqbResOutOfRange = 0x2701;            // "Number is out of range."
inline constexpr TqbResult kqbResInvalidSessionHandle = 0x271B;  // "Invalid session handle."
inline constexpr TqbResult kqbResInvalidIndexName = 0x2726;      // "Invalid index/tag name."
inline constexpr TqbResult kqbResInvalidFilterHandle = 0x2742;   // "Filter handle is invalid"
inline constexpr TqbResult kqbResNotApplicable = 0x2A04;         // "Operation not applicable."
inline constexpr TqbResult kqbResEngineNotInitialized = 0x2A06;  // "Engine not initialized."
inline constexpr TqbResult kqbResEngineReinitialized = 0x2A07;   // "Attempt to re-initialize Engine."
inline constexpr TqbResult kqbResIndexReadOnly = 0x2A0F;         // "Index is read only."
inline constexpr TqbResult kqbResConnectionLost = 0x2C0C;        // 11276: the server went away mid-request
inline constexpr TqbResult kqbResCannotConnect = 0x2C0E;         // "Cannot locate or connect to network server."
inline constexpr TqbResult kqbResPendingInsertFailed = 0x2E6A;   // 11882: a pending insert could not be kept
inline constexpr TqbResult kqbResIncompatibleVersion = 0x2F07;   // "Server is incompatible version."
inline constexpr TqbResult kqbResNotSupported = 0x3001;          // "Capability not supported."

// The text of |code| (QB_BDE_ERROR_STRINGS entry <code>); empty when the
// table has none. Never raises.
std::string qbResultText(TqbResult code);

// The code of engine message |number| of the string table |table_name|
// (QB_SERVER_STRINGS or QB_GENERAL_STRINGS, compared without case); 15520
// for a message without a mapping or of another table. The server's and the
// client's exception conversions both answer an EqbException by it.
TqbResult qbMessageToResult(std::string_view table_name, int32_t number);

#endif  // QB_FOUNDATION_RESULT_CODES_H_
