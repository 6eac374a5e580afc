// The dataset layer's exception: an entry point that failed.
//
// Every call of the layer that answers a code other than 0 (and other than
// the few answers a caller expects, such as the end of a table) is raised as
// an EDBEngineError carrying the code and the text that DbiGetErrorString
// gives for it, so that a program can show the engine's own words.
#ifndef QB_DATASET_DB_ERROR_H_
#define QB_DATASET_DB_ERROR_H_

#include <stdexcept>
#include <string>

#include "dataset/entry_points.h"

class EDBEngineError : public std::runtime_error {
 public:
  // |message| is the code's text (ANSI bytes).
  EDBEngineError(DBIResult code, const std::string& message);

  DBIResult ErrorCode() const { return code_; }

 private:
  DBIResult code_;
};

// Nothing for 0; otherwise throws EDBEngineError with |result| and its text
// from |calls|.DbiGetErrorString (the client's own text of the code,
// qbErrorText, when that call fails or gives no text).
void qbCheck(const TqbEntryPoints& calls, DBIResult result);

#endif  // QB_DATASET_DB_ERROR_H_
