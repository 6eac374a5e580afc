// The table file that the user names: the checks of the main window's
// Start button and the split into the dataset's database and table names.
//
// On this system '/' and '\' both end a folder part, and a relative path is
// taken from the working folder. A file is found as the engine finds it (the
// exact name, else the one entry that matches without ASCII case).
#ifndef QB_UTILITY_TABLE_PATH_H_
#define QB_UTILITY_TABLE_PATH_H_

#include <string>
#include <string_view>

// A table file as the dataset opens it.
struct TqbTablePath {
  std::string folder;  // the database name: the absolute folder, with its '/'
  std::string file;    // the table name: the file name with its extension
};

// The absolute form of |text| (platform::FullPathName) split after its last
// '/' or '\'. Empty text gives empty names.
TqbTablePath qbSplitTablePath(std::string_view text);

// The extension of the file-name part of |text|: from its last dot (empty
// when the file name has none).
std::string qbFileExtension(std::string_view text);

// Start's rule: true when |text| names an existing file (not a folder) whose
// extension, upper-cased, is ".QBD". The existence is tested first.
bool qbIsTableFileName(std::string_view text);

#endif  // QB_UTILITY_TABLE_PATH_H_
