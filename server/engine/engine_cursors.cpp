// The engine's cursor operations: thin locked frames around the server
// cursor (look it up, refuse what needs an index on index 0, call it), and
// closing, where a table whose last cursor goes is freed.
#include "server/engine/server_engine.h"

// Callers name a cursor by id, and each operation does its work in a lambda that gets the cursor
// found for that id, so no cursor pointer is kept from one call to the next. Outcomes travel back
// as result codes, while values go through reference parameters that are preset before the
// look-up. CursorClose ends the life of an id, and the rebuild code also calls it from inside its
// own Run frames, so it has to work when nested. CursorSwitchToIndex does its own look-up inside
// Run because it first settles which index is meant.
TqbResult TqbServerEngine::CursorClose(uint32_t cursor_id) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    // Leave-all-lists: the cursor leaves the table's, the database's and the
    // engine's lists and releases its record locks.
    delete cursor;
    // Must follow the delete: until the cursor has left the table's list, the table still counts
    // as used.
    tables_->FreeUnused();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::CursorSetToBegin(uint32_t cursor_id) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    cursor->SetToBegin();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::CursorSetToEnd(uint32_t cursor_id) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    cursor->SetToEnd();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::CursorClone(uint32_t cursor_id, int32_t open_mode,
                                       uint32_t& new_cursor_id) {
  // Cleared outside the frame, so a failed look-up also leaves 0 and not the caller's old value.
  new_cursor_id = 0;
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    // Read-write only when the source is: Clone sees to that.
    TqbSrCursor* clone = cursor->Clone(open_mode == kqbOpenReadWrite);
    // Until Insert accepts the clone, this function owns it, so both a refusal and an exception
    // must delete it here.
    try {
      if (!cursors_->Insert(clone)) {
        delete clone;
        return kqbResInvalidHandle;
      }
    } catch (...) {
      delete clone;
      throw;
    }
    // Set only after the insertion, so the caller never receives the id of a deleted clone.
    new_cursor_id = clone->Id();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::CursorCompareBookmarks(uint32_t cursor_id,
                                                  std::span<const uint8_t> bookmark1,
                                                  std::span<const uint8_t> bookmark2,
                                                  int32_t& comparison) {
  // A failed look-up leaves 0 too, so the comparison counts only together with a success code.
  comparison = 0;
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    return cursor->CompareBookmarks(bookmark1, bookmark2, comparison);
  });
}

TqbResult TqbServerEngine::CursorGetBookmark(uint32_t cursor_id, std::span<uint8_t> buffer) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    return cursor->GetBookmark(buffer);
  });
}

TqbResult TqbServerEngine::CursorResetRange(uint32_t cursor_id) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    // Index 0 is keyed by the record reference (see AddKey in the rebuild workers), not by field
    // values, so it has no field range to reset.
    if (cursor->IndexNumber() == 0) return kqbResNoAssociatedIndex;
    cursor->ResetRange();
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::CursorSetRange(uint32_t cursor_id, bool direct_key,
                                          int32_t start_field_count, int32_t start_partial_length,
                                          std::span<const uint8_t> start_key, bool start_inclusive,
                                          int32_t end_field_count, int32_t end_partial_length,
                                          std::span<const uint8_t> end_key, bool end_inclusive) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    if (cursor->IndexNumber() == 0) return kqbResNoAssociatedIndex;
    return cursor->SetRange(direct_key, start_field_count, start_partial_length, start_key,
                            start_inclusive, end_field_count, end_partial_length, end_key,
                            end_inclusive);
  });
}

TqbResult TqbServerEngine::CursorSetToBookmark(uint32_t cursor_id,
                                               std::span<const uint8_t> bookmark) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    return cursor->SetToBookmark(bookmark);
  });
}

TqbResult TqbServerEngine::CursorSetToCursor(uint32_t cursor_id, uint32_t source_cursor_id) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    TqbSrCursor* source = nullptr;
    // Looked up inside the first cursor's frame, so an unknown source id returns before the target
    // cursor is touched.
    if (const TqbResult result = LookupCursor(source_cursor_id, source);
        result != kqbResSuccess) {
      return result;
    }
    return cursor->SetToCursor(*source);
  });
}

TqbResult TqbServerEngine::CursorSetToKey(uint32_t cursor_id, int32_t action, bool direct_key,
                                          int32_t field_count, int32_t partial_length,
                                          std::span<const uint8_t> key_data) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    if (cursor->IndexNumber() == 0) return kqbResNoAssociatedIndex;
    // The order differs from this method's own parameters: partial_length comes before
    // field_count. Both are int32_t, so swapping them would still compile.
    return cursor->SetToKey(action, direct_key, key_data, partial_length, field_count);
  });
}

TqbResult TqbServerEngine::CursorSwitchToIndex(uint32_t cursor_id, std::string_view index_name,
                                               int32_t index_number, bool keep_position) {
  return Run([&]() -> TqbResult {
    // A longer name is cut, not refused: 40 characters are searched by their first 31.
    const std::string_view name = index_name.substr(0, 31);
    TqbSrCursor* cursor = nullptr;
    if (const TqbResult result = LookupCursor(cursor_id, cursor); result != kqbResSuccess) {
      return result;
    }
    const TqbServerDataDict& dictionary = cursor->Table().Dictionary();
    // A name wins over the number, which is then ignored; only an empty name lets index_number
    // decide.
    const int32_t index = name.empty() ? index_number : dictionary.FindIndexNumber(name);
    // One check covers both ways of choosing: with an IndexCount of 3, indexes 0 to 2 pass, while
    // -1 and 3 are refused.
    if (index < 0 || index >= dictionary.IndexCount()) return kqbResNoSuchIndex;
    // The index in use already: position and range stay.
    if (index == cursor->IndexNumber()) return kqbResSuccess;
    // keep_position matters only for a real change of index; passing false for the current index
    // does not reset the position.
    return cursor->SwitchToIndex(index, keep_position);
  });
}

TqbResult TqbServerEngine::CursorResetIndex(uint32_t cursor_id) {
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    cursor->ResetIndex();
    return kqbResSuccess;
  });
}
