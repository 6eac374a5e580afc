// String tables: the reader of the engine's "STR0" message tables.
//
// Every message of the engine lives in a string table, a resource of the
// program (platform/resources.h) in the "STR0" format, little-endian:
//   offset 0   4 bytes        "STR0"
//   offset 4   4 bytes        count of entries (unsigned)
//   offset 8   12 x count     directory, strictly ascending by id; each entry
//                             id (u32), offset of the text from the start of
//                             the table in bytes (u32), length of the text
//                             in UTF-16 code units (u32)
//   behind it                 the texts, UTF-16LE, without terminators
// A TbwStringResource opens one table by name and fetches its messages by
// number as ANSI (Windows-1252) text; a number that the table lacks gives
// the empty text, never an error.
//
// Opening checks the whole table once: the magic, that the directory fits
// and is ascending, and that every text lies behind the directory and inside
// the table. A table that fails is refused with "Invalid BWString resource",
// so a fetch never reads outside the table. Fetches keep no state: any number
// of threads may fetch from one open table at the same time. Open and Close
// must not run concurrently with anything else on the same object.
#ifndef QB_FOUNDATION_STRING_RESOURCE_H_
#define QB_FOUNDATION_STRING_RESOURCE_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// The reader's own error, raised with the texts of SRMGR_STRINGS:
//   1 "String not found: %d"            (not raised by this reader)
//   2 "Cannot lock resource"            fetch from a closed reader
//   3 "String resource not found: %s"   no table of that name
//   4 "Unable to open string resource: %s"  (not raised: resources are
//                                       always loaded)
//   5 "Invalid BWString resource"       not an STR0 table, or damaged
// It is not an engine exception (EqbException).
class ETbwStringResourceError : public std::runtime_error {
 public:
  explicit ETbwStringResourceError(const std::string& message)
      : std::runtime_error(message) {}
};

class TbwStringResource {
 public:
  // A closed reader.
  TbwStringResource() = default;
  // Opens |table_name| (see Open).
  explicit TbwStringResource(std::string_view table_name);
  ~TbwStringResource() = default;
  TbwStringResource(const TbwStringResource&) = delete;
  TbwStringResource& operator=(const TbwStringResource&) = delete;

  // Closes any open table, then opens the table |table_name| (cut to 255
  // characters; an empty name leaves the reader closed). Throws
  // ETbwStringResourceError with SRMGR_STRINGS 3 (with the name) when the
  // program has no resource of that name, 5 when the resource is not a sound
  // STR0 table; the reader is then closed.
  void Open(std::string_view table_name);
  // Closes the table; a closed reader stays closed.
  void Close();
  bool IsOpen() const { return open_; }
  // The name of the open table (empty when closed).
  const std::string& name() const { return name_; }
  // Number of entries of the open table (0 when closed).
  uint32_t count() const { return count_; }

  // The text of message |id| as ANSI bytes (UTF-16 converted to
  // Windows-1252, '?' for a character the code page lacks); the empty string
  // when the table has no such id. Throws ETbwStringResourceError 2 when the
  // reader is closed.
  std::string StringById(int32_t id) const;

  // The text of message |id| into |buffer| of |size| bytes, 0-terminated:
  // the text is shortened one UTF-16 unit at a time until its ANSI form is
  // shorter than |size| (a 10-byte buffer receives at most 9 characters). A
  // missing id gives an empty buffer; size 0 writes nothing. Returns
  // |buffer|. Throws as StringById.
  char* StringByIdToBuffer(int32_t id, char* buffer, size_t size) const;

 private:
  friend const TbwStringResource& qbSrMgrStringTable();

  // Opens |table_name| without raising; a failure leaves the reader closed.
  TbwStringResource(std::string_view table_name, std::nothrow_t);
  // Opens without raising; false (reader closed) on failure, with the
  // SRMGR_STRINGS number of the failure in |error|.
  bool TryOpen(std::string_view table_name, int& error);
  // The UTF-16 text of |id|; false when the table has no such id.
  bool FindText(int32_t id, std::u16string& text) const;

  bool open_ = false;
  std::string name_;
  std::span<const unsigned char> data_;
  uint32_t count_ = 0;
};

// The reader of SRMGR_STRINGS, the reader's own messages. Created on first
// use; never raises (a missing table leaves it closed and its texts empty).
const TbwStringResource& qbSrMgrStringTable();

#endif  // QB_FOUNDATION_STRING_RESOURCE_H_
