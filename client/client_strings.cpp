// The client's texts and the error text of a result code.
#include "client/client_strings.h"

#include <cstring>

#include "foundation/format.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"

std::string qbClientText(int32_t id) {
  return qbClientStringTable().StringById(id);
}

// The enumerators' values are the string ids themselves, so kLogin fetches text 618; renumbering
// one changes its word.
std::string qbCallWordText(TqbCallWord word) {
  return qbClientText(static_cast<int32_t>(word));
}

std::string qbErrorText(TqbResult code) {
  std::string text;
  // Tested first, so the client's own text wins over any table entry for this code.
  if (code == kqbResNotSupported) {
    text = qbClientText(kqbTxtNotSupported);
  } else {
    text = qbResultText(code);
    // The code prints in decimal: 0x2C07, had it no entry, would read 11271.
    if (text.empty()) text = Format(qbClientText(kqbTxtBdeError), {static_cast<int32_t>(code)});
  }
  if (text.size() > kqbShortStrMax) text.resize(kqbShortStrMax);
  return text;
}

DBIResult qbGetErrorString(TqbResult code, char* destination) {
  if (destination == nullptr) return kqbResInvalidParameter;
  const std::string text = qbErrorText(code);
  // At most DBIMAXMSGLEN bytes are copied, which leaves the buffer's last byte for the NUL.
  const size_t length = text.size() < DBIMAXMSGLEN ? text.size() : DBIMAXMSGLEN;
  std::memcpy(destination, text.data(), length);
  destination[length] = '\0';
  return kqbResSuccess;
}
