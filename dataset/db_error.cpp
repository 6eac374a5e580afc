// The dataset layer's exception.
#include "dataset/db_error.h"

#include <cstring>

#include "client/client_strings.h"

// Turns a failed engine answer into an exception that carries its code and text.
EDBEngineError::EDBEngineError(DBIResult code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

void qbCheck(const TqbEntryPoints& calls, DBIResult result) {
  if (result == kqbResSuccess) return;
  DBIMSG text = {};
  std::string message;
  if (calls.DbiGetErrorString(result, text) == kqbResSuccess) {
    // The bound keeps a text that fills the whole array without a terminator from being read past
    // its end.
    message.assign(text, strnlen(text, sizeof text));
  }
  if (message.empty()) message = qbErrorText(result);
  throw EDBEngineError(result, message);
}
