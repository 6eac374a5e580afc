// Texts of the result codes.
#include "foundation/result_codes.h"

#include "foundation/string_tables.h"

std::string qbResultText(TqbResult code) {
  try {
    return qbBdeErrorStringTable().StringById(code);
  } catch (...) {
    return {};
  }
}
