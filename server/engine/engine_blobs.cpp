// The engine's BLOB operations: create, attach an outside file, write,
// truncate, delete, free, measure, read and copy the BLOBs of a table
// through one of its cursors. A truncation to the length a data BLOB has
// already changes nothing (no page is made dirty).
//
// A BLOB lives in the table's BLOB file: the file that the table's
// dictionary names as its BLOB file, else file 0 (blob_storage.h). Every
// change passes the cursor's update check without a record and runs in a
// transaction of its own when the client runs none (RunChange); FreeBLOB's
// 13058 ("BLOB has been modified": the slot was freed) commits like 0.
// Measuring and reading take part in no transaction and change nothing.
//
// File BLOBs. A new file BLOB's name is checked by the storage
// (QBTblAddFileBLOB): relative, inside the table's folder, 1..255
// characters; anything else is refused (general message 114).
//
// Copying. CopyBLOB serves the rebuild workers: a data BLOB is copied
// through the caller's buffer chunk by chunk with ReadBLOB and WriteBLOB; a
// file BLOB gives the target a file BLOB naming the same file when both
// tables share a folder (the name is relative to it), and a copy of the
// file's contents otherwise. A zero-sized buffer is refused, and a read
// that yields nothing before the length is reached ends the copy with
// "General BLOB error." instead of looping.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "server/engine/server_engine.h"
#include "server/storage/blob_storage.h"

namespace {

// The BLOB file of |cursor|'s table; server message 0 when the table has
// not got that file open.
TqbFileInfo* BLOBFileOf(const TqbSrCursor& cursor) {
  const TqbSrTable& table = cursor.Table();
  TqbFileInfo* file = table.FileInfo(table.Dictionary().BlobFileNumber());
  if (file == nullptr) qbRaiseFormatted<EqbServerException>(qbServerStringTable(), 0, {});
  return file;
}

// A caller's byte count as the storage's 32-bit count; a count beyond that
// is passed as the largest, which the storage refuses (general 114).
int32_t StorageCount(size_t count) {
  return static_cast<int32_t>(
      std::min<size_t>(count, static_cast<size_t>(std::numeric_limits<int32_t>::max())));
}

}  // namespace

TqbResult TqbServerEngine::CreateBLOB(uint32_t cursor_id, uint32_t& blob_number) {
  blob_number = 0;
  uint32_t made = 0;
  const TqbResult result = RunChange(cursor_id, false, [&](TqbSrCursor& cursor) -> TqbResult {
    made = QBTblAddBLOB(BLOBFileOf(cursor));
    return kqbResSuccess;
  });
  // A number is handed out only when it is durable (or inside the client's
  // transaction): a refused commit leaves none.
  if (result == kqbResSuccess) blob_number = made;
  return result;
}

TqbResult TqbServerEngine::AddFileBLOB(uint32_t cursor_id, std::string_view file_name,
                                       uint32_t& blob_number) {
  blob_number = 0;
  uint32_t made = 0;
  const TqbResult result = RunChange(cursor_id, false, [&](TqbSrCursor& cursor) -> TqbResult {
    made = QBTblAddFileBLOB(BLOBFileOf(cursor), file_name);
    return kqbResSuccess;
  });
  // A number is handed out only when it is durable (or inside the client's
  // transaction): a refused commit leaves none.
  if (result == kqbResSuccess) blob_number = made;
  return result;
}

TqbResult TqbServerEngine::WriteBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t offset,
                                     std::span<const uint8_t> data) {
  return RunChange(cursor_id, false, [&](TqbSrCursor& cursor) -> TqbResult {
    QBTblWriteBLOB(BLOBFileOf(cursor), blob_number, offset, data.data(), StorageCount(data.size()));
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::TruncateBLOB(uint32_t cursor_id, uint32_t blob_number,
                                        int32_t length) {
  return RunChange(cursor_id, false, [&](TqbSrCursor& cursor) -> TqbResult {
    TqbFileInfo* file = BLOBFileOf(cursor);
    // A data BLOB that has the length already keeps it untouched: its pages
    // are not made dirty, and the commit writes nothing. (A file BLOB's
    // truncation makes it an empty data BLOB, whatever its length.)
    std::string file_name;
    if (length >= 0 && !QBTblIsFileBLOB(file, blob_number, file_name)) {
      uint16_t result = 0;
      const int64_t current = QBTblGetBLOBLength(file, blob_number, result);
      if (result == 0 && current == length) return kqbResSuccess;
    }
    QBTblTruncateBLOB(file, blob_number, length);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::DeleteBLOB(uint32_t cursor_id, uint32_t blob_number) {
  return RunChange(cursor_id, false, [&](TqbSrCursor& cursor) -> TqbResult {
    QBTblDeleteBLOB(BLOBFileOf(cursor), blob_number);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::FreeBLOB(uint32_t cursor_id, uint32_t blob_number) {
  return RunChange(
      cursor_id, false,
      [&](TqbSrCursor& cursor) -> TqbResult {
        return QBTblFreeBLOB(BLOBFileOf(cursor), blob_number) ? kqbResBLOBModified
                                                               : kqbResSuccess;
      },
      kqbResBLOBModified);
}

TqbResult TqbServerEngine::GetBLOBLength(uint32_t cursor_id, uint32_t blob_number,
                                         int32_t& length) {
  length = 0;
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    uint16_t result = 0;
    const int64_t bytes = QBTblGetBLOBLength(BLOBFileOf(*cursor), blob_number, result);
    if (result != 0) return result;
    // A file BLOB's file may be larger than a 32-bit length can tell.
    if (bytes < 0 || bytes > std::numeric_limits<int32_t>::max()) return kqbResInvalidBLOBLength;
    length = static_cast<int32_t>(bytes);
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::ReadBLOB(uint32_t cursor_id, uint32_t blob_number, int32_t offset,
                                    std::span<uint8_t> buffer, int32_t& bytes_read) {
  bytes_read = 0;
  return RunOnCursor(cursor_id, [&](TqbSrCursor* cursor) -> TqbResult {
    uint16_t result = 0;
    int32_t read = 0;
    QBTblReadBLOB(BLOBFileOf(*cursor), blob_number, offset, StorageCount(buffer.size()),
                  buffer.data(), read, result);
    if (result != 0) return result;
    bytes_read = read;
    return kqbResSuccess;
  });
}

TqbResult TqbServerEngine::CopyBLOB(uint32_t source_cursor_id, uint32_t target_cursor_id,
                                    std::span<uint8_t> buffer, uint32_t& target_blob_number,
                                    uint32_t source_blob_number) {
  return Run([&]() -> TqbResult {
    TqbSrCursor* source = nullptr;
    if (const TqbResult result = LookupCursor(source_cursor_id, source); result != kqbResSuccess) {
      return result;
    }
    TqbSrCursor* target = nullptr;
    if (const TqbResult result = LookupCursor(target_cursor_id, target); result != kqbResSuccess) {
      return result;
    }
    if (buffer.empty()) return kqbResInvalidParameter;

    std::string file_name;
    if (QBTblIsFileBLOB(BLOBFileOf(*source), source_blob_number, file_name) &&
        source->Table().FolderId() == target->Table().FolderId()) {
      // The target names the same file. The BLOB the caller made for the
      // copy is freed when it is still empty, so that no slot is lost.
      const uint32_t placeholder = target_blob_number;
      uint32_t made = 0;
      if (const TqbResult result = AddFileBLOB(target_cursor_id, file_name, made);
          result != kqbResSuccess) {
        return result;
      }
      target_blob_number = made;
      if (placeholder != 0 && placeholder != made) {
        const TqbResult freed = FreeBLOB(target_cursor_id, placeholder);
        if (freed != kqbResSuccess && freed != kqbResBLOBModified) return freed;
      }
      return kqbResSuccess;
    }

    int32_t length = 0;
    if (const TqbResult result = GetBLOBLength(source_cursor_id, source_blob_number, length);
        result != kqbResSuccess) {
      return result;
    }
    const size_t chunk = std::min(buffer.size(), static_cast<size_t>(length));
    int32_t offset = 0;
    while (offset < length) {
      int32_t read = 0;
      if (const TqbResult result =
              ReadBLOB(source_cursor_id, source_blob_number, offset, buffer.first(chunk), read);
          result != kqbResSuccess) {
        return result;
      }
      // The BLOB (or its outside file) ended before its length: stop rather
      // than ask again for the same bytes.
      if (read <= 0) return kqbResBLOBError;
      if (const TqbResult result =
              WriteBLOB(target_cursor_id, target_blob_number, offset,
                        buffer.first(static_cast<size_t>(read)));
          result != kqbResSuccess) {
        return result;
      }
      offset += read;
    }
    return kqbResSuccess;
  });
}
