// Table names as the client hands them to the server.
//
// A caller names a table by a file name ("cards", "cards.qbd") or a path
// ("/data/cards.QBD"). The server knows a table only by its base name (the
// file name without folder and extension, at most 31 characters) within the
// database's folder, and it always uses the file "<base>.QBD" there. A name
// that would make the server use another file than the one it names is
// refused with 0x2737 ("Invalid table name."), never cut or stripped:
//   - a base name that is empty or longer than 31 characters;
//   - an extension other than the data extension (QBD, in any case);
//   - a folder part that is not the database's folder;
//   - a name longer than 255 characters (a short string).
// '/' and '\' both end a folder part. Folders are compared by their absolute
// lexical form (platform/file_names.h: "." and ".." resolved, a separator at
// the end ignored), with case: a folder that only resolves to the
// database's through a link or another spelling is refused.
//
// Stateless; any thread.
#ifndef QB_CLIENT_TABLE_NAMES_H_
#define QB_CLIENT_TABLE_NAMES_H_

#include <string>
#include <string_view>

#include "foundation/result_codes.h"

// The parts of a table's file name.
struct TqbTableFileName {
  std::string folder;     // up to the last separator, without it; empty: none
  std::string base;       // between the folder and the extension's dot
  std::string extension;  // behind the last dot of the file name; empty: none
  bool has_dot = false;   // the file name has an extension dot
};

// Splits |name|: scanning from its end, the first '/' or '\' ends the
// folder part and a '.' met before it starts the extension (the last dot of
// the file name). Nothing is cut.
TqbTableFileName qbSplitTableFileName(std::string_view name);

// The base name of table |name| of the database whose folder is
// |database_folder| into |base|: 0, or 0x2737 (|base| emptied) for a name
// refused by the rules above.
TqbResult qbTableBaseName(std::string_view name, std::string_view database_folder,
                          std::string& base);

#endif  // QB_CLIENT_TABLE_NAMES_H_
