// The fixture of the client cursor's tests: a connected session, a database
// on the scratch folder, the "cards" table (CardsDesc,
// tests/client/client_server_fixture.h) and recording client cursors
// (tests/client/recording_client_table.h) opened on it.
#ifndef QB_TESTS_CLIENT_CLIENT_TABLE_FIXTURE_H_
#define QB_TESTS_CLIENT_CLIENT_TABLE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "client/client_database.h"
#include "client/client_session.h"
#include "client/client_table.h"
#include "platform/byte_order.h"
#include "tests/client/client_server_fixture.h"
#include "tests/client/recording_client_table.h"

namespace qbtest {

class ClientTableTest : public ClientServerTest {
 protected:
  void SetUp() override {
    env_.cursor_makers = RecordingClientTable::Makers();
    session_ = NewSession();
    ASSERT_TRUE(session_->IsConnected());
    db_ = OpenScratchDatabase(*session_);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { FreeSession(session_); }

  // db_ := a database opened on a new folder |name| of the scratch folder
  // (which holds the server's own files besides the tests' tables).
  void UseDatabaseOn(const std::string& name) {
    const std::filesystem::path folder = folder_.path() / name;
    std::filesystem::create_directory(folder);
    TBaseDatabase* opened = nullptr;
    ASSERT_EQ(session_->OpenDatabase(folder.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr,
                                     0, nullptr, nullptr, opened),
              kqbResSuccess);
    db_ = dynamic_cast<TQBClientDatabase*>(opened);
    ASSERT_NE(db_, nullptr);
  }
  void CreateCards(const char* name = "cards.qbd") {
    CardsDesc cards;
    std::snprintf(cards.table.szTblName, sizeof cards.table.szTblName, "%s", name);
    ASSERT_EQ(db_->CreateTable(false, cards.table), kqbResSuccess);
  }
  // A recording cursor opened through the database (nil when refused).
  RecordingClientTable* Open(const char* name = "cards", DBIShareMode share_mode = dbiOPENSHARED,
                             DBIOpenMode open_mode = dbiREADWRITE,
                             const char* index_name = nullptr) {
    TBaseTable* cursor = nullptr;
    db_->OpenTable(name, nullptr, index_name, nullptr, 0, open_mode, share_mode, xltFIELD, false,
                   nullptr, cursor);
    auto* opened = dynamic_cast<RecordingClientTable*>(cursor);
    if (opened != nullptr) opened->Forget();
    return opened;
  }
  // Cards with Ids 1..|count| and the notes given (else "n"), inserted
  // through |cursor|.
  void InsertCards(RecordingClientTable& cursor, int32_t count,
                   const std::vector<std::string>& notes = {}) {
    for (int32_t id = 1; id <= count; ++id) {
      const std::string note = static_cast<size_t>(id) <= notes.size() ? notes[id - 1] : "n";
      ASSERT_EQ(InsertCard(*db_, cursor, id, note), kqbResSuccess);
    }
    cursor.Forget();
  }
  // The Id of |record|.
  static int32_t IdOf(const std::vector<uint8_t>& record) {
    return platform::LoadI32LE(record.data());
  }
  // A record buffer of |cursor|'s table.
  static std::vector<uint8_t> RecordOf(TQBClientTable& cursor) {
    return std::vector<uint8_t>(cursor.GetRecordSize());
  }
  // A copy of |value|: a member of a packed BDE record is compared through
  // it, never bound by reference.
  template <class T>
  static T Value(T value) {
    return value;
  }
  template <class T>
  static void FreeCursor(T*& cursor) {
    TGraniteObject::Free(cursor);
    cursor = nullptr;
  }

  TQBClientSession* session_ = nullptr;
  TQBClientDatabase* db_ = nullptr;
};

}  // namespace qbtest

#endif  // QB_TESTS_CLIENT_CLIENT_TABLE_FIXTURE_H_
