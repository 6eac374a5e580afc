// The client cursor: a base cursor made concrete for the engine.
//
// TQBClientTable stands for one cursor opened on the server on one table
// file. It keeps the server's cursor id, the number of its current index, a
// copy of the table's data dictionary (block size 4096) and a key buffer of
// 1024 bytes. From the dictionary it answers every question about the
// table's layout without a request: cursor properties, field, index and
// validity descriptors, bookmark and key sizes, blank records. Its
// movements are requests: the position lives in the server's cursor, and
// the client keeps only a small position state that tells the record
// operations what the next fetch asks for.
//
// Position states as this cursor uses them (client/base_cursor.h names
// them):
//   0  open, not positioned: after the open; after a failed set to begin,
//      set to end or set to cursor;
//   1  positioned (on a record, or between two): after a successful set to
//      begin, set to end, set to cursor, set to key, first and last, and
//      every successful record fetch;
//   4  after a delete;
//   5  closed: made, or after a successful close.
// States 2 and 3 belong to the base cursor; this cursor never enters them.
// Set to bookmark, switch to index, set range and reset range leave the
// state; a clone takes its source's.
//
// The request road. Every request is one TqbExchange built at its layout's
// named offsets (comms/request_writer.h) and handed to Request, which hands
// it to the owning database (client/client_database.h), and so on to the
// comms engine. A bookmark request that directly follows a record request of
// this cursor is answered by the comms engine from that request's compound
// reply without being sent. A reply of fixed size (an id, a count, a key, a
// bookmark, a status) that carried fewer bytes than its layout answers
// 0x2C07 and is not read (qbFixedReplyResult); so does any reply (a record
// too) that carried more data than the buffer it was asked into: the comms
// engine copies no more than the buffer holds.
//
// Names. The table name given at creation is sent as its base name under
// the rules of client/table_names.h: a name that would make the server open
// another file (a base name over 31 characters, an extension other than the
// data extension, a folder other than the database's) is refused with 0x2737
// and nothing is sent.
//
// Replies are untrusted: an open reply whose cursor id, dictionary or index
// number does not read answers 0x2C07; the cursor the server opened for it
// is closed again and the client cursor stays closed. So does a dictionary
// with a key longer than the key buffer (qbReadServerDictionary): every key
// the cursor copies (into its key buffer, a range bound, a caller's buffer
// sized by iKeySize) and every bookmark (key + 20 bytes) then fits, and so
// does every record (at most 32732 bytes, which the dictionary reader
// checks).
//
// Result codes. Every operation stores its result with SetError and returns
// it (the comments below say where a code is left as the last error while
// a request is built); a server's refusal is the server's code. A request
// made while no cursor is open on the server carries the id -1, which the
// server refuses with 0x2706; the close answers 0x2706 itself.
//
// The record operations (fetches, record reads and writes, locks, field
// values and BLOB fields) are further overrides of this class in a source
// file of their own (client_table_records.cpp); they reach the server
// through the protected request frame below and read the same state.
//
// Records. The caller's record buffer is the engine record itself: every
// field at its dictionary offset in the engine's form, the null bitmap
// behind the fields (RecordLength() bytes). Records travel unchanged; only
// GetField and PutField convert single values (client/bde_values.h). Every
// record request carries the record length and the bookmark size, so that
// the server's compound reply (comms/record_requests.h) brings the
// bookmark of the new position, and, after an insert or a modify, the
// record as stored: those later parts wait in the comms engine's reply
// queue and answer the next bookmark request, or the next read of the
// current record without a lock, of this cursor without a request.
//
// Locks. A lock type of the BDE (dbiWRITELOCK, dbiREADLOCK) becomes the
// engine's byte (qbBdeLockTypeToEngine). A record lock is taken only by a
// read of the current record (GetRecord, and GetNextRecord and
// GetPriorRecord with a lock, which read the record they reached once more
// under it), and the cursor never keeps a lock on a record other than the
// one it reports: a locked record that a filter refuses is released before
// the cursor moves on.
//
// BLOB fields. A BLOB field of the engine (types 18 to 24) holds the BLOB's
// number, 4 bytes; a null field has no BLOB. The BLOB calls read that number
// from the caller's record and name the BLOB by it in one request each; a
// null field gets its BLOB from the server on the first write, whose number
// goes into the record at once (the table sees it with the next
// ModifyRecord). A text field described as a memo (qbIsTextMemoField) keeps
// its text in the record: the BLOB calls serve it there and send nothing.
// Any other field answers 0x2710 and sends nothing: its bytes are never
// taken for a BLOB number.
//
// Object life follows handle_objects.h: the constructor stores the fields
// (state 5, server id -1, an empty dictionary); Teardown closes the cursor
// on the server when one is open (a failure or an exception there is
// swallowed), then runs the base cursor's.
//
// Cursors belong to the client's one thread and have no lock.
#ifndef QB_CLIENT_CLIENT_TABLE_H_
#define QB_CLIENT_CLIENT_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/base_cursor.h"
#include "client/base_session.h"
#include "client/bde_types.h"
#include "client/client_database.h"
#include "comms/client_comms_engine.h"
#include "comms/rebuild_requests.h"
#include "foundation/data_dictionary.h"
#include "foundation/result_codes.h"

// The bytes of a bookmark ahead of the current index's key.
inline constexpr uint32_t kqbBookmarkHeadSize = 20;
// The size of a client cursor's key buffer.
inline constexpr size_t kqbClientKeyBufferSize = static_cast<size_t>(kqbMaxKeyLength);
// The pause between two rebuild status queries of AddIndex, ms.
inline constexpr uint32_t kqbRebuildPollInterval = 20;

// A rebuild's progress record as the server sends it (the field offsets are
// those of server/engine/rebuild_status.h).
using TqbRebuildStatusBytes = std::array<uint8_t, kqbRebuildStatusRecSize>;

class TQBClientTable : public TqbClientCursor {
 public:
  // A closed cursor (state 5, server id -1) of |database| on |table_name| (as
  // given; at most 260 characters kept), with the BDE modes, on index
  // |index_id|, to be listed in |collection| (the database's cursors).
  TQBClientTable(TqbCreateKey key, TQBClientDatabase& database, DBIOpenMode open_mode,
                 DBIShareMode share_mode, uint16_t index_id, const char* table_name,
                 TGraniteCollection* collection);

  // ---- State ----

  TQBClientDatabase& Database() const { return database_; }
  uint32_t ServerCursorId() const override { return server_id_; }
  TqbDataDictionary& Dictionary() override { return dictionary_; }
  const TqbDataDictionary& Dictionary() const { return dictionary_; }
  // The key of the record last read by GetRecordAtBookmark.
  const uint8_t* KeyBuffer() const { return key_.data(); }

  // ---- The request road ----

  // The cursor hop: |exchange| handed unchanged to the database.
  virtual TqbResult Request(TqbExchange& exchange);

  // ---- Open, close, clone ----

  // 0x0500 (74 bytes): the database's server id, the table name's base name,
  // an empty index name, the index id, the open and share bytes; last error
  // 0x2501 while the reply stream is made. On success the reply's cursor id,
  // dictionary and index number are kept, the record size is the
  // dictionary's record length, the full name the table name, and the state
  // 0. A refused name: 0x2737, nothing sent; a refused open: the server's
  // code; in both the server id stays -1.
  TqbResult Open() override;
  // Server id -1: 0x2706, nothing sent. Else 0x0702; on success state 5 and
  // server id -1.
  TqbResult Close() override;
  // 0x070A: the server id and the open byte, read-only when |read_only| is
  // set or this cursor was opened read-only; the reply's 4 bytes are the new
  // cursor's server id. On success |clone| is a new client cursor of the
  // same database and table, listed beside this one, with that open mode and
  // this cursor's share mode, index, dictionary, full name and state; on
  // failure |clone| is nil.
  TqbResult Clone(bool read_only, TBaseTable*& clone) override;

  // ---- Properties and descriptors ----

  // The current index's key length + 20.
  uint32_t GetBookmarkSize() const override;
  // The current index's number.
  uint16_t GetCurrentIndexNumber() const override;
  // 0: ranges are kept by the server, so every record the server gives lies
  // within the cursor's range.
  TqbResult CheckRecordInRange(const uint8_t* record) override;
  // The FLDDesc of field |number| (from 1) from the dictionary, its engine
  // length and type: 0; no such field: 0x2701.
  TqbResult GetNativeDesc(uint16_t number, uint16_t& engine_length, uint16_t& engine_type,
                          FLDDesc& desc) override;
  // |props| cleared, then: szName the table name, iFNameSize 255,
  // szTableType "QB", iFields and iIndexes the dictionary's counts, iRecSize
  // the record length up to the null bitmap, iRecBufSize the whole record,
  // iKeySize the current key length, iValChecks the fields that are required
  // or carry validity checks, iBookMarkSize, bBookMarkStable 1, the modes,
  // bIndexed 1, iSeqNums -1, exltMode xltFIELD, eprvRights 255, iFilters
  // the filters listed: 0.
  TqbResult GetCursorProps(CURProps& props) override;
  // |desc| cleared; sequence number n describes index n - 1, and 0 the
  // current index (except while the base cursor lists every index, when 0
  // names none): 0. No such index (an index number below 0 included, which
  // touches nothing): 0x2202.
  TqbResult GetIndexDesc(uint16_t sequence, IDXDesc& desc) override;
  // |desc| cleared; the |sequence|-th (from 1) field in field order that is
  // required or carries validity checks: its checks, iFldNum and bRequired:
  // 0. None: 0x2208 (also the last error while it looks).
  TqbResult GetVchkDesc(uint16_t sequence, VCHKDesc& desc) override;
  // |record| becomes the init-record buffer and a blank record (zeros, every
  // field null): 0. Nil: 0x2702.
  TqbResult InitRecord(uint8_t* record) override;

  // ---- Counting ----

  // 0x0517: the reply's 4 bytes are the server's count of the table (of the
  // range, when one is set); on failure |count| is 0.
  TqbResult CountRecords(uint32_t& count) override;
  // Without active filters: CountRecords (the server's count). With them
  // the records that pass: CountByWalking.
  TqbResult GetRecordCount(uint32_t& count) override;

  // ---- Index changes ----

  // Adds the index |desc| describes (its name cut to 31 characters, its
  // first iFldsInKey key fields, duplicates unless bUnique, ascending unless
  // bDescending, bCaseInsensitive) through qbAddIndexRequest, and follows
  // the server's rebuild of it with qbGetRebuildStatus every 20 ms until
  // the status says it finished: the result is the rebuild's own code. The
  // busy cursor (platform/ui_port.h) shows meanwhile. Once the index was
  // added, the dictionary is fetched anew from the server (the build's
  // result stands whatever the fetch answers; a dictionary that does not
  // read or fit leaves the cursor's). iFldsInKey outside 1..16: 0x2727,
  // nothing sent.
  TqbResult AddIndex(const IDXDesc& desc) override;

  // ---- Positions (client_table_positions.cpp) ----

  // 0x0700 / 0x0701; state 1 on success, 0 on failure.
  TqbResult SetToBegin() override;
  TqbResult SetToEnd() override;
  // SetToBegin, then FetchNext into the record buffer; SetToEnd, then
  // FetchPrior.
  TqbResult GetFirst() override;
  TqbResult GetLast() override;
  // Called on the source. |destination| that is no client cursor: 0x2706,
  // nothing sent. Else 0x070B (the destination's server id, then this
  // cursor's); the destination's state becomes 1 on success, 0 on failure.
  TqbResult SetToCursor(TBaseTable* destination) override;
  // 0x0703: the server id and the bookmark size; the reply's bookmark
  // (GetBookmarkSize() bytes) into |bookmark|. Nil: 0x2702, nothing sent.
  TqbResult GetBookmark(uint8_t* bookmark) override;
  // 0x0704: the server id, the bookmark size and the bookmark. Nil: 0x2702.
  TqbResult SetToBookmark(const uint8_t* bookmark) override;
  // 0x0709: the server id, the bookmark size and both bookmarks; |result|
  // := -1, 0 or 1 by the sign of the reply's number. Last error 0x2501 while
  // it builds; a nil bookmark: 0x2702.
  TqbResult CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2,
                             int32_t& result) override;
  // Nil bookmark: 0x2702. |record| becomes the record buffer; SetToBookmark
  // and GetRecord (|lock|). When the read succeeded, BuildKey keeps the
  // record's key in the key buffer (its result is the result; on the
  // sequential-access index, which has no keys to keep, the read's). When it
  // failed with a lock asked for, the move and the read are made once more
  // (the read's result). When it failed without one, SetToKey (greater or
  // equal, the key buffer as a key) puts the cursor where the record was
  // (its result).
  TqbResult GetRecordAtBookmark(const uint8_t* bookmark, uint8_t* record,
                                DBILockType lock) override;
  // A name (not empty) that the dictionary does not know: 0x270D, nothing
  // sent. Else 0x0706: the server id, the name (empty: by number), the index
  // id and the keep-position byte; on success the current index is the
  // named one (else |index_id|) and the kept key is cleared. |tag_name| is
  // not used.
  TqbResult SwitchToIndex(const char* index_name, const char* tag_name, uint16_t index_id,
                          bool current_record) override;
  // 0x0705: the server id, the search byte (qbBdeSearchCondToEngine), the
  // direct byte, |fields|, |partial_length|, the data length (the current
  // key length when |direct|, else the record length) and the data; state
  // 1 on success. A nil key: 0x2702, nothing sent.
  TqbResult SetToKey(DBISearchCond condition, bool direct, uint16_t fields, uint16_t partial_length,
                     const uint8_t* key) override;
  // 0x0707 (31 bytes + both keys): each key's length is 0 when it is nil,
  // else the current key length (|key_itself|) or the record length. The
  // state stays.
  TqbResult SetRange(bool key_itself, uint16_t fields1, uint16_t length1, const uint8_t* key1,
                     bool inclusive1, uint16_t fields2, uint16_t length2, const uint8_t* key2,
                     bool inclusive2) override;
  // 0x0708. The state stays.
  TqbResult ResetRange() override;
  // BuildKey.
  TqbResult ExtractKey(const uint8_t* record, uint8_t* key) override;
  // The key of |record| in the current index into |key| (the current key
  // length). A record on an index of composite keys: built here
  // (TqbDataDictionary::MakeCompositeKey), nothing sent: 0. Otherwise
  // 0x0807: the server id, the key length, the for-current byte (1 when
  // |record| is nil, whose key is then that of the server's current record)
  // and the record (zeros without one). A nil |key|: 0x2702.
  virtual TqbResult BuildKey(const uint8_t* record, uint8_t* key);

  // ---- Records (client_table_records.cpp) ----

  // 0x0801 / 0x0802 (13 bytes): the server id, the record length and the
  // bookmark size (both 0 while the cursor has no record buffer), lock byte
  // 0; the reply's record (at most the record length) into the record
  // buffer. The bookmark of the new position waits in the reply queue.
  TqbResult FetchNext() override;
  TqbResult FetchPrior() override;
  // DbiGetNextRecord, DbiGetPriorRecord: the base cursor's state machine
  // (client/base_cursor.h) over the fetches above, into |record|, or into a
  // record of the cursor's own when |record| is nil (the cursor moves all
  // the same). With a |lock| the record reached is read once more under it
  // (GetRecord); without one, GetRecProps fills |props|.
  TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) override;
  TqbResult GetPriorRecord(DBILockType lock, uint8_t* record, RECProps* props) override;
  // DbiGetRecord. States 1 and 4: 0x0800 (13 bytes: the server id, the
  // record length, the bookmark size, the lock byte), the reply's record
  // into |record| (nil: into a record of the cursor's own, the caller gets
  // nothing); the record is then accepted forward (a record a filter
  // refuses is skipped by fetching the next). With a lock, a refused record
  // is released (0x0803, this record only) before the cursor moves on, and
  // the record it reaches is read under the lock in its turn. On success
  // GetRecProps fills |props|; the state stays. States 2 and 3: 0x2202 and
  // 0x2201; 0 and 5: 0x2205; nothing sent.
  TqbResult GetRecord(DBILockType lock, uint8_t* record, RECProps* props) override;
  // DbiGetRecordForKey: 0x2740 without |direct_key| on the sequential-access
  // index, and 0x2702 for a nil |key|, nothing sent. Else 0x0808 (25 bytes +
  // the data: the key (current key length) with |direct_key|, else a record
  // holding the key fields (record length)); last error 0x2501 while it
  // builds. The reply's record into |record| (nil: nothing kept); state 1 on
  // success.
  TqbResult GetRecordForKey(bool direct_key, uint16_t fields, uint16_t partial_length,
                            const uint8_t* key, uint8_t* record) override;
  // |props| (may be nil) zero-filled: 0.
  TqbResult GetRecProps(RECProps* props) override;
  // DbiInsertRecord: 0x0805 (13 bytes + the record: the server id, the
  // record length, the bookmark size, the lock byte); last error 0x2501
  // while it builds; state 1 on success. A nil record: 0x2702, nothing
  // sent.
  TqbResult InsertRecord(DBILockType lock, const uint8_t* record) override;
  // DbiModifyRecord: 0x0806 (13 bytes + the record: the server id, the
  // record length, the bookmark size, the release-lock byte); last error
  // 0x2501 while it builds; the state stays. A nil record: 0x2702, nothing
  // sent.
  TqbResult ModifyRecord(const uint8_t* record, bool release_lock) override;
  // 0x0804 (8 bytes: the server id, the record length, 0 when |record| is
  // nil); the reply's record (the one that now stands at the position) into
  // |record|; state 4 on success.
  TqbResult DeleteRecord(uint8_t* record) override;

  // ---- Locks ----

  // DbiRelRecordLock: 0x0803 (5 bytes: the server id, the all byte).
  TqbResult RelRecordLock(bool all) override;
  // DbiAcqTableLock: 0x0510 (5 bytes: the server id, the lock byte).
  TqbResult AcqTableLock(DBILockType lock) override;
  // DbiRelTableLock: 0x0511 (6 bytes: the server id, the all byte, the lock
  // byte).
  TqbResult RelTableLock(bool all, DBILockType lock) override;
  // DbiIsTableLocked: 0x0512 (5 bytes: the server id, the lock byte); on
  // success |locks| := 1 when the reply's byte is not 0, else 0 (left as it
  // was on failure).
  TqbResult IsTableLocked(DBILockType lock, uint16_t& locks) override;

  // ---- Field values ----

  // The value of |item|'s field in |record| into |destination| (a value
  // buffer: max(iLen, 8) bytes). |blank| := the field's null bit; a null
  // field answers 0 with |destination| zero-filled over qbBdeBlankLength
  // (iFldType, iLen). Otherwise qbEngineToBdeValue: converted: 0; a blank
  // value: |blank| set, zero-filled likewise, 0; a type without a
  // conversion: |blank| set, zero-filled, 0x3001. A nil record or item:
  // 0x2702; a nil destination reports only |blank|.
  TqbResult GetField(const TFieldCacheItem* item, const uint8_t* record, void* destination,
                     bool& blank) override;
  // |source| (a value buffer; nil: blank) into |item|'s field of |record|
  // through qbBdeToEngineValue. Converted: the field's null bit cleared
  // (kept as it was for a BLOB field, 18 to 24, whose bytes the write left
  // unchanged: a value never writes a BLOB number): 0. A value the field
  // cannot hold: 0x2723, the field unchanged. A blank value: the field's
  // bytes zero-filled and its null bit set: 0; a type without a conversion:
  // the same, 0x3001. A nil record or item: 0x2702.
  TqbResult PutField(const TFieldCacheItem* item, uint8_t* record, const void* source) override;

  // ---- BLOB fields ----
  //
  // Every call takes the caller's record and a field number (from 1): a nil
  // record answers 0x2702, a number that names no field 0x2701, a field
  // that is neither a BLOB field nor a text memo 0x2710; nothing is sent
  // then. A BLOB field that is not null but holds number 0 answers 0x272E.
  // Lengths and offsets are the caller's 32-bit counts. Next, for every
  // kind of field, a place beyond the largest BLOB the engine keeps
  // (kqbBlobLargestPlace, 16 MiB) answers 0x272D, nothing made or sent: a
  // read's offset, a write's end (offset + length), a truncation's length;
  // so does a read of 2^31 bytes or more. Then a read whose length and
  // request head pass the largest message (2^31 - 1 bytes) answers 0x2702
  // before anything is made or sent.

  // The BLOB number and null flag of BLOB field |field| of |record|: 0 when
  // the field is null or the number is not 0, else 0x272E. Not stored.
  TqbResult GetBlobNumber(const uint8_t* record, uint16_t field, uint32_t& number, bool& null);
  // As GetBlobNumber for a field that is not null; a null one gets a new
  // BLOB (0x0600, 4 bytes: the server id; the reply's 4 bytes are its
  // number), whose number is written into |record| at once (the field no
  // longer null). The request's result; not stored.
  TqbResult GetOrCreateBlob(uint8_t* record, uint16_t field, uint32_t& number);
  // DbiOpenBlob: 0; nothing sent, nothing kept.
  TqbResult OpenBlob(uint8_t* record, uint16_t field, DBIOpenMode mode) override;
  // DbiGetBlobSize: |size| := 0; a null field: 0. A BLOB: 0x0603 (8 bytes:
  // the server id, the number); the reply's 4 bytes are the size (a
  // negative one: 0x2C07). A text memo: its text's length.
  TqbResult GetBlobSize(uint8_t* record, uint16_t field, uint32_t& size) override;
  // DbiGetBlob: |read| := 0; a null field: 0. A BLOB: 0x0602 (16 bytes: the
  // server id, the number, |offset|, |length|); last error 0x2501 while it
  // builds; the reply (the count read, 4 bytes, then the data) into a
  // buffer of |length| + 4 bytes (at most the largest reply the server
  // makes); on success |read| := the count and that many bytes go to
  // |destination|; a reply that is longer than that buffer, has no count,
  // or whose count is negative or beyond |length| or the bytes that came:
  // 0x2C07, nothing copied. A text
  // memo: the text's bytes from |offset| (none at or beyond its end). A nil
  // destination for a length above 0: 0x2702.
  TqbResult GetBlob(uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                    uint8_t* destination, uint32_t& read) override;
  // DbiPutBlob: a BLOB: GetOrCreateBlob, then 0x0605 (16 bytes + |length|:
  // the server id, the number, |offset|, |length|, the data); last error
  // 0x2501 while it builds. A text memo: the bytes are written into the
  // text at |offset| (not beyond the text's end), within its n - 1
  // characters (else 0x270E), a 0 byte behind them when they end the text,
  // and the field is no longer null. A nil source for a length above 0:
  // 0x2702.
  TqbResult PutBlob(uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                    const uint8_t* source) override;
  // DbiTruncateBlob: a null field: 0 for |length| 0, else 0x270E. A BLOB:
  // 0x0604 (12 bytes: the server id, the number, |length|). A text memo: cut
  // to |length| characters: beyond its n - 1 characters 0x270E, beyond its
  // text's length 0x272D (as the server answers for a BLOB).
  TqbResult TruncateBlob(uint8_t* record, uint16_t field, uint32_t length) override;
  // DbiFreeBlob: a null field or a text memo: 0, nothing sent. A BLOB:
  // 0x0606 (8 bytes: the server id, the number); when the server answers
  // 0x3302 (it freed the BLOB, which was empty), the field is made null in
  // |record| and the record is modified at once, its lock kept
  // (ModifyRecord): that is the result.
  TqbResult FreeBlob(uint8_t* record, uint16_t field) override;

 protected:
  // Closes the cursor on the server when one is open, then the base
  // cursor's teardown.
  void Teardown() noexcept override;

  // ---- The request frame ----

  // |request| with code |code| through Request; the reply's data goes into
  // |reply| (at most its size; nothing when empty). Answers the request's
  // result; stores nothing.
  TqbResult Exchange(uint32_t code, std::span<const uint8_t> request,
                     std::span<uint8_t> reply = {});
  // Exchange for a reply of fixed size |reply|.size(): a shorter reply to a
  // request answered 0 answers 0x2C07.
  TqbResult ExchangeFixed(uint32_t code, std::span<const uint8_t> request,
                          std::span<uint8_t> reply);
  // The record length of every record request (fields and null bitmap).
  uint32_t RecordLength() const;
  // The key length of the current index; 0 while the dictionary lacks it.
  uint32_t CurrentKeyLength() const;
  uint8_t* MutableKeyBuffer() { return key_.data(); }
  void SetServerCursorId(uint32_t id) { server_id_ = id; }
  // The current index := |index_id| (a number of the dictionary).
  void SetIndexId(uint16_t index_id) { index_id_ = index_id; }

 private:
  // Reads the open reply |reply| (cursor id, dictionary, index number);
  // false when it does not read, with the cursor id read so far (or -1) in
  // |cursor_id|.
  bool ReadOpenReply(platform::MemoryStream& reply, uint32_t& cursor_id);
  // Replaces the dictionary by the server's (forced); a stream that does not
  // read leaves it as it was. Answers the fetch's result.
  TqbResult RefreshDictionary();

  // The record fetch |code| (0x0800-0x0802) with |lock| into |record| (nil:
  // record length and bookmark size 0, nothing kept). Stores nothing.
  TqbResult Fetch(uint32_t code, DBILockType lock, uint8_t* record);
  // GetRecord in states 1 and 4, into |record| (not nil).
  TqbResult ReadCurrent(DBILockType lock, uint8_t* record, RECProps* props);
  // The record change |code| (0x0805, 0x0806) of |record| with the byte
  // |flag| at offset 12. Stores nothing.
  TqbResult Change(uint32_t code, const uint8_t* record, uint8_t flag);
  // How the BLOB calls serve field |field| (from 1) of |record|.
  enum class BlobField { kBlob, kTextMemo };
  // 0 and the kind of field |field|; else 0x2702, 0x2701 or 0x2710 (see the
  // BLOB calls). Stores nothing.
  TqbResult BlobFieldOf(const uint8_t* record, uint16_t field, BlobField& kind) const;
  // The length of the text of text memo |field| of |record| (0 when null).
  uint32_t TextMemoLength(const uint8_t* record, uint16_t field) const;

  TQBClientDatabase& database_;
  uint16_t index_id_;
  uint32_t server_id_ = kqbNoServerId;
  TqbDataDictionary dictionary_{kqbClientDictBlockSize};
  std::array<uint8_t, kqbClientKeyBufferSize> key_{};
};

// The client cursor that |cursor| is, or nil.
TQBClientTable* qbAsClientTable(TBaseTable* cursor);

// Asks the server to add index |desc| to |cursor|'s table and to build it
// (0x0519, 219 bytes: the database's server id, the cursor's server id, an
// empty table name, the descriptor's 179 bytes); the reply's 4 bytes are the
// rebuild id, into |rebuild_id|. A cursor that is no client cursor (nil
// too): 0x2706, nothing sent. The result is stored as the cursor's last
// error.
TqbResult qbAddIndexRequest(TBaseTable* cursor, const TqbIndexDescRec& desc, uint32_t& rebuild_id);

// The progress of rebuild |rebuild_id| of |session|'s client into |status|
// (0x0303, sent through the session; the reply is the 32-byte record and a
// found byte). Found: |status| is the record and |finished| its finished
// flag. Not found, or id -1 (nothing sent then): |finished| true and
// |status| 32 zeros with the finished flag set. A failed request: |finished|
// false, |status| zeros. Answers the request's result (0 for id -1). A nil
// session: 0x2706; a session that is no TQBClientSession raises
// EqbClientException 776.
TqbResult qbGetRebuildStatus(TBaseSession* session, uint32_t rebuild_id, bool& finished,
                             TqbRebuildStatusBytes& status);

#endif  // QB_CLIENT_CLIENT_TABLE_H_
