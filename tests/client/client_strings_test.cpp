/*
 * Checks the client's message texts word for word, so a change of wording, case or punctuation in
 * the client shows up as a failed row. Result codes are looked up in two ways, as a returned
 * string and as characters written into a caller's DBIMSG buffer, and both must give the same
 * text. Numbered client texts and the names of unsupported calls are compared with lists written
 * out by hand. The tests share no state and can run in any order; most loops use EXPECT, so one
 * wrong row does not hide the others.
 */
#include "client/client_strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The rows cover three paths: 0x3001, which has a wording of its own, two codes answered with
// their table text, and two codes that get the numbered fallback. The fallback prints the code in
// decimal and unsigned, so 0xFFFF must give 65535 and not -1.
TEST(ErrorText, NotSupportedTableEntryAndFallback) {
  struct Case {
    TqbResult code;
    const char* text;
  } cases[] = {
      {0x3001, "Not Supported"},         // not the table's "Capability not supported."
      {0x2202, "At end of table."},
      {0x2734, "Unknown user name or password."},
      {1, "BDE Error 1."},
      {0xFFFF, "BDE Error 65535."},
  };
  for (const Case& c : cases) {
    // On a failure the code is printed in decimal, so the row 0x3001 is reported as 12289.
    EXPECT_EQ(qbErrorText(c.code), c.text) << c.code;
    DBIMSG message;
    // The buffer starts without a single NUL, so the comparison below can only succeed if the call
    // writes the terminator itself. A zeroed buffer would hide a forgotten one.
    std::memset(message, 'x', sizeof(message));
    EXPECT_EQ(qbGetErrorString(c.code, message), kqbResSuccess);
    EXPECT_STREQ(message, c.text);
  }
  // Code 1 was answered with success in the loop above, so the refusal here comes from the null
  // buffer and not from the code.
  EXPECT_EQ(qbGetErrorString(1, nullptr), kqbResInvalidParameter);
}

// Walks all 8192 codes from 0x2000 to 0x3FFF, whether or not the table has an entry for them. Each
// must succeed, so a gap in the table may not turn into an error result.
TEST(ErrorText, EveryTableTextFitsAMessage) {
  // The longest text of the result-code table, with its NUL, fits 128 bytes,
  // and what is written never passes the buffer.
  for (TqbResult code = 0x2000; code < 0x4000; ++code) {
    // One byte longer than a DBIMSG: the extra last byte is a guard that a write of one character
    // or NUL too many would overwrite.
    char buffer[sizeof(DBIMSG) + 1];
    buffer[sizeof(DBIMSG)] = 'z';
    // Asserted rather than expected, because the rest of the buffer is uninitialized until the
    // call has filled it; after a failure, strlen below would read garbage.
    ASSERT_EQ(qbGetErrorString(code, buffer), kqbResSuccess);
    ASSERT_EQ(buffer[sizeof(DBIMSG)], 'z') << code;
    EXPECT_LE(std::strlen(buffer), DBIMAXMSGLEN);
    // The expected text is cut to DBIMAXMSGLEN characters, the most a message holds before its
    // NUL. A shorter text is compared whole, since substr stops at the end of the string.
    EXPECT_EQ(std::string(buffer), qbErrorText(code).substr(0, DBIMAXMSGLEN)) << code;
  }
}

// Texts with a placeholder are expected raw, with %d or %s still in them, so filling them in is
// left to whoever asks for the text. Two of them match wordings in the first test: "BDE Error %d."
// with 1 gives "BDE Error 1.", and "Not Supported" is the answer for 0x3001. A change to either
// wording has to be made in both tests.
TEST(ClientTexts, FixedTexts) {
  struct Case {
    int32_t id;
    const char* text;
  } cases[] = {
      {kqbTxtUserName, "USER NAME"},
      {kqbTxtStandard, "STANDARD"},
      {kqbTxtErrorContext, "BDE Error: %d"},
      {kqbTxtPath, "PATH"},
      {kqbTxtInfo, "INFO"},
      {kqbTxtInvalidParameter, "Invalid Parameter"},
      {kqbTxtCommsErrorCaption, "Quillbase Communications Error"},
      {kqbTxtDbList, "DBLIST"},
      {kqbTxtTableList, "TABLELIST"},
      {kqbTxtFieldList, "FIELDLIST"},
      {kqbTxtIndexList, "INDEXLIST"},
      {kqbTxtDriverName, "QuillBse"},
      {kqbTxtSystemMessage, "Quillbase System Message"},
      {kqbTxtNotSupportedBox, "BDE Call DBI%s not supported."},
      {kqbTxtBdeError, "BDE Error %d."},
      {kqbTxtNotSupportedNoSetBox, "BDE Call DBI%s not supported."},
      {kqbTxtClientKey, "\\Software\\Brackwater\\Quillbase"},
      {kqbTxtAliases, "Aliases"},
      {kqbTxtDescription, "Description"},
      {kqbTxtPhysicalName, "PhysicalName"},
      {kqbTxtNotSupported, "Not Supported"},
      {kqbTxtQuillbaseOnly, "Function only applicable to Quillbase data components"},
      {kqbTxtProtocolFailure, "Network Protocol Failure"},
  };
  for (const Case& c : cases) EXPECT_EQ(qbClientText(c.id), c.text) << c.id;
  EXPECT_EQ(qbClientText(716), "");
}

// Every word that the not-supported tables of the client name, each with a
// text of its own in the client's table, inside the ids 609 to 718.
TEST(ClientTexts, EveryNotSupportedCallWordHasItsText) {
  // The rows are kept by hand, so a new call word is not checked until it gets a row here and the
  // count at the end of the test is raised.
  struct Case {
    TqbCallWord word;
    const char* text;
  } cases[] = {
      {TqbCallWord::kFormFullName, "FORMFULLNAME"},
      {TqbCallWord::kOpenIndexList, "OPENINDEXLIST"},
      {TqbCallWord::kOpenLockList, "OPENLOCKLIST"},
      {TqbCallWord::kOpenVchkList, "OPENVCHKLIST"},
      {TqbCallWord::kOpenRintList, "OPENRINTLIST"},
      {TqbCallWord::kOpenSecurityList, "OPENSECURITYLIST"},
      {TqbCallWord::kOpenFamilyList, "OPENFAMILYLIST"},
      {TqbCallWord::kLogin, "LOGIN"},
      {TqbCallWord::kGetRecordNo, "GETRECORDNO"},
      {TqbCallWord::kSetToRecordNo, "SETTORECORDNO"},
      {TqbCallWord::kGetLdName, "GETLDNAME"},
      {TqbCallWord::kRegisterCallBack, "REGISTERCALLBACK"},
      {TqbCallWord::kGetCallBack, "GETCALLBACK"},
      {TqbCallWord::kConfigSave, "CONFIGSAVE"},
      {TqbCallWord::kConfigPosition, "CONFIGPOSITION"},
      {TqbCallWord::kOpenFunctionList, "OPENFUNCTIONLIST"},
      {TqbCallWord::kOpenFunctionArgsList, "OPENFUNCTIONARGSLIST"},
      {TqbCallWord::kBeginTran, "BEGINTRAN"},
      {TqbCallWord::kEndTran, "ENDTRAN"},
      {TqbCallWord::kCopyTable, "COPYTABLE"},
      {TqbCallWord::kPackTable, "PACKTABLE"},
      {TqbCallWord::kReindexTable, "REINDEXTABLE"},
      {TqbCallWord::kSortTable, "SORTTABLE"},
      {TqbCallWord::kCreateTable, "CREATETABLE"},
      {TqbCallWord::kCreateInMemoryTable, "CREATEINMEMORYTABLE"},
      {TqbCallWord::kCreateTempTable, "CREATETEMPTABLE"},
      {TqbCallWord::kDoRestructure, "DORESTRUCTURE"},
      {TqbCallWord::kRenameTable, "RENAMETABLE"},
      {TqbCallWord::kDeleteTable, "DELETETABLE"},
      {TqbCallWord::kAcqPersistentTableLock, "ACQPERSISTENTTABLELOCK"},
      {TqbCallWord::kRelPersistentTableLock, "RELPERSISTENTTABLELOCK"},
      {TqbCallWord::kGetBookmark, "GETBOOKMARK"},
      {TqbCallWord::kSetBookmark, "SETBOOKMARK"},
      {TqbCallWord::kGetVchkDesc, "GETVCHKDESC"},
      {TqbCallWord::kGetRintDesc, "GETRINTDESC"},
      {TqbCallWord::kAcqTableLock, "ACQTABLELOCK"},
      {TqbCallWord::kRelTableLock, "RELTABLELOCK"},
      {TqbCallWord::kRelRecordLock, "RELRECORDLOCK"},
      {TqbCallWord::kIsRecordLocked, "ISRECORDLOCKED"},
      {TqbCallWord::kInsertRecord, "INSERTRECORD"},
      {TqbCallWord::kModifyRecord, "MODIFYRECORD"},
      {TqbCallWord::kDeleteRecord, "DELETERECORD"},
      {TqbCallWord::kUndeleteRecord, "UNDELETERECORD"},
      {TqbCallWord::kGetSeqNo, "GETSEQNO"},
      {TqbCallWord::kSetToSeqNo, "SETTOSEQNO"},
      {TqbCallWord::kMakePermanent, "MAKEPERMANENT"},
      {TqbCallWord::kSwitchToIndex, "SWITCHTOINDEX"},
      {TqbCallWord::kSetToKeySpecial, "SETTOKEYSPECIAL"},
      {TqbCallWord::kExtractKeyPrecise, "EXTRACTKEYPRECISE"},
      {TqbCallWord::kAddIndex, "ADDINDEX"},
      {TqbCallWord::kDeleteIndex, "DELETEINDEX"},
      {TqbCallWord::kEndDelayedUpdates, "ENDDELAYEDUPDATES"},
      {TqbCallWord::kApplyDelayedUpdates, "APPLYDELAYEDUPDATES"},
      {TqbCallWord::kGetDelayedUpdates, "GETDELAYEDUPDATES"},
      {TqbCallWord::kGetNativeDesc, "GETNATIVEDESC"},
      {TqbCallWord::kOpenBlob, "OPENBLOB"},
      {TqbCallWord::kGetBlobSize, "GETBLOBSIZE"},
      {TqbCallWord::kGetBlob, "GETBLOB"},
      {TqbCallWord::kPutBlob, "PUTBLOB"},
      {TqbCallWord::kTruncateBlob, "TRUNCATEBLOB"},
      {TqbCallWord::kGetBlobHeading, "GETBLOBHEADING"},
      {TqbCallWord::kSetFieldMap, "SETFIELDMAP"},
      {TqbCallWord::kBeginLinkMode, "BEGINLINKMODE"},
      {TqbCallWord::kEndLinkMode, "ENDLINKMODE"},
      {TqbCallWord::kLinkDetail, "LINKDETAIL"},
      {TqbCallWord::kLinkDetailToExp, "LINKDETAILTOEXP"},
      {TqbCallWord::kUnlinkDetail, "UNLINKDETAIL"},
      {TqbCallWord::kGetLinkStatus, "GETLINKSTATUS"},
      {TqbCallWord::kGetErrorContext, "GETERRORCONTEXT"},
      {TqbCallWord::kOpenTableTypesList, "OPENTABLETYPESLIST"},
      {TqbCallWord::kGetTableTypeDesc, "GETTABLETYPEDESC"},
      {TqbCallWord::kOpenFieldTypesList, "OPENFIELDTYPESLIST"},
      {TqbCallWord::kGetFieldTypeDesc, "GETFIELDTYPEDESC"},
      {TqbCallWord::kOpenIndexTypesList, "OPENINDEXTYPESLIST"},
      {TqbCallWord::kOpenLdList, "OPENLDLIST"},
      {TqbCallWord::kAddPassword, "ADDPASSWORD"},
      {TqbCallWord::kDropPassword, "DROPPASSWORD"},
      {TqbCallWord::kOpenFieldXlt, "OPENFIELDXLT"},
      {TqbCallWord::kTranslateField, "TRANSLATEFIELD"},
      {TqbCallWord::kCloseFieldXlt, "CLOSEFIELDXLT"},
      {TqbCallWord::kOpenUserList, "OPENUSERLIST"},
      {TqbCallWord::kGetNumberFormat, "GETNUMBERFORMAT"},
      {TqbCallWord::kSetNumberFormat, "SETNUMBERFORMAT"},
      {TqbCallWord::kGetIndexTypeDesc, "GETINDEXTYPEDESC"},
      {TqbCallWord::kAddAlias, "ADDALIAS"},
      {TqbCallWord::kDeleteAlias, "DELETEALIAS"},
      {TqbCallWord::kOpenCfgInfoList, "OPENCFGINFOLIST"},
      {TqbCallWord::kOpenConfigFile, "OPENCONFIGFILE"},
      {TqbCallWord::kCloseConfigFile, "CLOSECONFIGFILE"},
      {TqbCallWord::kCfgBuildPath, "CFGBUILDPATH"},
      {TqbCallWord::kCfgNextNode, "CFGNEXTNODE"},
      {TqbCallWord::kConfigTranslate, "CONFIGTRANSLATE"},
      {TqbCallWord::kCfgGetHelp, "CFGGETHELP"},
      {TqbCallWord::kCfgMerge, "CFGMERGE"},
      {TqbCallWord::kQExecDirect, "QEXECDIRECT"},
      {TqbCallWord::kQAlloc, "QALLOC"},
      {TqbCallWord::kQPrepare, "QPREPARE"},
      {TqbCallWord::kQPrepareExt, "QPREPAREEXT"},
      {TqbCallWord::kQExecProcDirect, "QEXECPROCDIRECT"},
      {TqbCallWord::kQPrepareProc, "QPREPAREPROC"},
      {TqbCallWord::kOpenSpList, "OPENSPLIST"},
      {TqbCallWord::kOpenSpParamsList, "OPENSPPARAMSLIST"},
      {TqbCallWord::kGetObjFromName, "GETOBJFROMNAME"},
  };
  // Sets drop duplicates, so their sizes after the loop tell whether two rows share an id or a
  // text.
  std::set<int32_t> ids;
  std::set<std::string> texts;
  for (const Case& c : cases) {
    // The scoped enum does not convert to a number by itself; the cast gives the id for the range
    // checks, the set and the failure message.
    const int32_t id = static_cast<int32_t>(c.word);
    EXPECT_EQ(qbCallWordText(c.word), c.text) << id;
    // Both ends are allowed, which makes 110 possible ids for 103 rows. With all ids distinct,
    // seven numbers in the range belong to no row.
    EXPECT_GE(id, 609);
    EXPECT_LE(id, 718);
    ids.insert(id);
    texts.insert(c.text);
  }
  // If two call words had the same number, the set would hold 102 ids against 103 rows. The line
  // below does the same for the texts, which catches a row copied without changing its text.
  EXPECT_EQ(ids.size(), std::size(cases));
  EXPECT_EQ(texts.size(), std::size(cases));
  // The two checks above compare with the table's own length and would still hold if a row were
  // deleted. The fixed number catches that.
  EXPECT_EQ(std::size(cases), 103u);
}

}  // namespace
