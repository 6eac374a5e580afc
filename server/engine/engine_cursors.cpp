// The engine's cursor operations: thin locked frames around the server
// cursor (look it up, refuse what needs an index on index 0, call it), and
// closing, where a table whose last cursor goes is freed.
#include "server/engine/server_engine.h"

TqbResult TqbServerEngine::CursorClose(uint32_t cursor_id) {
  return Run([&]() -> TqbResult {
    TqbSrCursor* cursor = nullptr;
    if (const TqbResult result = LookupCursor(cursor_id, cursor); result != kqbResSuccess) {
      return result;
    }
    // Leave-all-lists: the cursor leaves the table's, the database's and the
    // engine's lists and releases its record locks.
    delete cursor;
    tables_->FreeUnused();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::CursorSetToBegin(uint32_t cursor_id) {
  return Run([&]() -> TqbResult {
    TqbSrCursor* cursor = nullptr;
    if (const TqbResult result = LookupCursor(cursor_id, cursor); result != kqbResSuccess) {
      return result;
    }
    cursor->SetToBegin();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::CursorSetToEnd(uint32_t cursor_id) {
  return Run([&]() -> TqbResult {
    TqbSrCursor* cursor = nullptr;
    if (const TqbResult result = LookupCursor(cursor_id, cursor); result != kqbResSuccess) {
      return result;
    }
    cursor->SetToEnd();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::CursorResetIndex(uint32_t cursor_id) {
  return Run([&]() -> TqbResult {
    TqbSrCursor* cursor = nullptr;
    if (const TqbResult result = LookupCursor(cursor_id, cursor); result != kqbResSuccess) {
      return result;
    }
    cursor->ResetIndex();
    return kqbResSuccess;
  });
}
