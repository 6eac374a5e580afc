// A stand-in for the client's table cursor, for the tests of the client
// database until the client cursor itself is there: it opens and closes a
// real cursor on the server through its database's request road (0x0500,
// 0x0702), keeps the dictionary of the open reply, describes fields from it
// and can be made to fail one field description or the switch to an index.
// Its makers plug it into the database (TqbClientCursorMakers).
#ifndef QB_TESTS_CLIENT_FAKE_CLIENT_CURSOR_H_
#define QB_TESTS_CLIENT_FAKE_CLIENT_CURSOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/client_database.h"

namespace qbtest {

class FakeClientCursor : public TqbClientCursor {
 public:
  FakeClientCursor(TqbCreateKey key, TQBClientDatabase& database, DBIOpenMode open_mode,
                   DBIShareMode share_mode, uint16_t index_id, const char* table_name);
  ~FakeClientCursor() override;

  uint32_t ServerCursorId() const override { return server_id_; }
  TqbDataDictionary& Dictionary() override { return dictionary_; }

  // 0x0500 with the table's base name, the index id and the modes; the reply
  // stream's cursor id, dictionary and index id are kept; state 0 and the
  // full name := the table name.
  TqbResult Open() override;
  // 0x0702 when open; state 5.
  TqbResult Close() override;
  // The field's descriptor from the dictionary; the field numbered
  // |fail_field| answers 0x2702.
  TqbResult GetNativeDesc(uint16_t number, uint16_t& engine_length, uint16_t& engine_type,
                          FLDDesc& desc) override;
  // |switch_result|; the name asked for is noted.
  TqbResult SwitchToIndex(const char* index_name, const char* tag_name, uint16_t index_id,
                          bool current_record) override;

  // Process-wide knobs and records of the fakes.
  static inline int live = 0;             // objects alive
  static inline uint16_t fail_field = 0;  // 0: none fails
  static inline TqbResult switch_result = kqbResSuccess;
  static inline std::vector<std::string> switched_to;
  static inline std::vector<TqbResult> close_results;  // of the closes that sent
  static void ResetKnobs();

  // Makers that make fakes for every table the database opens.
  static TqbClientCursorMakers Makers();

 protected:
  // Closes the cursor on the server (as the client cursor does when freed).
  void Teardown() noexcept override;

 private:
  TQBClientDatabase& database_;
  uint16_t index_id_;
  uint32_t server_id_ = kqbNoServerId;
  TqbDataDictionary dictionary_{kqbClientDictBlockSize};
};

}  // namespace qbtest

#endif  // QB_TESTS_CLIENT_FAKE_CLIENT_CURSOR_H_
