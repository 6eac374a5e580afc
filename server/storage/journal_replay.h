// A fail-safe transaction's journal read back: its records read and
// checked, the table files it names opened and checked, and its images
// written. Which journals are read back, and what becomes of one that is
// refused, is recovery.h's.
//
// Reading. The head ("JQBH", complete flag 0 or 1) and each record
// ("JFRH", kind 0 or 1, a table-file block size, the whole block present,
// a NUL-terminated name) are checked before anything is written. A name is
// taken by its last component only ('/' and '\' both separate) and found
// in the journal's own folder, whatever folder it names (a folder moved or
// mounted elsewhere after a crash recovers; nothing outside it can be
// named); the component must be a table's file name (a usable table name
// and an extension other than the journal's, a swap marker's or a mark's),
// and one file is named in one spelling only (two spellings that differ in
// case are a damaged journal). In a journal not marked complete, a last
// record cut short (or a head never written: zeros) is where appending
// stopped and ends the records; a journal shorter than its head was never
// begun.
//
// Files. Each file named is opened beneath the folder without following
// any symbolic link, exclusively, and must be a regular file with a
// table-file header; each image must have that header's block size and
// name a block within the file (the header's block count or the file's
// size, whichever is larger) or just past its end, where the commit grew
// the file: no further than the journal's distinct blocks past the end.
//
// Writing. Marked complete: every after-image is written (the commit had
// passed its commit point). Not complete: the first before-image of each
// block (a partial commit may have reached the files). Every file written
// is synced.
//
// A damaged journal raises server 48 naming it, before anything is written.
#ifndef QB_SERVER_STORAGE_JOURNAL_REPLAY_H_
#define QB_SERVER_STORAGE_JOURNAL_REPLAY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/open_files.h"

struct TqbJournalImage {
  int64_t offset = 0;  // of the block's bytes in the journal
  uint32_t block = 0;
  int32_t size = 0;
  bool before = false;
  std::string file;  // the base name of the file the journal names
};

struct TqbJournalContents {
  bool complete = false;
  std::vector<TqbJournalImage> images;
};

// The records of the open journal |journal|, read and checked as above;
// server 48 naming it when damaged.
TqbJournalContents qbReadJournal(TqbFileInfo* journal);

// The tables (the names in front of their files' extensions, as spelled)
// that the records of |journal| name, read as far as its records can be
// read, also in a journal that qbReadJournal refuses; empty when no name
// can be read. Never raises for the journal's contents (only the file
// routines' errors).
std::vector<std::string> qbJournalTableNames(TqbFileInfo* journal);

// Opens the files that |contents| (of |journal|, in |folder|) names,
// checks them and every image as above (server 48 naming the journal; a
// file that another open holds passes on the open's failure, server 1
// error 32), then writes the images and syncs each file written. Returns
// the number of blocks written.
int64_t qbReplayJournal(std::string_view folder, TqbFileInfo* journal,
                        const TqbJournalContents& contents);

#endif  // QB_SERVER_STORAGE_JOURNAL_REPLAY_H_
