// A database over tables kept in memory, for the tests of everything built on
// the base database (its cursor-based table operations, sessions, the entry
// points).
//
// TFakeDatabase replaces exactly the operations that the base database leaves
// to a descendant, the way the client database does:
//   - OpenTable makes a TFakeTableCursor (a TFakeCursor) on one of its tables,
//     listed in the database's cursors, and hands it back in every case, also
//     after a failure (then closed), as the client database does. The cursor
//     is opened on the index named by the index name, else by the index id
//     (0: no key, the rows in the order added); an index the table lacks
//     answers 0x270D, a table it lacks 0x2728;
//   - OpenTableList hands out a TFakeListCursor of TBLBaseDesc rows, one per
//     table; OpenFieldList one of FLDDesc rows of a table's fields;
//   - every OpenTable call is recorded; OpenTable, the table list's open and
//     its fetches can be made to answer a code, at once or after a number of
//     successful calls.
// A table keeps its rows and indexes between the cursors opened on it: a
// cursor's AddIndex and DeleteIndex change the table's indexes (the index a
// cursor is ordered by cannot be deleted: 0x2733, as the server answers), and
// a cursor writes its rows back to the table when it is freed. Each table also
// names faults that every cursor opened on it gets (TFakeCursor::Fail, and
// "AddIndex" and "DeleteIndex" of the table cursor).
#ifndef QB_TESTS_CLIENT_FAKE_DATABASE_H_
#define QB_TESTS_CLIENT_FAKE_DATABASE_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/base_database.h"
#include "tests/client/fake_cursor.h"

// An index of a fake table; ids count from 1.
struct TFakeIndex {
  std::string name;
  uint16_t id;
  std::vector<uint16_t> fields;
};

// A table of the fake database.
struct TFakeTable {
  std::string name;
  std::vector<TFakeField> fields;
  std::vector<std::vector<uint8_t>> rows;  // records of the fake cursor's layout
  std::vector<TFakeIndex> indexes;
  std::map<std::string, TqbResult> cursor_faults;  // operation -> code, for every cursor
};

// One OpenTable call.
struct TFakeOpen {
  std::string table;
  std::string index_name;
  uint16_t index_id;
  DBIOpenMode open_mode;
  DBIShareMode share_mode;
};

// The cursor that TFakeDatabase::OpenTable hands out.
class TFakeTableCursor : public TFakeCursor {
 public:
  // A cursor on |table| (nil: a table the database lacks; no fields).
  TFakeTableCursor(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection,
                   const char* table_name, TFakeTable* table, TFakeCursorOptions options);

  // The table's fault "AddIndex" when it has one; else an index of that name
  // or id already there: 0x272B; else the index joins the table: 0.
  TqbResult AddIndex(const IDXDesc& desc) override;
  // The table's fault "DeleteIndex"; the index the cursor is ordered by
  // (its name or id): 0x2733; none of that name (else id): 0x270D; else the
  // index leaves the table: 0.
  TqbResult DeleteIndex(const char* index_name, const char* tag_name, uint16_t index_id) override;

  // Takes the table's rows (the table must exist); from then on the cursor
  // writes its rows back when it is freed.
  void LoadRows();

 protected:
  // Writes the rows back to the table once LoadRows has run.
  void Teardown() noexcept override;

 private:
  TFakeTable* table_;
  bool loaded_ = false;
};

// A list cursor over fixed-size rows kept in memory.
class TFakeListCursor : public TBaseTable {
 public:
  TFakeListCursor(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection,
                  const char* name, uint32_t record_size, std::vector<std::vector<uint8_t>> rows);

  // Open answers |code|; every fetch after |after| more successful ones
  // answers |code|.
  void FailOpen(TqbResult code) { open_fault_ = code; }
  void FailFetch(TqbResult code, int after = 0);
  int Fetches() const { return fetches_; }

  uint32_t GetRecordSize() const override { return record_size_; }
  // State 0 and the first row next: 0 (or the open fault).
  TqbResult Open() override;
  // The next row into |record| (GetRecordSize() bytes): 0; no row left:
  // 0x2202; a nil record: 0x2702.
  TqbResult GetNextRecord(DBILockType lock, uint8_t* record, RECProps* props) override;

 private:
  uint32_t record_size_;
  std::vector<std::vector<uint8_t>> rows_;
  size_t next_ = 0;
  int fetches_ = 0;
  TqbResult open_fault_ = kqbResSuccess;
  TqbResult fetch_fault_ = kqbResSuccess;
  int fetch_fault_after_ = 0;
};

class TFakeDatabase : public TBaseDatabase {
 public:
  TFakeDatabase(TqbCreateKey key, TBapiListItem* session, TGraniteCollection* collection,
                const DBDesc* desc = nullptr, const char* password = nullptr,
                uint16_t option_count = 0, const FLDDesc* option_descs = nullptr,
                const uint8_t* option_values = nullptr);

  // Adds a table (no rows, no indexes) and answers it; its address is
  // stable.
  TFakeTable& AddTable(const std::string& name, std::vector<TFakeField> fields);
  // A table of qbFakeKeyedFields() with one row per key (SMALL the key / 10,
  // NAME null) and the index "BYKEY" (id 1) over KEY.
  TFakeTable& AddKeyedTable(const std::string& name, const std::vector<int32_t>& keys);
  // The table named |name| (a-z folded as A-Z), or nil.
  TFakeTable* FindTable(std::string_view name);

  // OpenTable answers |code| after |after| more successful opens (the cursor
  // is handed back closed).
  void FailOpen(TqbResult code, int after = 0);
  // The table list's Open answers |code|; its fetches answer |code| after
  // |after| rows.
  void FailTableListOpen(TqbResult code) { list_open_fault_ = code; }
  void FailTableListFetch(TqbResult code, int after = 0);
  const std::vector<TFakeOpen>& Opens() const { return opens_; }
  // The number of table lists opened.
  int TableLists() const { return table_lists_; }

  TqbResult OpenTable(const char* table_name, const char* driver_type, const char* index_name,
                      const char* tag_name, uint16_t index_id, DBIOpenMode open_mode,
                      DBIShareMode share_mode, XLTMode translate, bool unidirectional,
                      const void* options, TBaseTable*& cursor) override;
  // |extended|, |system| and |wildcard| are not looked at: every table.
  TqbResult OpenTableList(bool extended, bool system, const char* wildcard,
                          TBaseTable*& cursor) override;
  TqbResult OpenFieldList(const char* table_name, const char* driver_type, bool physical_types,
                          TBaseTable*& cursor) override;

 private:
  std::deque<TFakeTable> tables_;
  std::vector<TFakeOpen> opens_;
  TqbResult open_fault_ = kqbResSuccess;
  int open_fault_after_ = 0;
  TqbResult list_open_fault_ = kqbResSuccess;
  TqbResult list_fetch_fault_ = kqbResSuccess;
  int list_fetch_fault_after_ = 0;
  int table_lists_ = 0;
};

#endif  // QB_TESTS_CLIENT_FAKE_DATABASE_H_
